/*
 * Drives the export service through a router, with fakes for the backend client, auth and keys but
 * a real temporary folder, and checks status, body, files and log. The fixture fixes the clock,
 * the time zone and a retry that tries once, so folder names and transcripts can be compared as
 * exact text. A test sets up the fakes first, then posts, and looks at the folder once the
 * response is back. The tests outside the fixture cover the request alone: its validation, its
 * JSON decoding and the query built from it.
 */
#include "archive/service.h"

#include <fstream>
#include <set>
#include <sstream>
#include <utility>

#include <gtest/gtest.h>

#include "archive/custody.h"
#include "archive/fakes_for_test.h"
#include "keys/fakes_for_test.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"
#include "frame/path.h"
#include "support/files.h"

namespace quork::archive {
namespace {

namespace fs = std::filesystem;
using archive::testing::FakeArchiveClient;
using archive::testing::FakeAuth;
using archive::testing::LogCapture;
using archive::testing::SealingKeys;

using quork::testing::ReadFile;

// Lists folders as well as files, relative to `root`, so one comparison shows both missing and
// unexpected entries.
std::set<std::string> ServiceTree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) out.insert(GenericPathText(fs::relative(entry.path(), root)));
  return out;
}

// The id is stored twice, on the member and on its nested user, and both must agree.
backend::TeamsTeamMember MakeMember(std::string id, std::string first, std::string last) {
  backend::TeamsTeamMember m;
  m.user_id = id;
  m.user.user_id = id;
  m.user.firstname = std::move(first);
  m.user.lastname = std::move(last);
  return m;
}

// The order of the fields matters: the service is declared after the fakes it refers to and the
// router after the service its routes call, so destruction runs router, service, fakes. Tests keep
// access to the fakes and may change them between two posts.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // POSIX zone strings count westwards, so "XYZ-2" lies two hours east of UTC.
    setenv("TZ", "XYZ-2", 1);  // the zone of every test of this program
    tzset();
    // The key service gives out the private key that belongs to `sealing_`, so the export can open
    // what sealing_.Seal produced.
    keys_.member_key = sealing_.member_private;
    client_->members = {MakeMember("uid:ann", "Ann", "Lee"), MakeMember("uid:bob", "Bob", "Roe")};
    Service::Options options;
    // With two threads conversations finish in no fixed order, so no test may rely on one.
    options.workers = 2;
    env_.SetNow(Time::FromUnix(1551690307, 123000000));
    // One try and no waiting, so a failure set in a fake fails the export at once.
    options.exporter.retry = [](const std::function<Status()>& attempt) { return attempt(); };
    // No share downloader is needed, as Body() does not ask for shares.
    service_ = std::make_unique<Service>(env_, auth_, keys_, client_, nullptr, options);
    router_.SetRequestLog([](std::string_view) {});
    service_->ExportEndpoints(router_.Group("/"));
  }

  http::Response Post(const nlohmann::json& body) { return PostText(body.dump()); }
  // Takes the body as raw text, so that a test can also send what is not valid JSON.
  http::Response PostText(std::string body) {
    http::Request request;
    request.method = "POST";
    request.target = "/archive/export";
    request.body = std::move(body);
    return router_.Serve(std::move(request));
  }
  // A request that passes every check; a test changes one field of it to reach one failure.
  nlohmann::json Body(std::string user = "uid:ann") const {
    return {{"userID", user}, {"teamID", "tid:team"}, {"path", dir_.str()}, {"passphrase", "right"},
            {"start", "2019-01-01T00:00:00Z"}, {"end", "2019-12-31T00:00:00Z"}};
  }
  // A message as the backend delivers it, its text sealed and then Base64-encoded. The time is
  // 09:00 UTC on 2019-03-04, which transcripts show as 11:00 in the fixture's zone.
  Message Chat(std::string id, std::string sender, std::string_view text) {
    Message m;
    m.id = std::move(id);
    m.timestamp = 1551690000LL * 1000000000LL;
    m.sender = std::move(sender);
    m.recipient = "uid:ann";
    m.body = crypto::ToBytes(crypto::Base64Encode(crypto::AsBytes(sealing_.Seal(text))));
    return m;
  }
  // The member's first and last name, then the fake clock's time. 1551690307.123 seconds are
  // 09:05:07.123 in UTC, so the folder name does not follow the local zone, unlike the
  // transcripts.
  fs::path ExportFolder() const { return dir_.path() / "Ann_Lee_2019-03-04T090507.123"; }

  quork::testing::TempDir dir_;
  quork::testing::FakeEnv env_;  // the export's clock; "having error on export" lines go to its standard output
  SealingKeys sealing_;
  FakeAuth auth_;
  keys::testing::FakeMemberKeys keys_;
  std::shared_ptr<FakeArchiveClient> client_ = std::make_shared<FakeArchiveClient>();
  std::unique_ptr<Service> service_;
  http::Router router_;
};

