// The bounded JSON parser: nesting up to the bound parses, one level more fails as a parse error
// (objects, arrays and mixtures, at the top or after other members), the errors never quote the text,
// and an ordered object takes a bounded number of members.
#include "frame/json_parse.h"

#include <gtest/gtest.h>

#include <string>

namespace quork {
namespace {

// `levels` nested arrays around `inner`.
std::string Arrays(size_t levels, const std::string& inner = "") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}
// `levels` nested objects {"a":...} around `inner`, then `tail` members beside the outer one.
std::string Objects(size_t levels, const std::string& inner = "1", const std::string& tail = "") {
  std::string out;
  for (size_t i = 0; i < levels; ++i) out += R"({"a":)";
  out += inner;
  for (size_t i = 0; i < levels; ++i) out += (i + 1 == levels ? tail : "") + "}";
  return out;
}

TEST(JsonParseTest, NestingIsBoundedInEveryShape) {
  const std::string too_deep = "invalid JSON: nesting deeper than 128 levels";
  struct Case {
    std::string name;
    std::string text;
    const char* error;  // nullptr: parses
  };
  const Case cases[] = {
      {"arrays at the bound", Arrays(kMaxJsonDepth), nullptr},
      {"objects at the bound", Objects(kMaxJsonDepth - 1, "[]"), nullptr},
      {"arrays one past", Arrays(kMaxJsonDepth + 1), too_deep.c_str()},
      {"objects one past, then a member", Objects(kMaxJsonDepth, "{}", R"(,"b":2)"), too_deep.c_str()},
      {"mixed, far past", Objects(50000, Arrays(50000)), too_deep.c_str()},
      {"deep and unfinished", std::string(100000, '['), too_deep.c_str()},
      {"deep member after a shallow one", R"({"x":[1,2],"y":)" + Arrays(200, "1") + "}", too_deep.c_str()},
      {"brackets in strings do not count", "[\"" + std::string(1000, '[') + "\"]", nullptr},
      {"wide is not deep", "[" + [] {
         std::string s;
         for (int i = 0; i < 10000; ++i) s += (i ? ",[[]]" : "[[]]");
         return s;
       }() + "]",
       nullptr},
      {"a syntax error names the byte only", R"({"secret":"hunter2"x})", "invalid JSON: syntax error at byte 20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<nlohmann::json> plain = ParseJson(c.text);
    Result<nlohmann::ordered_json> ordered = ParseOrderedJson(c.text);
    EXPECT_EQ(ParseJsonOrDiscarded(c.text).is_discarded(), c.error != nullptr);
    EXPECT_EQ(ParseOrderedJsonOrDiscarded(c.text).is_discarded(), c.error != nullptr);
    if (c.error == nullptr) {
      ASSERT_TRUE(plain) << plain.error().text();
      ASSERT_TRUE(ordered) << ordered.error().text();
      EXPECT_EQ(plain->dump(), nlohmann::json::parse(c.text).dump());  // the same value as the library's own parse
      continue;
    }
    ASSERT_FALSE(plain);
    ASSERT_FALSE(ordered);
    EXPECT_EQ(plain.error().text(), c.error);
    EXPECT_EQ(ordered.error().text(), c.error);
  }
}

TEST(JsonParseTest, OrderedObjectsHaveBoundedMembers) {
  auto object = [](size_t members) {
    std::string out = "{";
    for (size_t i = 0; i < members; ++i) out += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":[]";
    return out + "}";
  };
  const std::string at_bound = object(kMaxOrderedJsonMembers);
  const std::string past = "[1," + object(kMaxOrderedJsonMembers + 1) + "]";
  ASSERT_TRUE(ParseOrderedJson(at_bound));
  EXPECT_EQ(ParseOrderedJson(at_bound)->size(), kMaxOrderedJsonMembers);
  Result<nlohmann::ordered_json> refused = ParseOrderedJson(past);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "invalid JSON: an object of more than 1000 members");
  // The sorted value looks keys up in a tree: it takes them all.
  ASSERT_TRUE(ParseJson(past));
  // Members count per object: many small objects side by side are no wide one.
  std::string many = "[";
  for (size_t i = 0; i < 3; ++i) many += (i ? "," : "") + object(kMaxOrderedJsonMembers);
  EXPECT_TRUE(ParseOrderedJson(many + "]"));
}

}  // namespace
}  // namespace quork
