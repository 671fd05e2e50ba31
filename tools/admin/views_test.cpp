// The people's, CSV and JSON-lines forms of quork-admin's answers, against
// golden text for small answers; and the CSV reader of bulk invitations.
#include "admin/views.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "admin/csv_reader.h"

namespace quork::admin {
namespace {

using Json = nlohmann::ordered_json;

// Local time is two hours east of UTC in these tests (a POSIX zone, no
// time-zone database needed), so a conversion to local time shows.
class ViewsTest : public ::testing::Test {
 protected:
  // Copies the old TZ into a string before setenv runs, because the pointer that getenv returned
  // may no longer hold once the environment changes.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    // A POSIX zone states what must be added to local time to reach UTC, so the sign looks
    // reversed: XST-2 is UTC+2, and 12:00Z in the data prints as 14:00.
    setenv("TZ", "XST-2", 1);
    // The C library keeps the zone it read last; tzset makes it read the new TZ, since not every
    // conversion function does that by itself.
    tzset();
  }
  void TearDown() override {
    // A variable that was not set is removed again, not set to an empty string, because the C
    // library treats an empty TZ differently from a missing one.
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    // Has to follow the change of TZ, or tests that run later in this process could still convert
    // with XST-2.
    tzset();
  }

 private:
  // Holds nullopt while TZ was unset before the test, which tells that case from a TZ set to an
  // empty value.
  std::optional<std::string> saved_tz_;
};

// Three members: an administrator, a member waiting for a data-key
// restoration whose name holds a comma and a non-ASCII letter, and an
// archived guest whose name tries a formula and a terminal escape.
const Json kMembers = Json::parse(R"({"members":[
  {"userID":"uid:ann","teamID":"tid:t","role":"team:admin","status":"active","firstname":"Ann","lastname":"Lee",
   "email":"ann@example.com","user":{},"hasPendingKeyRestoreRequest":false},
  {"userID":"uid:ben","teamID":"tid:t","role":"team:member","status":"active","firstname":"Ben",
   "lastname":"Müller, Jr.","email":"ben@example.com","user":{},"hasPendingKeyRestoreRequest":true},
  {"userID":"uid:cleo","teamID":"tid:t","role":"team:guest","status":"archived","firstname":"=Cleo\u001b[2J",
   "lastname":"\"Park\"","email":"cleo@example.com","user":{},"archivedAt":"2024-03-01T12:00:00Z",
   "hasPendingKeyRestoreRequest":false}]})");

// Two events: one with a time in nanoseconds by a user, one in milliseconds
// by an agent with an unknown detail.
const Json kAudit = Json::parse(R"([
  {"subject":"tid:t","version":"1","kind":"event.teams.TeamCreated","created":"1709294400000000000",
   "author":{"user":{"identity":"uid:ann","first_name":"Ann","last_name":"Lee","email":"ann@example.com"},
             "origin":{}},
   "payload":[{"key":"TEAM_NAME","value":"Field, Office"}]},
  {"subject":"uid:ben","version":"1","kind":"event.teams.TeamMemberInvitedEvent","created":"1709298000000",
   "author":{"agent":{"identity":"uid:sys"}},
   "payload":[{"key":"USER_EMAIL","value":"ben@example.com"},{"key":"UNKNOWN","value":"x"}]}])");

// Pins the layout for people: a column is as wide as its widest cell plus two blanks, counted in
// characters and not in bytes. "Ben Müller, Jr." has 15 characters but 16 bytes, and gets three
// blanks to reach the 18 columns that the 16 characters of Cleo's name set.
TEST_F(ViewsTest, MembersTable) {
  // This form changes values for reading: the role loses its "team:" prefix, a pending key
  // restoration joins the status, the archive time becomes local, and the escape character prints
  // as "?" so that it cannot drive the terminal.
  EXPECT_EQ(MembersView(kMembers, OutputFormat::kPeople),
            "NAME              E-MAIL            ROLE    STATUS                         ARCHIVED             USER ID\n"
            "Ann Lee           ann@example.com   admin   active                                              uid:ann\n"
            "Ben Müller, Jr.   ben@example.com   member  active, key restore requested                       uid:ben\n"
            "=Cleo?[2J \"Park\"  cleo@example.com  guest   archived                       2024-03-01 14:00:00  uid:cleo\n");
  // An answer without a "members" field counts as an empty list and gives a sentence instead of a
  // bare heading.
  EXPECT_EQ(MembersView(Json::object(), OutputFormat::kPeople), "No members.\n");
}

