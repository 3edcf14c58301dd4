// Operation: one Python-callable method of a class, described by one row.
//
// A row gives the method's class and name, its parameters, whether Python sees it as a static
// method or as one bound to an instance, and the function that does the work. From the rows of
// a class come its method table, each method's argument binding (and so every argument-passing
// message) and its text signature ("let(ident, pxpr)", "run($self, stmts)"), so adding a method
// or renaming a parameter touches one row. The working function receives the bound arguments
// and knows nothing of how they were passed.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <utility>

#include "arguments.hpp"
#include "boundary.hpp"
#include "fixed_text.hpp"
#include "reference.hpp"

namespace tolm {

inline constexpr std::size_t kMaxParameters = 4;

// The parameters of an operation, in order; each may be passed by position or by keyword, and
// each is required.
struct Parameters {
  constexpr Parameters(std::initializer_list<const char*> list) {
    for (const char* name : list) names[count++] = name;
  }
  constexpr std::span<const char* const> view() const { return {names.data(), count}; }

  std::array<const char*, kMaxParameters> names{};
  std::size_t count = 0;
};

// An operation's arguments once bound: one borrowed object per parameter.
class Arguments {
 public:
  Arguments(const ArgumentSpec& spec, std::span<PyObject* const> objects)
      : spec_(spec), objects_(objects) {}

  PyObject* operator[](std::size_t index) const { return objects_[index]; }

  // Return `convert(argument)`; a TypeError it raises names the parameter (argument_failure).
  template <class Convert>
  auto convert(std::size_t index, Convert&& convert) const {
    return convert_argument(spec_.positional_names[index],
                            [&] { return convert(objects_[index]); });
  }

 private:
  const ArgumentSpec& spec_;
  std::span<PyObject* const> objects_;
};

enum class Binding {
  kStatic,    // called on the class; `self` is nothing to look at
  kInstance,  // called on an instance, which comes as `self`
};

struct Operation {
  const char* class_name;
  const char* name;
  Parameters parameters;
  Binding binding;
  // Does the work and returns the result (a new reference), or throws.
  PyRef (*implementation)(PyObject* self, const Arguments& arguments);

  constexpr ArgumentSpec argument_spec() const {
    return {class_name, name, parameters.view(), 0, parameters.count};
  }
};

namespace detail {

// The fast-call entry point of row I: binds, then calls the row's implementation.
template <const auto& kOperations, std::size_t I>
PyObject* operation_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
  static constexpr const Operation& operation = kOperations[I];
  static constexpr ArgumentSpec spec = operation.argument_spec();
  return call_boundary([&] {
    std::array<PyObject*, operation.parameters.count> bound{};
    parse_arguments(spec, args, nargs, kwnames, bound);
    return operation.implementation(self, Arguments(spec, bound));
  });
}

// "name(a, b)\n--\n\n", with "$self" first for an instance method: the form from which
// inspect.signature reads the parameters.
template <const auto& kOperations, std::size_t I>
inline constexpr auto kTextSignature = [] {
  constexpr const Operation& operation = kOperations[I];
  FixedText<128> text;
  text += operation.name;
  text += "(";
  bool first = true;
  if (operation.binding == Binding::kInstance) {
    text += "$self";
    first = false;
  }
  for (const char* name : operation.parameters.view()) {
    if (!first) text += ", ";
    first = false;
    text += name;
  }
  text += ")\n--\n\n";
  return text;
}();

template <const auto& kOperations, std::size_t... I>
auto method_table(std::index_sequence<I...>) {
  constexpr auto flags = [](Binding binding) {
    return METH_FASTCALL | METH_KEYWORDS | (binding == Binding::kStatic ? METH_STATIC : 0);
  };
  return std::array<PyMethodDef, sizeof...(I) + 1>{{
      {kOperations[I].name,
       reinterpret_cast<PyCFunction>(
           reinterpret_cast<void (*)()>(&operation_entry<kOperations, I>)),
       flags(kOperations[I].binding), kTextSignature<kOperations, I>.c_str()}...,
      {nullptr, nullptr, 0, nullptr},
  }};
}

}  // namespace detail

// The method table generated from `kOperations` (a constexpr array of rows), made once and kept
// for the life of the process, as CPython requires.
template <const auto& kOperations>
PyMethodDef* method_table() {
  static auto table =
      detail::method_table<kOperations>(std::make_index_sequence<std::size(kOperations)>());
  return table.data();
}

}  // namespace tolm
