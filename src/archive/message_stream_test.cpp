/*
 * Feeds literal bodies to the stream reader and compares the messages or the exact error texts.
 * Most tests go through UnmarshalMessages, which feeds the body in one piece; the split test
 * drives MessageStreamReader directly. Together they cover object boundaries, the conversion of
 * members to text, name matching, error members and the limits of the timestamp.
 */
#include "archive/message_stream.h"

#include <gtest/gtest.h>

namespace quork::archive {
namespace {

// The second object leaves out several members and the error, and the gap between the objects
// mixes a line feed, blanks and a tab.
constexpr std::string_view kTwo =
    R"({"result":{"id":"m1","timestamp":"1546300800000000000","sender":"uid:1","recipient":"uid:2",)"
    R"("body":"Ym9keQ==","controls":"","conversation":"gid:c"},"error":null})"
    "\n  \t"
    R"({"result":{"id":"m2","timestamp":"-5","sender":"uid:2"}})";

TEST(UnmarshalMessagesTest, ReadsConsecutiveObjects) {
  Result<std::vector<Message>> list = UnmarshalMessages(kTwo);
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  const Message& a = (*list)[0];
  EXPECT_EQ(a.id, "m1");
  EXPECT_EQ(a.timestamp, 1546300800000000000);
  EXPECT_EQ(a.sender, "uid:1");
  EXPECT_EQ(a.recipient, "uid:2");
  EXPECT_EQ(a.body, "Ym9keQ==");
  EXPECT_EQ(a.controls, "");
  EXPECT_EQ(a.conversation, "gid:c");
  const Message& b = (*list)[1];
  EXPECT_EQ(b.timestamp, -5);
  EXPECT_EQ(b.recipient, "<nil>");
  EXPECT_EQ(b.body, "<nil>");
  EXPECT_EQ(b.controls, "<nil>");
}

// Pieces of one byte put a boundary at each position, including inside strings and between the
// objects, so the depth and string flags must survive from one Feed to the next.
TEST(UnmarshalMessagesTest, AnySplitOfTheBodyReadsTheSame) {
  for (size_t piece = 1; piece <= 7; ++piece) {
    MessageStreamReader reader;
    for (size_t at = 0; at < kTwo.size(); at += piece) ASSERT_TRUE(reader.Feed(kTwo.substr(at, piece)));
    Result<std::vector<Message>> list = reader.Finish();
    ASSERT_TRUE(list) << piece;
    ASSERT_EQ(list->size(), 2u) << piece;
    EXPECT_EQ((*list)[1].id, "m2");
  }
}

// White space outside an object is skipped without opening one, so Finish sees depth zero and
// returns an empty list, not an error.
TEST(UnmarshalMessagesTest, EmptyBodiesGiveEmptyLists) {
  for (std::string_view body : {"", "  \n"}) {
    Result<std::vector<Message>> list = UnmarshalMessages(body);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->empty());
  }
}

TEST(UnmarshalMessagesTest, MembersAreReadAsTexts) {
  Result<std::vector<Message>> list = UnmarshalMessages(
      R"({"result":{"id":17,"timestamp":1546300800000000000,"sender":true,"recipient":null,"body":{"a":[1]},)"
      R"("controls":"x\"y\u00e9","conversation":1.5}})");
  ASSERT_TRUE(list) << list.error().text();
  const Message& m = (*list)[0];
  EXPECT_EQ(m.id, "17");
  EXPECT_EQ(m.timestamp, 1546300800000000000);
  EXPECT_EQ(m.sender, "true");
  EXPECT_EQ(m.recipient, "<nil>");
  EXPECT_EQ(m.body, R"({"a":[1]})");
  EXPECT_EQ(m.controls, "x\"y\xc3\xa9");
  EXPECT_EQ(m.conversation, "1.5");
}

// The first element passes, since "Error" is null and "RESULT" is found by folding. The second
// fails through "ERROR", which also drops the message already read.
TEST(UnmarshalMessagesTest, MemberNamesMatchWithoutRegardToCase) {
  Result<std::vector<Message>> list =
      UnmarshalMessages(R"({"RESULT":{"timestamp":"1"},"Error":null} {"result":{"timestamp":"2"},"ERROR":"late"})");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().text(), "late");
}

// An error object comes back with its original spacing, which shows that the raw text is used and
// not a new dump. The body cut short lacks only its last brace, so the depth is still 1 at the
// end.
TEST(UnmarshalMessagesTest, Failures) {
  struct Case {
    const char* what;
    std::string body;
    std::string want;
  } cases[] = {
      {"error string", R"({"result":{"timestamp":"1"}} {"error":"boom"})", "boom"},
      {"error object", R"({"error":{"code": 5, "text":"x"}})", R"({"code": 5, "text":"x"})"},
      {"error number", R"({"error":42})", "42"},
      {"timestamp absent", R"({"result":{"id":"m1"}})", R"(timestamp: parsing "<nil>": invalid syntax)"},
      {"result absent", R"({"error":null})", R"(timestamp: parsing "<nil>": invalid syntax)"},
      {"timestamp in exponent form", R"({"result":{"timestamp":1e21}})", R"(timestamp: parsing "1e+21": invalid syntax)"},
      {"timestamp too large", R"({"result":{"timestamp":"9223372036854775808"}})",
       R"(timestamp: parsing "9223372036854775808": value out of range)"},
      {"timestamp with blank", R"({"result":{"timestamp":" 1"}})", R"(timestamp: parsing " 1": invalid syntax)"},
      {"result not an object", R"({"result":"x"})", "cannot decode archive message: result is a string, not an object"},
      {"not an object", R"([1])", "invalid character '[' looking for the beginning of an archive message"},
      {"cut short", R"({"result":{"timestamp":"1"})", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    Result<std::vector<Message>> list = UnmarshalMessages(c.body);
    ASSERT_FALSE(list) << c.what;
    EXPECT_EQ(list.error().text(), c.want) << c.what;
  }
  // The braces balance, so the reader takes the second object as whole and the JSON parser is what
  // refuses it. Only a fragment is compared, as the rest of the wording belongs to the library.
  Result<std::vector<Message>> broken = UnmarshalMessages(R"({"result":{"timestamp":"1"}} {"result":})");
  ASSERT_FALSE(broken);
  EXPECT_NE(broken.error().text().find("parse error"), std::string::npos) << broken.error().text();
}

// An error of "" is empty once its quotes are stripped, so it counts as none. The objects also
// touch, with no white space between them.
TEST(UnmarshalMessagesTest, EmptyOrNullErrorIsHealthy) {
  Result<std::vector<Message>> list = UnmarshalMessages(
      R"({"result":{"timestamp":"1"},"error":null}{"result":{"timestamp":"2"},"error":""})");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->size(), 2u);
}

// The minimum has no positive counterpart, so it is read correctly only because digits are
// accumulated as a negative number. The maximum also shows that a leading plus is accepted.
TEST(UnmarshalMessagesTest, ExtremeTimestamps) {
  Result<std::vector<Message>> list = UnmarshalMessages(
      R"({"result":{"timestamp":"-9223372036854775808"}}{"result":{"timestamp":"+9223372036854775807"}})");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ((*list)[0].timestamp, std::numeric_limits<int64_t>::min());
  EXPECT_EQ((*list)[1].timestamp, std::numeric_limits<int64_t>::max());
}

}  // namespace
}  // namespace quork::archive
