#include <gtest/gtest.h>

#include "runtime_installer/engine_error.hpp"
#include "runtime_installer/wsl/wsl_error.hpp"

namespace kobrethun {
namespace {

// Kinds compare by kind and payload; comparing them once recursed through the implicit
// conversion to the enclosing error until the stack ran out.
TEST(ErrorEquality, ComparesKindAndPayload) {
  using E = EngineError;
  EXPECT_EQ(E(E::Image{"a"}), E(E::Image{"a"}));
  EXPECT_NE(E(E::Image{"a"}), E(E::Image{"b"}));
  EXPECT_NE(E(E::Image{"a"}), E(E::Download{"a"}));
  EXPECT_EQ(E(E::Cancelled{}), E(E::Cancelled{}));
  EXPECT_NE(E(E::Provision{"x", 1}), E(E::Provision{"x", 2}));

  using W = WslError;
  EXPECT_EQ(W(W::InvalidInput{"a"}), W(W::InvalidInput{"a"}));
  EXPECT_NE(W(W::InvalidInput{"a"}), W(W::WslUnavailable{"a"}));
  EXPECT_NE(W(W::WslStartFailed{"a"}), W(W::WslStartFailed{"b"}));
}

}  // namespace
}  // namespace kobrethun