TEST_F(ViewsTest, MembersCsvAndJsonLines) {
  // CSV keeps the raw values, such as "team:admin" and the UTC archive time, and quotes a field
  // only where it must. The name that starts with "=" gets an apostrophe in front so that a
  // spreadsheet takes it as text. The last name "Park", quotes included, has them doubled and is
  // then wrapped, which makes three on either side. In the literal, \x1b ends at "[" because that
  // is no hexadecimal digit.
  EXPECT_EQ(MembersView(kMembers, OutputFormat::kCsv),
            "first_name,last_name,email,role,status,archived_at,user_id,key_restore_requested\n"
            "Ann,Lee,ann@example.com,team:admin,active,,uid:ann,false\n"
            "Ben,\"Müller, Jr.\",ben@example.com,team:member,active,,uid:ben,true\n"
            "'=Cleo\x1b[2J,\"\"\"Park\"\"\",cleo@example.com,team:guest,archived,2024-03-01T12:00:00Z,uid:cleo,false\n");
  const std::string lines = MembersView(kMembers, OutputFormat::kJsonl);
  // A JSON line is the member's object as the answer gave it. Since ordered_json keeps the
  // insertion order, this comparison also fails if fields are reordered.
  EXPECT_EQ(lines, kMembers["members"][0].dump() + "\n" + kMembers["members"][1].dump() + "\n" +
                       kMembers["members"][2].dump() + "\n");
  // Without members the CSV still has its heading line, unlike the form for people, so a program
  // reading it finds the columns.
  EXPECT_EQ(MembersView(Json::object(), OutputFormat::kCsv),
            "first_name,last_name,email,role,status,archived_at,user_id,key_restore_requested\n");
}

// The two events give their time in different units, yet both must come out right: 1709294400
// seconds is 12:00Z and 1709298000 seconds is 3600 later, so the local times are 14:00 and 15:00.
TEST_F(ViewsTest, AuditTableCsvAndJsonLines) {
  // An agent has no name, so its identity stands in the AUTHOR column. Known payload keys get a
  // label, as TEAM_NAME becomes "team name", while an unknown key is shown in lower case and not
  // dropped.
  EXPECT_EQ(AuditView(kAudit, OutputFormat::kPeople),
            "TIME                 AUTHOR   EVENT                DETAILS\n"
            "2024-03-01 14:00:00  Ann Lee  team created         tid:t (team name: Field, Office)\n"
            "2024-03-01 15:00:00  uid:sys  team member invited  uid:ben (e-mail: ben@example.com, unknown: x)\n");
  // The CSV gives the time twice: as local time with its offset, and as the count exactly as
  // received. Event kinds and payload keys stay raw, several details are joined with "; ", and the
  // agent's name and e-mail are empty fields, hence the run of commas after uid:sys.
  EXPECT_EQ(AuditView(kAudit, OutputFormat::kCsv),
            "time,created,event,subject,author_id,author_name,author_email,details\n"
            "2024-03-01T14:00:00+02:00,1709294400000000000,event.teams.TeamCreated,tid:t,uid:ann,Ann Lee,"
            "ann@example.com,\"TEAM_NAME=Field, Office\"\n"
            "2024-03-01T15:00:00+02:00,1709298000000,event.teams.TeamMemberInvitedEvent,uid:ben,uid:sys,,,"
            "USER_EMAIL=ben@example.com; UNKNOWN=x\n");
  // Unlike the members' answer, the audit answer is itself an array, so its elements are compared
  // directly.
  EXPECT_EQ(AuditView(kAudit, OutputFormat::kJsonl), kAudit[0].dump() + "\n" + kAudit[1].dump() + "\n");
  EXPECT_EQ(AuditView(Json::array(), OutputFormat::kPeople), "No events.\n");
}

// Two ledger entries: a finished export of the whole past, and a failed one
// continuing it whose error holds a comma.
const Json kLedger = Json::parse(R"({"file":"/d/export-ledger.jsonl","entries":[
  {"time":"2024-03-01T12:00:00.5Z","admin":"uid:adm","member":{"userID":"uid:ann","firstname":"Ann","lastname":"Lee"},
   "teamID":"tid:t","span":{"start":null,"end":"2024-03-01T11:59:59.123456789Z"},"folder":"/x/Ann_Lee_1",
   "exportJson":"ab12","result":"finished","previous":"00"},
  {"time":"2024-03-02T12:00:00Z","admin":"uid:adm","member":{"userID":"uid:ann","firstname":"Ann","lastname":"Lee"},
   "teamID":"tid:t","span":{"start":"2024-03-01T11:59:59.12345679Z","end":"2024-03-02T12:00:00Z"},
   "folder":"/x/Ann_Lee_2","exportJson":null,"result":"failed","error":"list failed, 500","previous":"cd34"}]})");