// The cases show the borders and the order of the checks. Equal start and end are valid, one
// nanosecond the wrong way round is not; a bare prefix such as "tid:" is no id; and with
// passphrase and path both empty, the passphrase is the one reported.
TEST(ArchiveExportRequestTest, Validate) {
  auto at = [](int64_t nanos) { return Time::FromUnixNanos(nanos); };
  struct Case {
    const char* what;
    ArchiveExportRequest request;
    int code;  // 0: valid
  } cases[] = {
      {"valid", {"uid:x", "tid:x", at(5), at(5), "/p", "pw", false}, 0},
      {"both empty: passphrase first", {"uid:x", "tid:x", {}, {}, "", "", false}, 1025},
      {"path empty", {"uid:x", "tid:x", {}, {}, "", "pw", false}, 1028},
      {"start after end by 1 ns", {"uid:x", "tid:x", at(6), at(5), "/p", "pw", false}, 1029},
      {"team id only prefix", {"uid:x", "tid:", {}, {}, "/p", "pw", false}, 1027},
      {"team id without prefix", {"uid:x", "team:1", {}, {}, "/p", "pw", false}, 1027},
      {"user id only prefix", {"uid:", "tid:x", {}, {}, "/p", "pw", false}, 1008},
      {"user id other prefix", {"gid:xy", "tid:x", {}, {}, "/p", "pw", false}, 1008},
  };
  for (const Case& c : cases) {
    Status valid = c.request.Validate();
    EXPECT_EQ(valid.has_value(), c.code == 0) << c.what;
    if (!valid) {
      EXPECT_EQ(valid.error().Code(), c.code) << c.what;
    }
  }
  Status empty = ArchiveExportRequest{}.Validate();
  // Compared as text, so the order of the keys counts too.
  EXPECT_EQ(empty.error().RootJson().dump(), R"({"Code":1025,"Subcode":0,"Message":"passphrase is empty","Details":null})");
}

