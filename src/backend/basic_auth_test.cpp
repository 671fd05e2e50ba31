/*
 * Compares the complete header value for two, more than two, and too few elements.
 */
#include "backend/basic_auth.h"

#include <gtest/gtest.h>

namespace quork {
namespace {

TEST(BasicAuthTest, HeaderOfTheFirstTwoElements) {
  struct Case {
    std::vector<std::string> in;
    std::string want;
  } cases[] = {
      {{"QuorkWorkStewardProduction1.0", "secret"}, "Basic UXVvcmtXb3JrU3Rld2FyZFByb2R1Y3Rpb24xLjA6c2VjcmV0"},
      {{"user", "pass", "ignored"}, "Basic dXNlcjpwYXNz"},
      {{"only-user"}, "Basic Og=="},
      {{}, "Basic Og=="},
  };
  // The last two rows both expect "Og==", the encoding of a lone colon: a single element is
  // dropped, not used as the user.
  for (const Case& c : cases) {
    auto h = BasicAuth(c.in);
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h["Authorization"], c.want);
  }
}

}  // namespace
}  // namespace quork
