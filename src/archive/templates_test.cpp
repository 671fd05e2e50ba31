/*
 * Pins the exact bytes of the transcript templates, the errors for the wrong kind of data, and the
 * date format. The expected dates hold in one fixed time zone, which a global test environment
 * sets before the first test runs. Records come from one helper that stamps them with the same
 * instant, so a case differs only in its names, id and text.
 */
#include "archive/templates.h"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace quork::archive {
namespace {

// 2019-03-04 09:05:00 in a zone two hours east of UTC.
constexpr int64_t kMorning = 1551683100LL * 1000000000LL + 123456789;

class LocalZone : public ::testing::Environment {
 public:
  // A POSIX TZ offset counts hours west of Greenwich, so "XYZ-2" lies two hours east of it, and
  // without a rule it has no daylight saving time. tzset makes the C library take up the new
  // value.
  void SetUp() override {
    setenv("TZ", "XYZ-2", 1);
    tzset();
  }
};
// Runs during static initialization, since an environment has to be registered before the tests
// start. GoogleTest takes ownership and deletes it.
const auto* const kZone = ::testing::AddGlobalTestEnvironment(new LocalZone);

Export Record(std::string name, std::string id, std::string body) {
  Export r;
  r.sender_name = std::move(name);
  r.sender_id = std::move(id);
  r.body = std::move(body);
  r.timestamp = kMorning;
  return r;
}

TEST(TemplatesTest, RecordsAreWrittenByteForByte) {
  // The body is filled only to show that the share template leaves it out.
  Export share = Record("Ann Lee", "uid:1", "ignored body");
  share.filename = "photo.jpg";
  Export unknown_share = Record("Unknown", "", "");
  Export added = Record("Ann Lee", "uid:1", "");
  // The empty second name shows that the separator before it is still written.
  added.affected_names = {"Bob Roe", ""};
  Export removed = Record("Unknown", "", "");
  removed.affected_names = {"Bob Roe"};
  Export nobody = Record("Ann Lee", "uid:1", "");

  struct Case {
    const char* what;
    std::shared_ptr<const ExportWriter> writer;
    Export record;
    std::string want;
  } cases[] = {
      {"chat", TemplateTextMessage(), Record("Ann Lee", "uid:1", "Hi"),
       "Ann Lee (uid:1) at 2019-03-04 09:05:\r\nHi\r\n\r\n"},
      {"chat from unknown", TemplateTextMessage(), Record("Unknown", "", "Hi"), "Unknown at 2019-03-04 09:05:\r\nHi\r\n\r\n"},
      {"chat keeps text as is", TemplateTextMessage(), Record("A <b>", "uid:&", "x\ny"),
       "A <b> (uid:&) at 2019-03-04 09:05:\r\nx\ny\r\n\r\n"},
      {"share", TemplateShare(), share, "Ann Lee (uid:1) at 2019-03-04 09:05:\r\nphoto.jpg\r\n\r\n"},
      {"share not downloaded", TemplateShare(), unknown_share, "Unknown at 2019-03-04 09:05:\r\n\r\n\r\n"},
      {"group name", TemplateTextGroupNameChanged(), Record("Ann Lee", "uid:1", "Team"),
       "Ann Lee (uid:1) changed the group name to: Team\r\n\r\n"},
      {"group name by unknown", TemplateTextGroupNameChanged(), Record("Unknown", "", "Team"),
       "Unknown () changed the group name to: Team\r\n\r\n"},
      {"added", TemplateUserAdded(), added, "Ann Lee (uid:1) added Bob Roe, \r\n\r\n"},
      {"removed", TemplateUserRemoved(), removed, "Unknown () removed Bob Roe\r\n\r\n"},
      {"added nobody", TemplateUserAdded(), nobody, "Ann Lee (uid:1) added \r\n\r\n"},
      {"left", TemplateUserLeft(), Record("Ann Lee", "uid:1", "body"), "Ann Lee (uid:1) left the conversation\r\n\r\n"},
  };
  for (const Case& c : cases) {
    StringOutput out;
    // A failed Execute ends the whole test, while a differing text below is reported and the loop
    // goes on; the label names the case in both.
    ASSERT_TRUE(c.writer->Execute(out, &c.record)) << c.what;
    EXPECT_EQ(out.text(), c.want) << c.what;
  }
}

TEST(TemplatesTest, HeaderTakesTheConversationName) {
  StringOutput out;
  ASSERT_TRUE(TemplateTextConversationName()->Execute(out, std::string_view("Ann_Lee")));
  EXPECT_EQ(out.text(), "Conversation name: Ann_Lee\r\n\r\n");
}

TEST(TemplatesTest, WrongKindOfDataFails) {
  StringOutput out;
  // Its address converts to the record alternative of ExportData, which the header template has to
  // refuse.
  Export record;
  Status header = TemplateTextConversationName()->Execute(out, &record);
  ASSERT_FALSE(header);
  EXPECT_EQ(header.error().text(), "template header-txt: data is not a conversation name");
  Status chat = TemplateTextMessage()->Execute(out, std::string_view("name"));
  ASSERT_FALSE(chat);
  EXPECT_EQ(chat.error().text(), "template msg-txt: data is not a message record");
  // Both calls share this output, so an empty text proves that neither wrote anything before
  // failing.
  EXPECT_EQ(out.text(), "");
}

TEST(TemplatesTest, DatesAreLocalAndZeroPadded) {
  // The epoch is midnight UTC, hence 02:00 in the test zone.
  EXPECT_EQ(TranscriptDate(0), "1970-01-01 02:00");
  EXPECT_EQ(TranscriptDate(kMorning), "2019-03-04 09:05");
  // The last nanosecond before 10:00 local is still 09:59.
  EXPECT_EQ(TranscriptDate(1551686400LL * 1000000000LL - 1), "2019-03-04 09:59");
  // One nanosecond before the epoch has to fall back to the minute before; cutting towards zero
  // would give 02:00.
  EXPECT_EQ(TranscriptDate(-1), "1970-01-01 01:59");
}

}  // namespace
}  // namespace quork::archive