// Keys match in any letter case, unknown keys are ignored, and null leaves a time unset.
TEST(ArchiveExportRequestTest, FromJson) {
  Result<ArchiveExportRequest> r = backend::Decode<ArchiveExportRequest>(
      R"({"USERID":"uid:1","teamID":"tid:1","start":"2019-01-01T01:00:00+01:00","end":null,"path":"/p",)"
      R"("passphrase":"pw","exportshares":true,"other":5})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->user_id, "uid:1");
  // 01:00 at offset +01:00 is midnight UTC, so this fails if the offset is dropped.
  EXPECT_EQ(r->start.UnixNanos(), 1546300800000000000);
  EXPECT_TRUE(r->end.IsZero());
  EXPECT_TRUE(r->export_shares);
  EXPECT_EQ(r->passphrase, "pw");

  // The texts of the log line "Cannot bind request: ...": the body's shape and
  // the times keep their own wording (the JSON library's type names).
  const std::pair<std::string_view, std::string_view> bad[] = {
      {R"({"start":5})", "json: cannot unmarshal number into field ArchiveExportRequest.start of type time"},
      {R"({"START":true})", "json: cannot unmarshal boolean into field ArchiveExportRequest.start of type time"},
      {R"({"end":"yesterday"})", R"(parsing time "yesterday" as RFC 3339: cannot parse)"},
      {R"({"exportShares":"yes"})",
       "json: cannot unmarshal string into field ArchiveExportRequest.exportShares of type bool"},
      {R"({"passphrase":7})", "json: cannot unmarshal number into field ArchiveExportRequest.passphrase of type string"},
      {R"([1])", "json: cannot unmarshal array into ArchiveExportRequest"},
      {R"(true)", "json: cannot unmarshal boolean into ArchiveExportRequest"},
      {R"({"path":)", "invalid JSON: syntax error at byte 9"},
  };
  // The texts are compared whole. They name a field in its own spelling even where the body wrote
  // "START", and the cut-off body of 8 bytes fails at byte 9, just past its end.
  for (const auto& [body, text] : bad) {
    Result<ArchiveExportRequest> failed = backend::Decode<ArchiveExportRequest>(body);
    ASSERT_FALSE(failed) << body;
    EXPECT_EQ(failed.error().text(), text) << body;
  }
  // A body of null decodes to a request with nothing set; refusing it is left to Validate, which
  // reports the empty passphrase.
  Result<ArchiveExportRequest> empty = backend::Decode<ArchiveExportRequest>("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->start.IsZero());
  EXPECT_FALSE(empty->start_text);
  // Bind errors go to the log, so their text must not quote the value given as passphrase, even
  // when its type is wrong.
  Result<ArchiveExportRequest> secret = backend::Decode<ArchiveExportRequest>(R"({"passphrase":["s3cr3t"]})");
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().text().find("s3cr3t"), std::string::npos);
}

// Times travel as decimal text in nanoseconds since 1970, and an unset end is left out of the
// JSON. A signed 64-bit count covers only about the years 1677 to 2262, so 1500 and 3000 are held
// at its smallest and largest value instead of wrapping round.
TEST(ArchiveQueryTest, DatesAreNanosecondsOrLeftOut) {
  ArchiveExportRequest request{"uid:1", "tid:1", *Time::ParseRFC3339("2019-01-01T00:00:00Z"), {}, "/p", "pw", false};
  backend::ArchiveQuery q = BuildArchiveQuery(request, "gid:c");
  EXPECT_EQ(backend::Encode(q), R"({"start":"1546300800000000000","with":"uid:1","conversation":"gid:c","team_id":"tid:1"})");
  request.start = *Time::ParseRFC3339("1500-01-01T00:00:00Z");
  request.end = *Time::ParseRFC3339("3000-01-01T00:00:00Z");
  q = BuildArchiveQuery(request, "gid:c");
  EXPECT_EQ(q.start, "-9223372036854775808");
  EXPECT_EQ(q.end, "9223372036854775807");
}

// One export with a one-to-one conversation, a named group and a group without messages.
// Transcripts run oldest first although the backend answers newest first. The empty group gets no
// folder but is still asked for, hence three queries.
TEST_F(ServiceTest, ExportsEveryConversation) {
  client_->groups = {{"gid:one", "OneToOneGeneral", ""}, {"gid:g", "Group", sealing_.Seal("Crew")},
                     {"gid:empty", "Group", ""}};
  // Newest first, as the backend answers.
  client_->messages["gid:one"] = {Chat("m2", "uid:ann", "second"), Chat("m1", "uid:bob", "first")};
  // Chat makes uid:ann the recipient; the message she sends herself has to go to the other member.
  client_->messages["gid:one"][0].recipient = "uid:bob";
  // This sender is not in the member list, so the transcript calls them "Unknown".
  client_->messages["gid:g"] = {Chat("g1", "uid:stranger", "hello crew")};

  http::Response r = Post(Body());
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(ServiceTree(ExportFolder()), (std::set<std::string>{"OneToOneGeneral", "OneToOneGeneral/Bob_Roe",
                                                         "OneToOneGeneral/Bob_Roe/messages.txt", "Group", "Group/Crew",
                                                         "Group/Crew/messages.txt", "SHA256SUMS",
                                                         "export.json", "export.json.sig", "skipped.jsonl"}));
  // A one-to-one conversation is named after the other member, a group by its opened name.
  EXPECT_EQ(ReadFile(ExportFolder() / "OneToOneGeneral" / "Bob_Roe" / "messages.txt"),
            "Conversation name: Bob_Roe\r\n\r\n"
            "Bob Roe (uid:bob) at 2019-03-04 11:00:\r\nfirst\r\n\r\n"
            "Ann Lee (uid:ann) at 2019-03-04 11:00:\r\nsecond\r\n\r\n");
  EXPECT_EQ(ReadFile(ExportFolder() / "Group" / "Crew" / "messages.txt"),
            "Conversation name: Crew\r\n\r\nUnknown at 2019-03-04 11:00:\r\nhello crew\r\n\r\n");

  EXPECT_EQ(keys_.chain, "tid:team|uid:ann");
  EXPECT_EQ(client_->seen_headers.at("Authorization"), "Bearer tok");
  EXPECT_EQ(client_->group_query.team_id, "tid:team");
  EXPECT_EQ(client_->group_query.user_id, "uid:ann");
  ASSERT_EQ(client_->queries.size(), 3u);
  // The tasks may ask in any order, so only what all three queries share is checked: the body's
  // start and end, midnight UTC on 2019-01-01 and 2019-12-31, the member and the team.
  for (const backend::ArchiveQuery& q : client_->queries) {
    EXPECT_EQ(q.start, "1546300800000000000");
    EXPECT_EQ(q.end, "1577750400000000000");
    EXPECT_EQ(q.with, "uid:ann");
    EXPECT_EQ(q.team_id, "tid:team");
  }
  // The client gets the bare token, without the "Bearer " of the header.
  EXPECT_EQ(client_->tokens, (std::vector<std::string>{"tok", "tok", "tok"}));
}

// Even an export without conversations is complete and signed. SHA256SUMS then holds a single
// line, for skipped.jsonl, and its digest is the SHA-256 of zero bytes.
TEST_F(ServiceTest, MemberWithoutConversationsGetsAFolderWithOnlyItsProof) {
  EXPECT_EQ(Post(Body()).status, 204);
  EXPECT_TRUE(fs::is_directory(ExportFolder()));
  EXPECT_EQ(ServiceTree(ExportFolder()),
            (std::set<std::string>{"SHA256SUMS", "export.json", "export.json.sig", "skipped.jsonl"}));
  // Signed by the administrator's identity signing key, named as the signer.
  Result<ExportSummary> summary = ReadExport(ExportFolder());
  ASSERT_TRUE(summary);
  EXPECT_TRUE(summary->whole);
  EXPECT_TRUE(summary->signature.good) << summary->signature.why;
  EXPECT_EQ(summary->signature.signer.user_id, "uid:admin");
  const Secret secret = *keys_.signing_key->GetRawKey();
  // The raw signing key carries its public half from byte 32 on, and the signature has to name
  // exactly that.
  EXPECT_EQ(summary->signature.public_key, crypto::Bytes(secret.bytes().begin() + 32, secret.bytes().end()));
  // The empty list of skipped messages is listed too.
  EXPECT_EQ(ReadFile(ExportFolder() / "SHA256SUMS"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  skipped.jsonl\n");
}

// Two of three conversations fail, and the one that could be written goes with them: the target
// folder is as empty as before. The caller gets a bare 500, while both causes stand in one log
// line.
TEST_F(ServiceTest, FailedConversationsRollTheExportBack) {
  LogCapture logs;
  client_->groups = {{"gid:a", "Group", ""}, {"gid:b", "Group", ""}, {"gid:c", "Group", ""}};
  client_->messages["gid:b"] = {Chat("m1", "uid:ann", "written, then removed")};
  client_->failures.emplace("gid:a", Error("boom"));
  client_->failures.emplace("gid:c", Error("Unexpected response 502"));

  http::Response r = Post(Body());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(fs::exists(ExportFolder()));
  EXPECT_TRUE(fs::is_empty(dir_.path()));

  std::string logged;
  for (const std::string& line : logs.lines()) {
    // The prefix is 23 characters long, so substr keeps only the error's own text.
    if (line.starts_with("error: cannot do call: ")) logged = line.substr(23);
  }
  // Arrival order decides the numbering.
  std::string a = "Error obtaining conversation messages: boom";
  std::string c = "Error obtaining conversation messages: Unexpected response 502";
  EXPECT_TRUE(logged == "Archive export failed: [0] " + a + " [1] " + c ||
              logged == "Archive export failed: [0] " + c + " [1] " + a)
      << logged;
}

// A plain failure gives 500; here the timeout in the error's text turns it into 504, and it must
// still be found after the text became part of the combined error.
TEST_F(ServiceTest, CombinedErrorWithAConnectionMarkerIsAGatewayTimeout) {
  client_->groups = {{"gid:a", "Group", ""}};
  client_->failures.emplace("gid:a", Error("Post \"x\": operation timed out"));
  EXPECT_EQ(Post(Body()).status, 504);
}

TEST_F(ServiceTest, UnwritableTranscriptReportsAndFails) {
  client_->groups = {{"gid:a", "Group", ""}};
  client_->messages["gid:a"] = {Chat("m1", "uid:ann", "x")};
  // A name no folder can carry, and an id that cannot either.
  client_->groups[0].group_id = "gid:" + std::string(300, 'i');
  // The fake keeps messages by group id, so the changed id needs an entry of its own.
  client_->messages[client_->groups[0].group_id] = client_->messages["gid:a"];
  EXPECT_EQ(Post(Body()).status, 500);
  const std::vector<std::string> reports = quork::testing::Lines(env_.Stdout());
  // The single failed conversation gives one line, on the environment's standard output because
  // the fixture sets no report function.
  ASSERT_EQ(reports.size(), 1u) << env_.Stdout();
  EXPECT_TRUE(reports[0].starts_with("having error on export: Could not create file for export: mkdir ")) << reports[0];
  EXPECT_TRUE(env_.Stdout().ends_with("\n"));
}

// A body that does not bind gets a 400 without body, a refused field a 400 with a JSON error, and
// each case must be logged. The "invalid" case cuts "right" out of the dumped body, which leaves
// the passphrase empty. No case may leave an export folder.
TEST_F(ServiceTest, RequestFailures) {
  LogCapture logs;
  struct Case {
    const char* what;
    std::string body;
    int status;
    std::string answer;
    std::string log;
  } cases[] = {
      {"not JSON", "{", 400, "", "error: Cannot bind request: "},
      {"wrong type", R"({"exportShares":"yes"})", 400, "", "error: Cannot bind request: "},
      {"invalid", Body().dump().replace(Body().dump().find("right"), 5, ""), 400,
       R"({"Code":1025,"Subcode":0,"Message":"passphrase is empty","Details":null})",
       "error: Invalid request data: Code: [1025] SubCode: [0] Message: [passphrase is empty]."},
      {"not a member", Body("uid:carl").dump(), 400,
       R"({"Code":1008,"Subcode":0,"Message":"invalid user ID","Details":null})",
       "error: Invalid request data: user [uid:carl] not in team [tid:team]."},
  };
  for (const Case& c : cases) {
    http::Response r = PostText(c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.answer) << c.what;
    bool found = false;
    // Only the start of a line is compared, as the wording of bind errors has its own test.
    for (const std::string& line : logs.lines()) found = found || line.starts_with(c.log);
    EXPECT_TRUE(found) << c.what;
  }
  EXPECT_FALSE(fs::exists(ExportFolder()));
}

// One fault at a time, cleared before the next, so that each status has a single cause. All of
// these strike before the export folder is made.
TEST_F(ServiceTest, BackendAndKeyFailures) {
  nlohmann::json wrong_passphrase = Body();
  wrong_passphrase["passphrase"] = "wrong";
  http::Response r = Post(wrong_passphrase);
  EXPECT_EQ(r.status, 401);

  keys_.member_error = NewSimpleServiceError(3001, "key not found");
  EXPECT_EQ(Post(Body()).status, 404);
  keys_.member_error.reset();

  client_->members_status = 403;
  EXPECT_EQ(Post(Body()).status, 403);
  client_->members_status = 500;
  EXPECT_EQ(Post(Body()).status, 500);
  client_->members_status = 200;

  // This "not found" gives 401 and not 404, because the handler answers it through
  // respond::AuthError before any job exists.
  auth_.SetError(ErrNotFound());
  EXPECT_EQ(Post(Body()).status, 401);
  EXPECT_FALSE(fs::exists(ExportFolder()));
}

// The folder is made before the conversations are listed. A refusal at that point does not roll it
// back, unlike a failed conversation: it stays, without SHA256SUMS or export.json.
TEST_F(ServiceTest, RefusedConversationListLeavesTheEmptyFolder) {
  client_->groups_status = 403;
  http::Response r = Post(Body());
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "");
  EXPECT_TRUE(fs::is_directory(ExportFolder()));
  EXPECT_TRUE(fs::is_empty(ExportFolder()));
}

// The path names a regular file, in which no folder can be made. The caller gets the fixed "Access
// Denied" body; the cause goes to the log only.
TEST_F(ServiceTest, UncreatableExportFolderIsAccessDenied) {
  std::ofstream(dir_.path() / "file") << "x";
  nlohmann::json body = Body();
  body["path"] = PathText(dir_.path() / "file");
  http::Response r = Post(body);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"Code":4000,"Subcode":4000,"Message":"Access Denied","Details":null})");
}

// Calls the job's two list steps directly, without Run, to see their errors before they become a
// status.
TEST_F(ServiceTest, MemberAndGroupListErrors) {
  ArchiveExportRequest request;
  request.team_id = "tid:team";
  request.user_id = "uid:ann";
  ExportJob job = service_->Job(nullptr, {{"Authorization", "Bearer tok"}}, std::move(request));
  client_->members_status = 403;
  Result<Members> refused = job.members();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Could not list members: forbidden");
  // The added wording must not hide the cause: RootIs still has to recognise it.
  EXPECT_TRUE(refused.error().RootIs(ErrForbidden()));
  client_->members_status = 418;
  EXPECT_EQ(job.members().error().text(), "Unexpected status code while calling /teams/getMembers: 418");

  client_->groups_status = 500;
  EXPECT_EQ(job.groups().error().text(), "Unexpected status code while calling /teams/archive/groups/list: 500");
  // The status is still 500 from the step above, so this also shows that a transport error comes
  // before the status.
  client_->groups_transport_error = Error("dial tcp: no such host");
  EXPECT_EQ(job.groups().error().text(), "Could not get groups: dial tcp: no such host");
}

}  // namespace
}  // namespace quork::archive
