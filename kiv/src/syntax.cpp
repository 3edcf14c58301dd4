#include "kiv/syntax.hpp"

#include <algorithm>

namespace kiv {

// Nodes are built by the million; keeping each within 64 bytes is part of their design.
static_assert(sizeof(Expr) <= 64, "an expression node grew past 64 bytes");
static_assert(sizeof(Statement) <= 64, "a statement node grew past 64 bytes");

namespace {

// Folds the bounds of one child into those of its parent.
template <class Node>
void include(Bounds& parent, const Ref<const Node>& child) {
  const Bounds bounds = child->bounds();
  parent.height = std::max(parent.height, bounds.height + 1);
  parent.size = saturating_add(parent.size, bounds.size);
}

template <class Node>
void include_all(Bounds& parent, std::span<const Ref<const Node>> children) {
  for (const auto& child : children) include(parent, child);
}

}  // namespace

stmt::If::If(ExprRef condition, std::vector<StatementRef> then, std::vector<StatementRef> otherwise)
    : condition_(std::move(condition)), branches_(std::move(then)), then_count_(branches_.size()) {
  branches_.reserve(branches_.size() + otherwise.size());
  for (auto& statement : otherwise) branches_.push_back(std::move(statement));
}

// std::visit throws only for a valueless variant, and a node never is one: it is built once and
// never assigned.
// NOLINTNEXTLINE(bugprone-exception-escape)
Bounds Expr::bounds_of(const Node& node) noexcept {
  Bounds bounds;
  std::visit(
      [&bounds](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, expr::Literal> || std::is_same_v<N, expr::Ident>) {
          // Leaves: a literal's value is never walked as syntax.
        } else if constexpr (std::is_same_v<N, expr::Not>) {
          include(bounds, n.item);
        } else if constexpr (std::is_same_v<N, expr::Call>) {
          include(bounds, n.args);
        } else if constexpr (std::is_same_v<N, expr::Vector>) {
          include_all<Expr>(bounds, n.items);
        } else {
          include(bounds, n.left);
          include(bounds, n.right);
        }
      },
      node);
  return bounds;
}

// As for Expr::bounds_of, the variant is never valueless.
// NOLINTNEXTLINE(bugprone-exception-escape)
Bounds Statement::bounds_of(const Node& node) noexcept {
  Bounds bounds;
  std::visit(
      [&bounds](const auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, stmt::Let>) {
          include(bounds, n.expr);
        } else if constexpr (std::is_same_v<N, stmt::If>) {
          include(bounds, n.condition());
          include_all<Statement>(bounds, n.then());
          include_all<Statement>(bounds, n.otherwise());
        } else {
          static_assert(std::is_same_v<N, stmt::Fn>);
        }
      },
      node);
  return bounds;
}

}  // namespace kiv