TEST_F(ViewsTest, LedgerTableCsvAndJsonLines) {
  // TIME is converted to local time and loses its half second, but START and END are printed digit
  // for digit in UTC, because they mark the exact limits of an export. A null start means the
  // export covers the whole past and reads "beginning".
  EXPECT_EQ(LedgerView(kLedger, OutputFormat::kPeople),
            "TIME                 RESULT    MEMBER             START                          END                   "
            "          FOLDER\n"
            "2024-03-01 14:00:00  finished  Ann Lee (uid:ann)  beginning                      "
            "2024-03-01T11:59:59.123456789Z  /x/Ann_Lee_1\n"
            "2024-03-02 14:00:00  failed    Ann Lee (uid:ann)  2024-03-01T11:59:59.12345679Z  "
            "2024-03-02T12:00:00Z            /x/Ann_Lee_2\n");
  // Null and missing values both become empty fields: the start and error of the first entry, and
  // the export_json of the second. The member object is spread over three columns, and the comma
  // in the error text forces quotes.
  EXPECT_EQ(LedgerView(kLedger, OutputFormat::kCsv),
            "time,result,admin,user_id,first_name,last_name,team_id,start,end,folder,export_json,error,previous\n"
            "2024-03-01T12:00:00.5Z,finished,uid:adm,uid:ann,Ann,Lee,tid:t,,2024-03-01T11:59:59.123456789Z,"
            "/x/Ann_Lee_1,ab12,,00\n"
            "2024-03-02T12:00:00Z,failed,uid:adm,uid:ann,Ann,Lee,tid:t,2024-03-01T11:59:59.12345679Z,"
            "2024-03-02T12:00:00Z,/x/Ann_Lee_2,,\"list failed, 500\",cd34\n");
  // The lines hold the elements of "entries"; the ledger's file name from the outer object does
  // not appear.
  EXPECT_EQ(LedgerView(kLedger, OutputFormat::kJsonl),
            kLedger["entries"][0].dump() + "\n" + kLedger["entries"][1].dump() + "\n");
  EXPECT_EQ(LedgerView(Json::object(), OutputFormat::kPeople), "No exports in the ledger.\n");
}

TEST_F(ViewsTest, RecordsAsLabelledLines) {
  // One table drives several views, which works because they share the signature behind View: a
  // parsed answer and a format in, text out.
  struct Case {
    const char* name;
    View view;
    const char* answer;
    const char* expected;
  };
  // Several cases hold a derived value. The team's modifiedAt is the zero time of year 1, so its
  // line is left out, and its two public keys shrink to a count. Used seats are total minus free,
  // 10 - 0 = 10. The subscription's paid_until, 1735689600 seconds, is midnight UTC on 1 January
  // 2025, so 02:00 local. The last case flattens nested values into paths such as
  // nested.list[0].k, joins a plain list with commas, and replaces the password with a hint.
  const Case cases[] = {
      {"teams", TeamsView,
       R"({"teams":[{"customerID":"c1","role":"team:admin","status":"active","teamID":"tid:t","teamName":"Field"},
                    {"role":"team:member","status":"nokeys","teamID":"tid:u","teamName":"Späti"}]})",
       "NAME   ID     ROLE    STATUS\n"
       "Field  tid:t  admin   active\n"
       "Späti  tid:u  member  nokeys\n"},
      {"team", TeamView,
       R"({"createdAt":"2024-03-01T12:00:00Z","customer_id":"c1","modifiedAt":"0001-01-01T00:00:00Z",
           "public_keys":[{},{}],"status":"active","teamID":"tid:t","teamName":"Field"})",
       "Name:         Field\n"
       "ID:           tid:t\n"
       "Status:       active\n"
       "Customer:     c1\n"
       "Created:      2024-03-01 14:00:00\n"
       "Public keys:  2\n"},
      {"seats", SeatsView, R"({"teamID":"tid:t","totalSeats":10,"freeSeats":0})",
       "Team:         tid:t\n"
       "Total seats:  10\n"
       "Used seats:   10\n"
       "Free seats:   0\n"},
      {"subscription", SubscriptionView,
       R"({"applied_vat":{"number":"DE1","value":"19"},"auto_renew":true,"paid_until":1735689600,
           "payment_status":"paid","product_info":{"code":"biz","name":"Business","unit_price_in_cents":499},
           "status":"active","team_id":"tid:t","total_seats":10})",
       "Team:                tid:t\n"
       "Product:             Business (biz)\n"
       "Status:              active\n"
       "Payment status:      paid\n"
       "Seats:               10\n"
       "Auto-renew:          yes\n"
       "Paid until:          2025-01-01 02:00:00\n"
       "Unit price (cents):  499\n"
       "VAT number:          DE1\n"
       "VAT:                 19\n"},
      {"login", LoginView,
       R"({"user":{"email":"ann@example.com","firstName":"Ann","lastName":"Lee","userID":"uid:ann"},
           "teams":[{"teamID":"tid:t","role":"team:admin"}],"needKeyBackup":true,"needTeamKeyRepair":false})",
       "User:                    Ann Lee <ann@example.com>\n"
       "User ID:                 uid:ann\n"
       "Teams:                   tid:t (admin)\n"
       "Key backup needed:       yes\n"
       "Team key repair needed:  no\n"},
      {"any record, secrets hidden", RecordView,
       R"({"type":"http","host":"proxy.example","port":3128,"password":"s3cret","tags":["a","b"],
           "nested":{"on":false,"list":[{"k":"v"}]}})",
       "type:              http\n"
       "host:              proxy.example\n"
       "port:              3128\n"
       "password:          (set; --json shows it)\n"
       "tags:              a, b\n"
       "nested.on:         no\n"
       "nested.list[0].k:  v\n"},
  };
  for (const Case& c : cases) {
    // The case name is added to a failure message, since the line number is the same for the whole
    // table.
    EXPECT_EQ(c.view(Json::parse(c.answer), OutputFormat::kPeople), c.expected) << c.name;
  }
}

