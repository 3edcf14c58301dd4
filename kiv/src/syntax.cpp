#include "kiv/syntax.hpp"

#include <algorithm>
#include <new>

namespace kiv {

// Nodes are built by the million; keeping each within 64 bytes is part of their design.
static_assert(sizeof(Expr) <= kNodeBlockSize, "an expression node grew past its block");
static_assert(sizeof(Statement) <= kNodeBlockSize, "a statement node grew past its block");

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
    : condition_(std::move(condition)),
      then_count_(static_cast<std::uint32_t>(then.size())),
      otherwise_count_(static_cast<std::uint32_t>(otherwise.size())) {
  // No branch this long could be built: a tree holds at most kMaxUnfoldedSize nodes, and the
  // handles alone would take 32 GiB.
  if (then.size() > UINT32_MAX || otherwise.size() > UINT32_MAX) throw std::bad_alloc();
  const std::size_t count = then.size() + otherwise.size();
  if (count == 0) return;
  branches_ = std::make_unique<StatementRef[]>(count);
  std::move(then.begin(), then.end(), branches_.get());
  std::move(otherwise.begin(), otherwise.end(), branches_.get() + then_count_);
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
