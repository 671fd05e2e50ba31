#include "frame/error.h"

#include <gtest/gtest.h>

#include "frame/log.h"

namespace quork {
namespace {

TEST(ErrorTest, WrapKeepsRootAndText) {
  Error root = NewSimpleServiceError(3000, "key backup not found");
  Error outer = root.Wrap("cannot get keyring").Wrap("cannot do it");
  EXPECT_EQ(outer.text(), "cannot do it: cannot get keyring: Code: [3000] SubCode: [0] Message: [key backup not found]");
  EXPECT_EQ(outer.Code(), 3000);
  EXPECT_EQ(outer.RootJson().dump(), R"({"Code":3000,"Subcode":0,"Message":"key backup not found","Details":null})");
}

TEST(ErrorTest, SharedValuesCompareByIdentity) {
  Error wrapped = ErrForbidden().Wrap("cannot list");
  EXPECT_TRUE(wrapped.RootIs(ErrForbidden()));
  EXPECT_FALSE(Error("forbidden").RootIs(ErrForbidden()));
  EXPECT_TRUE(IsNotFoundError(Error("secret Not Found in keyring").Wrap("x")));
  EXPECT_TRUE(IsNotFoundError(ErrNotFound()));
  EXPECT_FALSE(IsNotFoundError(Error("forbidden")));
}

TEST(ErrorTest, TraceNamesEveryLink) {
  Error e = Error("inner").Wrap("outer");
  std::string trace = e.TraceText();
  EXPECT_EQ(trace.rfind("outer: inner\n", 0), 0u);
  EXPECT_NE(trace.find("error_test.cpp"), std::string::npos);
}

TEST(LogTest, FormatCompilesWithLocation) {
  std::string captured;
  log::SetSink([&](std::string_view line) { captured += line; });
  log::Warningf(nullptr, "value {} and {}", 1, std::string("two"));
  log::SetSink({});
  EXPECT_NE(captured.find("\"msg\":\"value 1 and two\""), std::string::npos);
  EXPECT_NE(captured.find("error_test.cpp"), std::string::npos);
}

}  // namespace
}  // namespace quork
