#include "frame/secret.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace quork {
namespace {

// What a Secret holds moves with it and is counted once, whichever way it
// came in; copies are made only by Clone.
TEST(SecretTest, OwnsOneBufferThatMovesAndIsCountedOnce) {
  const int64_t before = Secret::HeldForTest();
  std::string text = "a passphrase longer than the short-string buffer";
  Secret taken(std::move(text));
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(taken.view(), "a passphrase longer than the short-string buffer");
  Secret from_bytes(std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(Secret::HeldForTest(), before + 2);

  Secret moved = std::move(taken);
  EXPECT_TRUE(taken.empty());  // NOLINT: the moved-from state is part of the contract
  EXPECT_EQ(Secret::HeldForTest(), before + 2);
  Secret copy = moved.Clone();
  EXPECT_EQ(copy, moved.view());
  EXPECT_NE(copy.data(), moved.data());
  EXPECT_EQ(Secret::HeldForTest(), before + 3);

  copy = std::move(from_bytes);  // the old content goes, the new one is not counted twice
  EXPECT_EQ(copy.size(), 3u);
  EXPECT_EQ(Secret::HeldForTest(), before + 2);
  copy.Shrink(1);
  EXPECT_EQ(copy.bytes()[0], 1);
  copy.Shrink(0);
  EXPECT_TRUE(copy.empty());
  moved.Clear();
  EXPECT_EQ(Secret::HeldForTest(), before);
  EXPECT_EQ(Secret().size(), 0u);
  EXPECT_EQ(Secret::HeldForTest(), before);  // an empty Secret holds nothing
}

}  // namespace
}  // namespace quork