// An event name is the part after the last dot, without its "Event" ending, split at capitals and
// put in lower case. A kind that is just "Event" keeps the word, as dropping the ending would
// leave nothing.
TEST(OutputTest, EventNamesAndCountUnits) {
  EXPECT_EQ(EventName("event.teams.TeamMemberKeyRestorationRequestEvent"), "team member key restoration request");
  EXPECT_EQ(EventName("event.users.UserCreatedEvent"), "user created");
  EXPECT_EQ(EventName("Event"), "event");
  // One instant in each unit reads the same.
  for (int64_t count : {1709294400LL, 1709294400000LL, 1709294400000000LL, 1709294400000000000LL}) {
    // The unit is told from the size of the number: the same instant has 10 digits in seconds, 13
    // in milliseconds, 16 in microseconds and 19 in nanoseconds.
    auto time = TimeFromCount(count);
    // Stops the test here when there is no time, because the next line dereferences it.
    ASSERT_TRUE(time) << count;
    EXPECT_EQ(time->UnixSeconds(), 1709294400) << count;
  }
  // Zero stands for a missing time and not for the start of 1970.
  EXPECT_FALSE(TimeFromCount(0));
}

TEST(CsvReaderTest, ReadsWhatSpreadsheetsWrite) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::vector<std::string>> records;
  };
  // The byte order mark is a literal of its own because a hexadecimal escape takes in as many
  // digits as follow: joined to "a,b", the last escape would swallow the "a". The semicolon case
  // shows that the separator is chosen from the first line and then holds for the whole text.
  // "a,," must give three fields, since dropping the empty ones would shift columns.
  const Case cases[] = {
      {"plain, LF, blank lines skipped", "a,b\n\nc,d\n", {{"a", "b"}, {"c", "d"}}},
      {"CRLF, BOM, no final line end", "\xEF\xBB\xBF" "a,b\r\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"quotes: separator, quote, line break", "\"x, y\",\"say \"\"hi\"\"\",\"two\nlines\"\n",
       {{"x, y", "say \"hi\"", "two\nlines"}}},
      {"blanks trimmed unless quoted", " a , \" b \" ,c\n", {{"a", " b ", "c"}}},
      {"semicolons when the first line has no comma", "a;b\nc;\"d;e\"\n", {{"a", "b"}, {"c", "d;e"}}},
      {"empty fields kept", "a,,\n", {{"a", "", ""}}},
  };
  for (const Case& c : cases) {
    auto records = ParseCsv(c.text);
    ASSERT_TRUE(records) << c.name << ": " << records.error().text();
    std::vector<std::vector<std::string>> got;
    // The records carry more than their fields, so the fields are collected on their own for the
    // comparison.
    for (const auto& r : *records) got.push_back(r.fields);
    EXPECT_EQ(got, c.records) << c.name;
  }
  EXPECT_EQ(ParseCsv("a\n\"open,b\n").error().text(), "line 2: a quoted field does not end");
  EXPECT_EQ(ParseCsv("\"a\"b,c\n").error().text(), "line 1: text after the closing quote of a field");
}

}  // namespace
}  // namespace quork::admin
