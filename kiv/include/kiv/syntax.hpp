// Syntax trees: expressions and statements.
//
// Nodes are immutable and shared through intrusive reference counts: once built nothing can
// change a tree, so handing the same subtree to many parents is indistinguishable from copying
// it, and "copying" a tree is one increment whatever its size. Building a nested tree bottom-up
// is therefore linear in its size, and a program can be run any number of times without being
// copied.
//
// Every node records its height (a leaf is 1) and its unfolded size: the number of nodes the
// tree would have if every shared subtree were copied out (saturating). Walks are bounded by
// kMaxHeight; the host refuses to build anything past kMaxHeight or kMaxUnfoldedSize, checking
// bounds_of() before make().
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "kiv/identifier.hpp"
#include "kiv/limits.hpp"
#include "kiv/node_memory.hpp"
#include "kiv/ref.hpp"
#include "kiv/slot_cache.hpp"
#include "kiv/value.hpp"

namespace kiv {

class Expr;
class Statement;
using ExprRef = Ref<const Expr>;
using StatementRef = Ref<const Statement>;

enum class BinaryOperator : std::uint8_t { Add, Subtract, Multiply, Divide };

struct Bounds {
  std::uint32_t height = 1;
  std::uint64_t size = 1;

  bool too_tall() const noexcept { return height > kMaxHeight; }
  bool too_large() const noexcept { return size > kMaxUnfoldedSize; }
};

namespace expr {
struct Literal {
  Value value;
};
struct Ident {
  Identifier ident;
  SlotCache slot{};
};
struct BinaryOp {
  ExprRef left;
  BinaryOperator op;
  ExprRef right;
};
struct Equals {
  ExprRef left;
  ExprRef right;
};
struct Not {
  ExprRef item;
};
struct GreaterThan {
  ExprRef left;
  ExprRef right;
};
struct LessThan {
  ExprRef left;
  ExprRef right;
};
struct Call {
  Identifier ident;
  ExprRef args;
  SlotCache slot{};
};
struct Vector {
  std::vector<ExprRef> items;
};
}  // namespace expr

class Expr final : public RefCounted<Expr>, public NodeMemory<Expr> {
 public:
  using Node = std::variant<expr::Literal, expr::Ident, expr::BinaryOp, expr::Equals, expr::Not,
                            expr::GreaterThan, expr::LessThan, expr::Call, expr::Vector>;

  // The bounds a node made of `node` would have.
  static Bounds bounds_of(const Node& node) noexcept;
  // Precondition: bounds == bounds_of(node).
  static ExprRef make(Node&& node, Bounds bounds) {
    return make_ref<const Expr>(std::move(node), bounds);
  }
  static ExprRef make(Node node) {
    const Bounds bounds = bounds_of(node);
    return make(std::move(node), bounds);
  }

  const Node& node() const noexcept { return node_; }
  Bounds bounds() const noexcept { return {height_, size_}; }

  Expr(Node&& node, Bounds bounds)
      : height_(bounds.height), size_(bounds.size), node_(std::move(node)) {}

 private:
  std::uint32_t height_;
  std::uint64_t size_;
  Node node_;
};

namespace stmt {
struct Let {
  Identifier ident;
  ExprRef expr;
  SlotCache slot{};
};
// Both branches live in one array, `then` first, with two 32-bit counts: the node stays within
// its block (node_memory.hpp).
class If final {
 public:
  If(ExprRef condition, std::vector<StatementRef> then, std::vector<StatementRef> otherwise);
  const ExprRef& condition() const noexcept { return condition_; }
  std::span<const StatementRef> then() const noexcept { return {branches_.get(), then_count_}; }
  std::span<const StatementRef> otherwise() const noexcept {
    return {branches_.get() + then_count_, otherwise_count_};
  }

 private:
  ExprRef condition_;
  std::unique_ptr<StatementRef[]> branches_;
  std::uint32_t then_count_;
  std::uint32_t otherwise_count_;
};
struct Fn {
  Identifier ident;
  FunctionRef function;
  SlotCache slot{};
};
}  // namespace stmt

class Statement final : public RefCounted<Statement>, public NodeMemory<Statement> {
 public:
  using Node = std::variant<stmt::Let, stmt::If, stmt::Fn>;

  static Bounds bounds_of(const Node& node) noexcept;
  // Precondition: bounds == bounds_of(node).
  static StatementRef make(Node&& node, Bounds bounds) {
    return make_ref<const Statement>(std::move(node), bounds);
  }
  static StatementRef make(Node node) {
    const Bounds bounds = bounds_of(node);
    return make(std::move(node), bounds);
  }

  const Node& node() const noexcept { return node_; }
  Bounds bounds() const noexcept { return {height_, size_}; }

  Statement(Node&& node, Bounds bounds)
      : height_(bounds.height), size_(bounds.size), node_(std::move(node)) {}

 private:
  std::uint32_t height_;
  std::uint64_t size_;
  Node node_;
};

}  // namespace kiv
