#include "kiv/machine.hpp"

#include <gtest/gtest.h>

namespace kiv {
namespace {

TEST(Machine, NewMachineRendersEmpty) {
  Machine machine;
  EXPECT_EQ(machine.render(), "Machine { vars: {} }");
}

TEST(Machine, LetStoresValue) {
  Machine machine;
  const StatementRef let = Statement::make(stmt::Let{
      Identifier::text("x"),
      Expr::make(expr::BinaryOp{Expr::make(expr::Literal{Value::integer(1)}), BinaryOperator::Add,
                                Expr::make(expr::Literal{Value::integer(2)})})});
  machine.run(std::span(&let, 1));
  EXPECT_EQ(machine.render(), "Machine { vars: {S(\"x\"): Number(Int(3))} }");
}

}  // namespace
}  // namespace kiv
