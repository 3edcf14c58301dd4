// PyInit_tolm, the module object and the creation of the three classes.
//
// The module and its classes exist once per process, for one interpreter: the first one that
// imports the module owns it, and every later import there gets the very same module object.
#include <cstdint>
#include <string>
#include <vector>

#include "boundary.hpp"
#include "classes.hpp"
#include "lifecycle.hpp"
#include "module_state.hpp"
#include "texts.hpp"

namespace tolm {
namespace {

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "tolm",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = nullptr,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

// The tp_new of classes without a constructor.
PyObject* no_constructor(PyTypeObject* type, PyObject*, PyObject*) {
  return call_boundary([type]() -> PyRef {
    PyRef name = consuming(PyType_GetName(type));
    const std::string text = name ? text_of(name.get(), texts::kUnknownName) : texts::kUnknownName;
    if (!name) drop_ordinary_error();
    PyErr_Format(PyExc_TypeError, texts::kNoConstructor, text.c_str());
    throw PythonErrorSet{};
  });
}

// Creates the class described by `definition`; RuntimeError, caused by the failure, if it fails.
PyTypeObject* create_class(const ClassDefinition& definition) {
  const std::string spec_name = std::string("builtins.") + definition.name;
  const std::string docstring = std::string(definition.name) + "()\n--\n\n";
  std::vector<PyType_Slot> slots = {
      {Py_tp_base, &PyBaseObject_Type},
      {Py_tp_methods, definition.methods},
      {Py_tp_new,
       reinterpret_cast<void*>(definition.constructor ? definition.constructor : no_constructor)},
      {Py_tp_dealloc, reinterpret_cast<void*>(definition.deallocate)},
  };
  if (definition.representation) {
    slots.push_back({Py_tp_repr, reinterpret_cast<void*>(definition.representation)});
  }
  if (definition.documented) slots.push_back({Py_tp_doc, const_cast<char*>(docstring.c_str())});
  slots.push_back({0, nullptr});
  PyType_Spec spec = {
      .name = spec_name.c_str(),
      .basicsize = definition.basic_size,
      .itemsize = 0,
      .flags = Py_TPFLAGS_DEFAULT,
      .slots = slots.data(),
  };
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) {
    PyRef cause = fetch_exception();
    const std::string message = std::string(texts::kClassNotCreated) + definition.name;
    PyRef error = new_exception(PyExc_RuntimeError, message);
    PyException_SetCause(error.get(), cause.release());
    raise_exception(std::move(error));
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// The stored class object, created on first need. Creating a class can run Python code and
// let another thread in: the first one stored is the one every caller gets.
PyTypeObject* class_object(PyTypeObject*& stored, const ClassDefinition& definition) {
  if (stored) return stored;
  PyRef created = consuming(reinterpret_cast<PyObject*>(create_class(definition)));
  if (!stored) stored = reinterpret_cast<PyTypeObject*>(created.release());
  return stored;
}

// Adds one class: its name goes into __all__, then the attribute is set.
void add_class(PyObject* module, const char* name, PyTypeObject* type) {
  PyRef all = consuming(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    PyRef error = fetch_exception();
    if (!PyErr_GivenExceptionMatches(error.get(), PyExc_AttributeError)) {
      raise_exception(std::move(error));
    }
    all = require(PyList_New(0));
    require_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  PyRef text = require(PyUnicode_FromString(name));
  require_status(PyList_Append(all.get(), text.get()));
  require_status(PyObject_SetAttrString(module, name, reinterpret_cast<PyObject*>(type)));
}

PyRef initialise() {
  const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (interpreter == -1) throw PythonErrorSet{};
  ModuleState& state = module_state;
  std::int64_t expected = -1;
  if (!state.owning_interpreter.compare_exchange_strong(expected, interpreter) &&
      expected != interpreter) {
    PyErr_SetString(PyExc_ImportError, texts::kSubinterpreterRefusal);
    throw PythonErrorSet{};
  }
  if (state.module) return owning(state.module);

  prepare_module_lifecycle();
  PyRef module = require(PyModule_Create2(&module_definition, PYTHON_API_VERSION));
  add_class(module.get(), "Kiv", kiv_class());
  add_class(module.get(), "Statement", statement_class());
  add_class(module.get(), "Expr", expr_class());
  state.module = owning(module.get()).release();
  return module;
}

}  // namespace

PyTypeObject* kiv_class() {
  return class_object(module_state.kiv_class, kKivClass);
}
PyTypeObject* statement_class() {
  return class_object(module_state.statement_class, kStatementClass);
}
PyTypeObject* expr_class() {
  return class_object(module_state.expr_class, kExprClass);
}

}  // namespace tolm

PyMODINIT_FUNC PyInit_tolm() {
  return tolm::call_boundary([] { return tolm::initialise(); });
}
