// Archive export end to end: the real quork-steward against the real
// quork-backend-sim, driven through the signed and encrypted UI channel.
// Expected transcripts are built here from the plaintexts the simulated
// members sent, and compared byte for byte; attachments are compared with
// their plaintext.
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/ui_client.h"
#include "crypto/bytes.h"
#include "crypto/digest.h"
#include "support/process.h"
#include "support/sim_harness.h"
#include "support/temp_dir.h"
#include "support/files.h"
#include "support/ui_session.h"

namespace quork::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SimAndService;

// Each conversation the fixture adds starts at this instant, and Script::Date writes the same day
// and hour as literals, so the two must change together. The large export test also asks for the
// span of exactly this day, from midnight to midnight.
constexpr const char* kStart = "2024-03-01T09:00:00Z";

using quork::testing::ReadFile;

// Used to check that export.json holds the digest of the SHA256SUMS file itself. That digest links
// the two: SHA256SUMS covers the exported files, export.json covers SHA256SUMS.
std::string Sha256Hex(const std::string& text) {
  std::array<uint8_t, 32> digest = crypto::Sha256(crypto::AsBytes(text));
  return crypto::HexEncode(crypto::ByteView(digest.data(), digest.size()));
}

// `sha256sum -c SHA256SUMS` run in `folder`.
testing::RunResult Sha256Check(const fs::path& folder) {
  testing::ProcessOptions po;
  po.args = {"--quiet", "-c", "SHA256SUMS"};
  // SHA256SUMS lists paths relative to the export folder, so the tool finds the files only when it
  // runs there. With --quiet it prints a line only for a file that does not match.
  po.cwd = folder;
  return testing::RunToEnd("/usr/bin/sha256sum", po);
}

// Toggles the lowest bit of one byte in place. The file is opened for reading and writing, which
// does not truncate it, so its length stays the same and only a look at the content can tell the
// change. `at` must lie inside the file.
void FlipByte(const fs::path& file, std::streamoff at) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekg(at);
  char c = static_cast<char>(f.get());
  // Reading moved the position one byte on, so it is set back to hit the same byte. A file stream
  // also needs a seek between a read and a following write.
  f.seekp(at);
  f.put(static_cast<char>(c ^ 1));
}

// Every file below `root`, relative, with "/" after folders.
std::set<std::string> Tree(const fs::path& root) {
  std::set<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    // The trailing slash tells a folder from a file of the same name and makes an empty folder
    // visible. Collecting into a set removes the directory iterator's unspecified order, so a test
    // can compare the result with a literal set.
    out.insert(fs::relative(entry.path(), root).string() + (entry.is_directory() ? "/" : ""));
  }
  return out;
}

// Deterministic bytes of every value, `n` of them.
std::string Pattern(size_t n, unsigned seed) {
  std::string out(n, '\0');
  // Unsigned arithmetic wraps at 32 bits by definition, so the same size and seed give the same
  // bytes on every platform. With seed 0, x starts at 1, becomes 1015568748 in the first step, and
  // the first byte is 1015568748 >> 24 = 60.
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : out) {
    x = x * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after very few steps:
    // the lowest one merely alternates.
    c = static_cast<char>(x >> 24);
  }
  return out;
}

// A member as the tests refer to one: the id goes into requests, the names are what transcripts
// and folder names are expected to print.
struct Person {
  std::string id;
  std::string first;
  std::string last;
  std::string Shown() const { return first + " " + last; }
};

// A conversation's script for the simulator and, beside it, the transcript
// it must produce. Entry i is sent at kStart + i minutes.
class Script {
 public:
  // The name is the one expected in the transcript's head and, in most tests, as the
  // conversation's folder. It is not sent to the simulator; the fixture's Add takes a group's name
  // separately, so the two can differ.
  explicit Script(std::string name) : name_(std::move(name)) {}

  void Chat(const Person& from, const std::string& text) {
    Add({{"type", "chat"}, {"from", from.id}, {"text", text}}, Line(from) + text + "\r\n\r\n");
  }
  // The id reaches only the simulator. The expected record says "Unknown" and leaves the id out,
  // unlike the record of a team member, which prints name and id.
  void ChatFromStranger(const std::string& id, const std::string& text) {
    Add({{"type", "chat"}, {"from", id}, {"text", text}}, "Unknown at " + Date() + ":\r\n" + text + "\r\n\r\n");
  }
  // `shown`: the name the transcript prints (the file's name in its folder).
  void Share(const Person& from, const std::string& file_name, const std::string& content, const std::string& shown) {
    // The simulator gets the name the sender gave, while the expected record prints `shown`, which
    // differs when the export has to rename the file. Content travels as Base64 because Pattern
    // yields bytes that are not valid UTF-8 and could not stand in a JSON string.
    Add({{"type", "share"},
         {"from", from.id},
         {"file_name", file_name},
         {"content_base64", crypto::Base64Encode(crypto::AsBytes(content))}},
        Line(from) + shown + "\r\n\r\n");
    // Keyed by the printed name, since two attachments may be sent under one name. Passing the
    // same `shown` twice would keep only the later content.
    files_[shown] = content;
  }
  // The record of a group event carries no time, unlike that of a chat or an attachment. The event
  // does not touch name_, so a test that renames a group constructs the Script with the final
  // name.
  void GroupName(const Person& by, const std::string& name) {
    Add({{"type", "group_name"}, {"by", by.id}, {"name", name}},
        by.Shown() + " (" + by.id + ") changed the group name to: " + name + "\r\n\r\n");
  }
  void Added(const Person& by, const std::vector<Person>& who) { Change("users_added", " added ", by, who); }
  void Removed(const Person& by, const std::vector<Person>& who) { Change("users_removed", " removed ", by, who); }
  void Left(const Person& who) {
    Add({{"type", "left"}, {"by", who.id}}, who.Shown() + " (" + who.id + ") left the conversation\r\n\r\n");
  }
  // Kinds the transcript leaves out.
  void Avatar(const Person& by) { Add({{"type", "avatar"}, {"by", by.id}}, ""); }
  // The empty record means that the simulator sends the message while the transcript must show no
  // trace of it.
  void ContactRequest(const Person& from, const Person& to) {
    Add({{"type", "contact_request"}, {"from", from.id}, {"to", to.id}}, "");
  }

  nlohmann::json Messages() const { return script_; }
  // The head is put together on each call, so a name given later through set_name still appears in
  // it. A script without records yields the head alone.
  std::string Transcript() const {
    std::string out = "Conversation name: " + name_ + "\r\n\r\n";
    for (const std::string& r : records_) out += r;
    return out;
  }
  const std::map<std::string, std::string>& files() const { return files_; }
  const std::string& name() const { return name_; }
  // For a conversation whose expected name is known only after the simulator has created it,
  // because it derives from the group id.
  void set_name(std::string name) { name_ = std::move(name); }

 private:
  std::string Date() const {
    // The number of entries so far is the index of the message being built, so Date must run
    // before Add appends it; the callers do this by building the record as an argument of Add.
    // Index 75 gives 9 + 75/60 = 10 and 75 % 60 = 15, thus "10:15". Up to 900 entries stay within
    // the day.
    int minute = static_cast<int>(script_.size());
    return fmt::format("2024-03-01 {:02}:{:02}", 9 + minute / 60, minute % 60);
  }
  std::string Line(const Person& from) const { return from.Shown() + " (" + from.id + ") at " + Date() + ":\r\n"; }
  // Builds both sides of a membership change: the ids for the simulator, and the full names joined
  // by ", " for the transcript. Xena adding Zoe gives "Xena Export (", her id, ") added Zoe Zeta"
  // and an empty line. The verb brings its own spaces.
  void Change(const char* type, const char* verb, const Person& by, const std::vector<Person>& who) {
    nlohmann::json ids = nlohmann::json::array();
    std::string names;
    for (const Person& p : who) {
      ids.push_back(p.id);
      names += (names.empty() ? "" : ", ") + p.Shown();
    }
    Add({{"type", type}, {"by", by.id}, {"users", ids}}, by.Shown() + " (" + by.id + ")" + verb + names + "\r\n\r\n");
  }
  void Add(nlohmann::json entry, std::string record) {
    // The script grows even when there is no record, because the simulator spaces messages by
    // their index. In the "Project" script the avatar at index 3 prints nothing, yet the
    // stranger's chat at index 5 must still read 09:05.
    script_.push_back(std::move(entry));
    if (!record.empty()) records_.push_back(std::move(record));
  }

  std::string name_;
  nlohmann::json script_ = nlohmann::json::array();
  std::vector<std::string> records_;
  std::map<std::string, std::string> files_;
};

// Each test gets its own simulator, service, organisation and output folder, with the
// administrator already logged in. The usual course is to fill a Script, hand it to Add, call
// Export and compare the folder on disk with the Script's transcript and files. Connection, login
// and posting come from UiSession.
class ArchiveE2ETest : public ::testing::Test, protected testing::UiSession {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    org_ = env_.sim().Organisation({{"team_name", "Export Team"},
                                    {"members", {{{"firstname", "Xena"}, {"lastname", "Export"}},
                                                 {{"firstname", "Yuri"}, {"lastname", "Young"}},
                                                 {{"firstname", "Zoe"}, {"lastname", "Zeta"}}}}});
    ASSERT_TRUE(org_.is_object());
    team_ = org_["team_id"];
    // The request above gives the administrator no name, so "Ada Admin" has to match what the
    // simulator assigns; the verify test looks for it as the signer. The members below are read
    // back in the order in which they were requested.
    admin_ = {org_["user_id"], "Ada", "Admin"};
    x_ = {org_["members"][0]["user_id"], "Xena", "Export"};
    y_ = {org_["members"][1]["user_id"], "Yuri", "Young"};
    z_ = {org_["members"][2]["user_id"], "Zoe", "Zeta"};

    ASSERT_TRUE(Connect(env_));
    uiclient::Answer login = LogIn(org_);
    ASSERT_EQ(login.status, 200) << login.body;
  }

  // Runs after every test, failed ones included, and so checks for each scenario that the service
  // wrote the backup passphrase neither to standard output nor to standard error.
  void TearDown() override {
    const std::string output = env_.ServiceStdout() + env_.ServiceStderr();
    EXPECT_THAT(output, Not(HasSubstr(org_.value("passphrase", "?"))));
  }

  // Creates the conversation; returns its group id.
  std::string Add(const std::vector<Person>& participants, const Script& script, const std::string& group_name = "",
                  const std::string& type = "") {
    nlohmann::json ids = nlohmann::json::array();
    for (const Person& p : participants) ids.push_back(p.id);
    nlohmann::json shape{{"team_id", team_}, {"participants", ids}, {"start", kStart}, {"messages", script.Messages()}};
    if (!group_name.empty()) shape["name"] = group_name;
    // A name alone makes the conversation a "Group". With neither name nor type both keys are left
    // out, and the tests expect such a conversation below OneToOneGeneral instead of Group.
    if (!group_name.empty() || !type.empty()) shape["group_type"] = type.empty() ? "Group" : type;
    nlohmann::json made = env_.sim().AddConversation(shape);
    // An answer without a group id becomes an empty string, not an exception.
    return made.value("group_id", "");
  }

  // Rewrites one stored group through the simulator's seed.
  void EditGroup(const std::string& group_id, const std::function<void(nlohmann::json&)>& edit) {
    // State returns a copy: the edit changes that copy through the reference, and only the seed
    // call below brings it to the simulator. Just the edited group is sent, not the whole state.
    nlohmann::json state = env_.sim().State();
    for (nlohmann::json& g : state["groups"]) {
      if (g["group_id"] != group_id) continue;
      edit(g);
      ASSERT_TRUE(env_.sim().Seed({{"groups", {g}}}));
      return;
    }
    // A wrong id fails the test here; otherwise the export would run on unedited data and the
    // cause would show up far away.
    ADD_FAILURE() << "no group " << group_id;
  }

  // Returns when the service has answered, which for a successful export is after the folder is
  // complete, so tests may read the disk at once.
  uiclient::Answer Export(const Person& who, bool shares, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json body{{"userID", who.id},         {"teamID", team_},
                        {"path", out_.str()},       {"passphrase", org_["passphrase"]},
                        {"exportShares", shares}};
    // Keys in `extra` replace those set above as well as adding new ones; this is how a test sends
    // a wrong passphrase in an otherwise valid request.
    body.update(extra);
    return Post("/archive/export", body);
  }

  // quork-admin against this service, `input` on its standard input.
  testing::ProcessOptions AdminOptions(std::vector<std::string> args, std::string input = "") {
    return env_.AdminOptions(std::move(args), std::move(input));
  }
  testing::RunResult Admin(std::vector<std::string> args, std::string input = "") {
    return env_.RunAdmin(std::move(args), std::move(input), std::chrono::seconds(60));
  }
  std::string Passphrase() const { return org_["passphrase"].get<std::string>(); }

  // More conversations than an export has threads (at most 16: 8 that open,
  // as many again that only take conversations), so that they run in waves.
  static constexpr int kWaves = 40;

  // `n` group conversations of Xena and Yuri, each a chat and an attachment.
  void ManyConversations(int n) {
    // Every conversation has its own name and its own attachment bytes, from a different seed, so
    // none shares a folder or content with another. The 20000 bytes each make the written byte
    // count move visibly.
    for (int i = 0; i < n; ++i) {
      Script s("G" + std::to_string(i));
      s.Chat(y_, "hello " + std::to_string(i));
      s.Share(y_, "f.bin", Pattern(20000, static_cast<unsigned>(i)), "f.bin");
      Add({x_, y_}, s, "G" + std::to_string(i));
    }
  }

  nlohmann::json Running() {
    Result<uiclient::Answer> a = ui_->Get("/archive/progress");
    EXPECT_TRUE(a && a->status == 200) << (a ? a->body : a.error().text());
    // After a failure the caller gets an empty list, the same as when nothing runs, so polling
    // loops go on; the expectation above has already marked the test as failed.
    if (!a || a->status != 200) return nlohmann::json::array();
    return nlohmann::json::parse(a->body)["exports"];
  }

  // The one export folder made under the output folder.
  fs::path ExportFolder() {
    std::vector<fs::path> made;
    for (const auto& e : fs::directory_iterator(out_.path())) made.push_back(e.path());
    // Not an ASSERT, because those can only return from functions without a result. A test that
    // exports more than once must remove the earlier folder before calling this.
    EXPECT_EQ(made.size(), 1u);
    return made.empty() ? fs::path() : made[0];
  }

  // Script::Date writes the clock time of kStart, which is UTC. The service therefore runs with
  // TZ=UTC, so that the comparison does not depend on the time zone of the machine.
  SimAndService env_{{.service_env = {{"TZ", "UTC"}}}};
  quork::testing::TempDir out_;
  nlohmann::json org_;
  std::string team_;
  Person admin_, x_, y_, z_;
};

// One export over as many kinds of conversation as possible, checked from three sides: the files
// against the scripts, the proof files against the disk, and the requests the simulator recorded.
// The counts further down depend on every message added here, so a new one means updating them.
TEST_F(ArchiveE2ETest, ExportsEveryConversationAsTheMembersSentIt) {
  // 5242887 bytes, an odd number: whatever power of two above one is used as block size, the last
  // block is a partial one.
  const std::string big = Pattern(5 * 1024 * 1024 + 7, 1);
  // Created on the server but not among the organisation's members, so the export has no name for
  // this sender.
  const std::string outsider = env_.sim().CreateUser("outsider@elsewhere.example", "Pw-outsider-1", "Otto", "Side")
                                   .value("user_id", "");

  // One to one with Yuri: a tiny and a large attachment, and a duplicated id.
  Script with_y("Yuri_Young");
  with_y.Chat(y_, "Hello Xena!");
  with_y.Share(x_, "notes.txt", "Meeting notes\r\n", "notes.txt");
  with_y.Chat(x_, "Thanks, Yuri.");
  with_y.Share(y_, "big.bin", big, "big.bin");
  // The id is kept because a message of this conversation is duplicated below, once the simulator
  // has stored it.
  const std::string gid_y = Add({x_, y_}, with_y);

  // One to one with Zoe: two attachments of one name and one named like the transcript.
  Script with_z("Zoe_Zeta");
  with_z.Chat(x_, "Photos from the trip");
  with_z.Share(x_, "photo.jpg", Pattern(3000, 2), "photo.jpg");
  with_z.Share(z_, "photo.jpg", Pattern(4000, 3), "photo(1).jpg");
  with_z.Share(z_, "messages.txt", "not the transcript", "messages(1).txt");
  // The transcript keeps the name as sent, but on disk "/" and ":" turn into "_", giving
  // ".._.._escape_me.txt". Without that the path would lead two folders up, out of the
  // conversation's folder.
  with_z.Share(z_, "../../escape:me.txt", "kept inside", "../../escape:me.txt");
  Add({x_, z_}, with_z);

  // A group with every kind of message, and a sender from outside the team.
  Script project("Project Renamed");
  project.Chat(x_, "Kick-off at ten");
  project.GroupName(y_, "Project Renamed");
  project.Added(x_, {z_});
  project.Avatar(x_);
  project.Share(y_, "plan.txt", "1. plan\n2. act\n", "plan.txt");
  project.ChatFromStranger(outsider, "Hi from outside");
  project.Removed(x_, {z_});
  project.ContactRequest(x_, y_);
  project.Left(y_);
  project.Chat(x_, "Bye");
  // Created as "Project" and renamed by its second message. The folder and the transcript's head
  // are expected to carry the new name.
  Add({x_, y_}, project, "Project");

  // Two groups of the same name.
  Script team_a("Team");
  team_a.Chat(x_, "first team");
  // No printed name can be given: either of the two groups may be written first and get the plain
  // "same.txt". These two scripts are therefore not compared as whole transcripts; their files are
  // checked as sets further down.
  team_a.Share(x_, "same.txt", "from the first team", "");
  Script team_b("Team");
  team_b.Chat(y_, "second team");
  team_b.Share(y_, "same.txt", "from the second team", "");
  Add({x_, y_, z_}, team_a, "Team");
  Add({x_, z_}, team_b, "Team");

  // A group whose name does not open, and one without messages.
  Script secret("");
  secret.Chat(z_, "name unknown");
  const std::string gid_secret = Add({x_, z_}, secret, "Secret");
  // When the name cannot be opened, the group id without its first four characters stands in for
  // it, both as folder name and in the transcript's head. The id exists only after Add, hence the
  // name set late.
  secret.set_name(gid_secret.substr(4));
  // Only Xena's copy of the group name is spoilt; the message stays readable, and its transcript
  // is compared below.
  EditGroup(gid_secret, [&](nlohmann::json& g) { g["names"][x_.id] = "not armour"; });
  // Counts as a conversation but leaves no folder, which the exact tree comparison below would
  // show.
  Add({x_, y_}, Script("Silent"), "Silent");

  // A second message with the id of the first, sent last: only the first is written.
  EditGroup(gid_y, [&](nlohmann::json& g) {
    // A copy of the message at index 2 that takes the id of index 0. Its time is one minute
    // (60000000000 ns) after the last message, which was sent at 09:03, so it comes at 09:04,
    // after the message whose id it repeats.
    nlohmann::json dup = g["messages"][2];  // "Thanks, Yuri."
    dup["id"] = g["messages"][0]["id"];
    dup["timestamp"] = g["messages"].back()["timestamp"].get<int64_t>() + 60000000000LL;
    g["messages"].push_back(dup);
  });
  // Yuri and Zoe talk without Xena: not part of her archive.
  Script others("");
  others.Chat(y_, "not for the export");
  Add({y_, z_}, others);

  uiclient::Answer answer = Export(x_, true, {{"start", "2024-03-01T00:00:00Z"}, {"end", "2024-03-02T00:00:00Z"}});
  ASSERT_EQ(answer.status, 204) << answer.body << "\n" << env_.ServiceStderr();
  EXPECT_EQ(answer.body, "");

  const fs::path root = ExportFolder();
  EXPECT_THAT(root.filename().string(), ::testing::MatchesRegex("Xena_Export_[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{6}\\.[0-9]{3}"));
  const fs::path o2o = root / "OneToOneGeneral";
  const fs::path group = root / "Group";

  EXPECT_EQ(ReadFile(o2o / "Yuri_Young" / "messages.txt"), with_y.Transcript());
  EXPECT_EQ(ReadFile(o2o / "Zoe_Zeta" / "messages.txt"), with_z.Transcript());
  EXPECT_EQ(ReadFile(group / "Project Renamed" / "messages.txt"), project.Transcript());
  EXPECT_EQ(ReadFile(group / secret.name() / "messages.txt"), secret.Transcript());
  for (const Script* s : {&with_y, &with_z, &project}) {
    fs::path folder = (s == &project ? group : o2o) / s->name();
    for (const auto& [shown, content] : s->files()) {
      // Repeats the replacement the export makes in file names. Only the two characters that occur
      // in this test's names are needed here.
      std::string on_disk = shown;
      for (char& c : on_disk) {
        if (c == '/' || c == ':') c = '_';
      }
      EXPECT_EQ(ReadFile(folder / on_disk), content) << shown;
    }
  }
  EXPECT_EQ(fs::file_size(o2o / "Yuri_Young" / "big.bin"), big.size());

  // The two groups named Team: a folder each, their attachments side by side.
  std::set<std::string> transcripts{ReadFile(group / "Team" / "messages.txt"),
                                    ReadFile(group / "Team(1)" / "messages.txt")};
  // Both attachments lie in "Team", also the one whose transcript is in "Team(1)". The set accepts
  // either order of writing.
  std::set<std::string> contents{ReadFile(group / "Team" / "same.txt"), ReadFile(group / "Team" / "same(1).txt")};
  EXPECT_EQ(contents, (std::set<std::string>{"from the first team", "from the second team"}));
  // The name must fill a whole line right after the sender's line, so each transcript points to a
  // file that exists under exactly that name.
  for (const std::string& t : transcripts) {
    EXPECT_THAT(t, ::testing::AnyOf(HasSubstr(":\r\nsame.txt\r\n"), HasSubstr(":\r\nsame(1).txt\r\n")));
  }

  // An exact comparison: a leftover temporary file, a folder for the silent group or one for the
  // talk between Yuri and Zoe would fail it as surely as a missing file.
  EXPECT_EQ(Tree(root), (std::set<std::string>{
                            "OneToOneGeneral/", "OneToOneGeneral/Yuri_Young/",
                            "OneToOneGeneral/Yuri_Young/messages.txt", "OneToOneGeneral/Yuri_Young/notes.txt",
                            "OneToOneGeneral/Yuri_Young/big.bin", "OneToOneGeneral/Zoe_Zeta/",
                            "OneToOneGeneral/Zoe_Zeta/messages.txt", "OneToOneGeneral/Zoe_Zeta/photo.jpg",
                            "OneToOneGeneral/Zoe_Zeta/photo(1).jpg", "OneToOneGeneral/Zoe_Zeta/messages(1).txt",
                            "OneToOneGeneral/Zoe_Zeta/.._.._escape_me.txt", "Group/", "Group/Project Renamed/",
                            "Group/Project Renamed/messages.txt", "Group/Project Renamed/plan.txt", "Group/Team/",
                            "Group/Team/messages.txt", "Group/Team/same.txt", "Group/Team/same(1).txt",
                            "Group/Team(1)/", "Group/Team(1)/messages.txt", "Group/" + secret.name() + "/",
                            "Group/" + secret.name() + "/messages.txt", "SHA256SUMS", "export.json",
                            "export.json.sig", "skipped.jsonl"}));

  // The proof: SHA256SUMS checks with the standard tool, export.json describes the export.
  testing::RunResult check = Sha256Check(root);
  EXPECT_EQ(check.status.code, 0) << check.out << check.err;
  nlohmann::json info = nlohmann::json::parse(ReadFile(root / "export.json"));
  EXPECT_EQ(info["member"], (nlohmann::json{{"userID", x_.id}, {"firstname", "Xena"}, {"lastname", "Export"}}));
  EXPECT_EQ(info["teamID"], team_);
  EXPECT_EQ(info["start"], "2024-03-01T00:00:00Z");
  EXPECT_EQ(info["end"], "2024-03-02T00:00:00Z");
  EXPECT_EQ(info["exportShares"], true);
  EXPECT_EQ(info["sha256sums"], Sha256Hex(ReadFile(root / "SHA256SUMS")));
  EXPECT_LE(info["started"].get<std::string>(), info["finished"].get<std::string>());
  // Written messages: 4 with Yuri, 5 with Zoe, 8 of the 10 in the project, 2 in each Team group
  // and 1 in the group without a readable name, 22 in all. Skipped are the duplicate, the avatar
  // and the contact request. The 16 files are 9 attachments, 6 transcripts and skipped.jsonl. The
  // byte count is compared with itself here and checked against the disk below.
  EXPECT_EQ(info["counts"], (nlohmann::json{{"conversations", 7},
                                            {"conversationsWritten", 6},
                                            {"messagesWritten", 22},
                                            {"messagesSkipped", 3},
                                            {"skippedReasons",
                                             {{"duplicateID", 1}, {"shareUndecryptable", 1}, {"unsupportedType", 1}}},
                                            {"attachments", 9},
                                            {"files", 16},
                                            {"bytes", info["counts"]["bytes"]}}));
  // Summed from the disk, independently of the service. The three proof files are left out because
  // the count does not include them, while skipped.jsonl does belong to it.
  uintmax_t bytes = 0;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file() && e.path().filename() != "SHA256SUMS" && e.path().filename() != "export.json" &&
        e.path().filename() != "export.json.sig") {
      bytes += e.file_size();
    }
  }
  EXPECT_EQ(info["counts"]["bytes"], bytes);

  // What reached the backend: the span as nanoseconds, a token on Xena's behalf.
  nlohmann::json lists = env_.sim().Requests("/teams/archive/messages/list");
  // One list request per conversation of Xena, the silent one included; the talk between Yuri and
  // Zoe is not asked for.
  ASSERT_EQ(lists.size(), 7u);
  nlohmann::json query = nlohmann::json::parse(lists[0]["body"].get<std::string>());
  // Midnight of 1 March 2024 is 1709251200 seconds after 1970, followed by nine zeros for
  // nanoseconds; the end is 86400 seconds later. They are strings because such numbers exceed what
  // a double holds exactly.
  EXPECT_EQ(query["start"], "1709251200000000000");
  EXPECT_EQ(query["end"], "1709337600000000000");
  EXPECT_EQ(query["with"], x_.id);
  EXPECT_EQ(query["team_id"], team_);
  nlohmann::json tokens = env_.sim().Requests("/teams/permissionToken");
  ASSERT_GE(tokens.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(tokens[0]["body"].get<std::string>())["on_behalf_of"], x_.id);
  for (const nlohmann::json& download : env_.sim().Requests("/sharing2/getShare")) {
    EXPECT_FALSE(testing::SimClient::Header(download, "X-Tavernix-Extended-Permission").empty());
  }
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("unsupported message type, skipping."));
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("share could not be decrypted, skipping: "));
}

TEST_F(ArchiveE2ETest, WithoutAttachmentsTheirLinesStayEmpty) {
  Script s("Yuri_Young");
  s.Chat(y_, "Here it is");
  // With attachments switched off the sender's line stays and the name below it is empty, so the
  // record ends in three line breaks.
  s.Share(y_, "notes.txt", "n", "");
  Add({x_, y_}, s);
  ASSERT_EQ(Export(x_, false).status, 204);
  EXPECT_EQ(ReadFile(ExportFolder() / "OneToOneGeneral" / "Yuri_Young" / "messages.txt"), s.Transcript());
  EXPECT_EQ(Tree(ExportFolder() / "OneToOneGeneral" / "Yuri_Young"), (std::set<std::string>{"messages.txt"}));
  EXPECT_TRUE(env_.sim().Requests("/sharing2/getShare").empty());
}

// Exports of one member to one path at the same moment: each gets a folder
// of its own and each is complete. An attachment name longer than a file
// system takes is shortened, and the transcript names the file written.
TEST_F(ArchiveE2ETest, SimultaneousExportsEachGetACompleteFolderOfTheirOwn) {
  // 304 characters in all. File names on the usual Linux file systems end at 255 bytes, so 251
  // characters and the four of ".txt" are expected to remain: the extension survives the cut.
  const std::string long_name = std::string(300, 'n') + ".txt";
  Script s("Yuri_Young");
  s.Chat(y_, "Here it is");
  s.Share(y_, "notes.txt", "n", "notes.txt");
  s.Share(y_, long_name, "long", std::string(251, 'n') + ".txt");
  Add({x_, y_}, s);

  constexpr int kExports = 6;
  // Sized before the threads start, so that each writes only its own element and no lock is
  // needed; the values are read after all have been joined.
  std::vector<int> statuses(kExports, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kExports; ++i) {
    threads.emplace_back([&, i] {
      // Each thread has a client of its own that takes over the keys of the session already logged
      // in, so the six requests run at once without six logins.
      uiclient::UiClient ui(ui_->options());
      ui.UseKeys(*ui_->service_key(), *ui_->ui_key());
      nlohmann::json body{{"userID", x_.id},   {"teamID", team_},     {"path", out_.str()},
                          {"passphrase", org_["passphrase"]}, {"exportShares", true}};
      Result<uiclient::Answer> a = ui.Do("POST", "/archive/export", body.dump());
      statuses[i] = a ? a->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  for (int status : statuses) EXPECT_EQ(status, 204);

  std::set<fs::path> folders;
  for (const auto& e : fs::directory_iterator(out_.path())) folders.insert(e.path());
  EXPECT_EQ(folders.size(), size_t{kExports});
  for (const fs::path& folder : folders) {
    fs::path conversation = folder / "OneToOneGeneral" / "Yuri_Young";
    EXPECT_EQ(Tree(conversation), (std::set<std::string>{"messages.txt", "notes.txt", std::string(251, 'n') + ".txt"}))
        << folder;
    EXPECT_EQ(ReadFile(conversation / "messages.txt"), s.Transcript()) << folder;
    for (const auto& [shown, content] : s.files()) EXPECT_EQ(ReadFile(conversation / shown), content) << shown;
  }
}

TEST_F(ArchiveE2ETest, FailedStreamRollsTheWholeExportBack) {
  for (const Person* p : {&y_, &z_}) {
    Script s(p->first);
    s.Chat(*p, "hi");
    s.Share(*p, "a.txt", "attachment", "a.txt");
    Add({x_, *p}, s);
  }
  // Fails one list request only. The other conversation may well succeed, and its files have to
  // disappear with the rest: an export is kept whole or not at all.
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/archive/messages/list"}, {"status", 502}, {"times", 1}}));
  uiclient::Answer answer = Export(x_, true);
  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  EXPECT_TRUE(fs::is_empty(out_.path())) << "the export folder must be gone";
  EXPECT_THAT(env_.ServiceStderr(),
              HasSubstr("Archive export failed: [0] Error obtaining conversation messages: Unexpected response 502"));
}

TEST_F(ArchiveE2ETest, DamagedAttachmentLeavesNothingBehind) {
  Script s("Yuri_Young");
  s.Chat(y_, "hi");
  s.Share(y_, "a.bin", Pattern(10000, 4), "a.bin");
  const std::string gid = Add({x_, y_}, s);
  nlohmann::json state = env_.sim().State();
  for (nlohmann::json& share : state["shares"]) {
    std::string content = share.value("content", "");
    // Shares without stored content have nothing to damage.
    if (content.empty()) continue;
    // The stored content is Base64 in the state; flip one bit in the middle.
    Result<crypto::Bytes> raw = crypto::Base64Decode(content);
    ASSERT_TRUE(raw);
    (*raw)[raw->size() / 2] ^= 1;
    // `share` refers into `state`, so the altered content is part of what is seeded below. The bit
    // is flipped in the decoded bytes to leave valid Base64, so that the export fails on
    // decryption and not on decoding.
    share["content"] = crypto::Base64Encode(*raw);
  }
  ASSERT_TRUE(env_.sim().Seed({{"shares", state["shares"]}}));
  uiclient::Answer answer = Export(x_, true);
  EXPECT_EQ(answer.status, 500);
  EXPECT_TRUE(fs::is_empty(out_.path()));
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("Error exporting conversation: Could not download share: tag invalid"));
  EXPECT_THAT(env_.ServiceStdout(), HasSubstr("having error on export: Could not download share: tag invalid"));
  (void)gid;
}

// In contrast to a failure while messages are read, a refused list of conversations passes its 403
// on and leaves the new folder behind, empty. The verify test relies on this to get an incomplete
// export.
TEST_F(ArchiveE2ETest, RefusedConversationListLeavesTheEmptyFolder) {
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/archive/groups/list"}, {"status", 403}}));
  uiclient::Answer answer = Export(x_, true);
  EXPECT_EQ(answer.status, 403);
  EXPECT_EQ(answer.body, "");
  EXPECT_TRUE(fs::is_empty(ExportFolder()));
}

TEST_F(ArchiveE2ETest, ShortLivedPermissionTokenIsRenewed) {
  Script s("Yuri_Young");
  for (int i = 0; i < 3; ++i) s.Share(y_, "f" + std::to_string(i) + ".txt", "c", "f" + std::to_string(i) + ".txt");
  Add({x_, y_}, s);
  // With so short a lifetime no token is used again: three attachments take three token requests.
  // With 3600, further down, one token serves all three.
  ASSERT_TRUE(env_.sim().SetPermissionTokenLifetime(10));
  ASSERT_EQ(Export(x_, true).status, 204);
  EXPECT_EQ(env_.sim().Requests("/teams/permissionToken").size(), 3u);

  ASSERT_TRUE(env_.sim().SetPermissionTokenLifetime(3600));
  // The simulator's record of requests accumulates, so the first export's tokens must be cleared
  // before the second one is counted.
  env_.sim().ClearRequests();
  ASSERT_EQ(Export(x_, true).status, 204);
  EXPECT_EQ(env_.sim().Requests("/teams/permissionToken").size(), 1u);
}

// The logged-in administrator exports her own conversations, so nobody else's permission is
// needed: the download carries her ordinary bearer token and no extended permission.
TEST_F(ArchiveE2ETest, OwnArchiveNeedsNoPermissionToken) {
  Script s("Yuri_Young");
  s.Chat(admin_, "From the admin");
  s.Share(admin_, "own.txt", "own attachment", "own.txt");
  Add({admin_, y_}, s);
  uiclient::Answer answer = Export(admin_, true);
  ASSERT_EQ(answer.status, 204) << env_.ServiceStderr();
  EXPECT_TRUE(env_.sim().Requests("/teams/permissionToken").empty());
  nlohmann::json downloads = env_.sim().Requests("/sharing2/getShare");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(testing::SimClient::Header(downloads[0], "X-Tavernix-Extended-Permission"), "");
  EXPECT_THAT(testing::SimClient::Header(downloads[0], "Authorization"), ::testing::StartsWith("Bearer "));
  fs::path folder = ExportFolder();
  EXPECT_EQ(ReadFile(folder / "OneToOneGeneral" / "Yuri_Young" / "own.txt"), "own attachment");
}

TEST_F(ArchiveE2ETest, RequestChecks) {
  uiclient::Answer stranger = Export({"uid:nobody", "", ""}, false);
  EXPECT_EQ(stranger.status, 400);
  EXPECT_EQ(stranger.body, R"({"Code":1008,"Subcode":0,"Message":"invalid user ID","Details":null})");
  uiclient::Answer range = Export(x_, false, {{"start", "2024-03-02T00:00:00Z"}, {"end", "2024-03-01T00:00:00Z"}});
  EXPECT_EQ(range.status, 400);
  EXPECT_EQ(range.body, R"({"Code":1029,"Subcode":0,"Message":"invalid date range","Details":null})");
  uiclient::Answer wrong = Export(x_, false, {{"passphrase", "wrong passphrase"}});
  EXPECT_EQ(wrong.status, 401);
  // Checked after all three refusals together: a request that fails its checks must not even
  // create an export folder.
  EXPECT_TRUE(fs::is_empty(out_.path()));

  // Zoe has no conversations in this test. That is a success, and the folder still gets its
  // complete proof.
  uiclient::Answer nothing = Export(z_, false);
  EXPECT_EQ(nothing.status, 204);
  EXPECT_EQ(Tree(ExportFolder()),
            (std::set<std::string>{"SHA256SUMS", "export.json", "export.json.sig", "skipped.jsonl"}));
  // The list names neither itself nor export.json: export.json contains the digest of this file,
  // so listing it here would make each depend on the other.
  EXPECT_EQ(ReadFile(ExportFolder() / "SHA256SUMS"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855  skipped.jsonl\n");
}

TEST_F(ArchiveE2ETest, QuorkAdminExportsWithThePassphraseFromStandardInput) {
  Script s("Yuri_Young");
  s.Chat(y_, "via the command line");
  Add({x_, y_}, s);
  testing::ProcessOptions po =
      AdminOptions({"export", "--userID", x_.id, "--teamID", team_, "--path", out_.str(), "--passphrase-stdin"},
                   org_["passphrase"].get<std::string>() + "\n");
  testing::RunResult run = testing::RunToEnd(testing::BuildProgram("quork-admin"), po);
  ASSERT_TRUE(run.status.exited);
  EXPECT_EQ(run.status.code, 0) << run.err;
  EXPECT_THAT(run.err, HasSubstr("export finished after "));
  EXPECT_EQ(ReadFile(ExportFolder() / "OneToOneGeneral" / "Yuri_Young" / "messages.txt"), s.Transcript());

  // Same command, only the standard input differs, which is why the options were built separately
  // and not run through Admin.
  po.input = "wrong passphrase\n";
  testing::RunResult wrong = testing::RunToEnd(testing::BuildProgram("quork-admin"), po);
  EXPECT_EQ(wrong.status.code, 41) << wrong.err;  // 401: the passphrase does not open the backup
  EXPECT_THAT(wrong.err, HasSubstr("export failed after "));
}

TEST_F(ArchiveE2ETest, VerifyTellsWholeAlteredAndIncompleteFolders) {
  Script s("Yuri_Young");
  s.Chat(y_, "hi");
  s.Share(y_, "a.bin", Pattern(70000, 5), "a.bin");
  Add({x_, y_}, s);
  ASSERT_EQ(Export(x_, true).status, 204);
  const fs::path folder = ExportFolder();

  testing::RunResult whole = Admin({"verify", folder.string()});
  EXPECT_EQ(whole.status.code, 0) << whole.err;
  EXPECT_THAT(whole.out, HasSubstr("whole export, 3 files verified"));  // with skipped.jsonl
  EXPECT_THAT(whole.out, HasSubstr("signed by Ada Admin"));

  // Offset 40000 lies inside the 70000 bytes. The size does not change, so verify has to compare
  // digests to notice.
  FlipByte(folder / "OneToOneGeneral" / "Yuri_Young" / "a.bin", 40000);
  EXPECT_NE(Sha256Check(folder).status.code, 0);
  testing::RunResult altered = Admin({"verify", folder.string()});
  EXPECT_EQ(altered.status.code, 1);
  EXPECT_THAT(altered.err, HasSubstr("1 changed file:\n  OneToOneGeneral/Yuri_Young/a.bin\n"));
  EXPECT_THAT(altered.err, HasSubstr("the export is not whole"));

  // A refused conversation list leaves the export folder without its proof.
  fs::remove_all(folder);
  // Limited to one request, as the export further down must get past this step to be killed in the
  // middle.
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/archive/groups/list"}, {"status", 403}, {"times", 1}}));
  ASSERT_EQ(Export(x_, true).status, 403);
  testing::RunResult refused = Admin({"verify", ExportFolder().string()});
  EXPECT_EQ(refused.status.code, 1);
  EXPECT_THAT(refused.err, HasSubstr("incomplete export"));

  // So does a service killed in the middle of an export.
  fs::remove_all(ExportFolder());
  ManyConversations(4);
  // The loop below takes the first recorded list request as the sign that the export is running;
  // the request left by the earlier export would end it at once.
  env_.sim().ClearRequests();
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/archive/messages/list"}, {"delay_ms", 3000}}));
  // The export request blocks until it is answered, so it goes through a second client on a thread
  // of its own.
  std::unique_ptr<uiclient::UiClient> other = SecondClient();
  std::thread exporter([&] {
    nlohmann::json body{{"userID", x_.id}, {"teamID", team_}, {"path", out_.str()}, {"passphrase", Passphrase()}};
    (void)other->Do("POST", "/archive/export", body.dump());
  });
  // Waits at most 200 times 25 ms, five seconds in sleeps. The three-second delay then holds the
  // export at this point while the service is killed.
  for (int i = 0; i < 200 && env_.sim().Requests("/teams/archive/messages/list").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  // SIGKILL cannot be caught, so the service gets no chance to roll back and the unfinished folder
  // stays. The broken connection also ends the exporter's request, which lets the join return.
  env_.service_process()->Signal(SIGKILL);
  exporter.join();
  testing::RunResult killed = Admin({"verify", ExportFolder().string()});
  EXPECT_EQ(killed.status.code, 1);
  EXPECT_THAT(killed.err, HasSubstr("incomplete export"));
}

TEST_F(ArchiveE2ETest, ProgressRisesWhileAnExportRunsAndEmptiesAfterwards) {
  ManyConversations(kWaves);
  // With at most 16 conversations at a time, 40 need three rounds or more of 400 ms each. Polling
  // every 50 ms therefore has ample time to see intermediate values.
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/archive/messages/list"}, {"delay_ms", 400}}));
  EXPECT_EQ(Running(), nlohmann::json::array());

  std::unique_ptr<uiclient::UiClient> other = SecondClient();
  // Zero means still running. The exporter thread sets the HTTP status, or -1 without an answer,
  // so the polling loop ends in either case; it is atomic because both threads use it.
  std::atomic<int> status = 0;
  std::thread exporter([&] {
    nlohmann::json body{{"userID", x_.id},         {"teamID", team_},           {"path", out_.str()},
                        {"passphrase", Passphrase()}, {"exportShares", true}};
    Result<uiclient::Answer> a = other->Do("POST", "/archive/export", body.dump());
    status = a ? a->status : -1;
  });
  std::set<int64_t> done_seen;
  std::set<uint64_t> bytes_seen;
  nlohmann::json seen;
  while (status == 0) {
    for (const nlohmann::json& run : Running()) {
      seen = run;
      done_seen.insert(run["conversationsDone"].get<int64_t>());
      bytes_seen.insert(run["bytesWritten"].get<uint64_t>());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  exporter.join();
  ASSERT_EQ(status, 204);
  ASSERT_TRUE(seen.is_object()) << "the export never showed in the progress list";
  EXPECT_EQ(seen["userID"], x_.id);
  EXPECT_EQ(seen["teamID"], team_);
  EXPECT_EQ(seen["firstname"], "Xena");
  EXPECT_EQ(seen["folder"], ExportFolder().string());
  EXPECT_EQ(seen["conversationsTotal"], kWaves);
  EXPECT_EQ(seen["cancelling"], false);
  // Two different values are enough to show movement. Exact ones would depend on the timing.
  EXPECT_GE(done_seen.size(), 2u) << "conversations done never rose";
  EXPECT_GE(bytes_seen.size(), 2u) << "bytes written never rose";
  EXPECT_EQ(Running(), nlohmann::json::array());
}

TEST_F(ArchiveE2ETest, CancelStopsTheExportAndRemovesItsFolder) {
  ManyConversations(kWaves);
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/archive/messages/list"}, {"delay_ms", 600}}));
  std::unique_ptr<uiclient::UiClient> other = SecondClient();
  // Written by the exporter thread and read only after the join, so it needs no lock.
  uiclient::Answer answer;
  std::thread exporter([&] {
    nlohmann::json body{{"userID", x_.id},         {"teamID", team_},           {"path", out_.str()},
                        {"passphrase", Passphrase()}, {"exportShares", true}};
    Result<uiclient::Answer> a = other->Do("POST", "/archive/export", body.dump());
    if (a) answer = *a;
  });
  std::string id;
  for (int i = 0; i < 400 && id.empty(); ++i) {
    nlohmann::json runs = Running();
    // Waits for the total to read 40, which shows that the conversations have been counted.
    // Cancelling earlier would hit the export before it has any work to abandon.
    if (!runs.empty() && runs[0]["conversationsTotal"] == kWaves) id = runs[0]["id"];
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(id.empty());
  // 202 only says that the cancel was accepted. The export's own request ends later, with 500,
  // once the folder has been removed.
  EXPECT_EQ(Post("/archive/cancel", {{"id", id}}).status, 202);
  exporter.join();

  EXPECT_EQ(answer.status, 500);
  EXPECT_EQ(answer.body, "");
  EXPECT_TRUE(fs::is_empty(out_.path())) << "the export folder must be gone";
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("cannot do call: Archive export failed: export cancelled"));
  EXPECT_THAT(env_.ServiceStdout(), Not(HasSubstr("having error on export")));
  // Fewer than 40 list requests show that waiting conversations were dropped rather than worked
  // through.
  EXPECT_LT(env_.sim().Requests("/teams/archive/messages/list").size(), size_t(kWaves)) << "every conversation was started";
  EXPECT_EQ(Running(), nlohmann::json::array());

  // The id of an export that has ended is treated like one that never existed, with 404. An id of
  // the wrong type, or none, is a malformed request and gets 400.
  const struct {
    nlohmann::json body;
    int status;
  } refused[] = {{{{"id", id}}, 404}, {{{"id", "no-such-export"}}, 404}, {{{"id", 5}}, 400}, {nlohmann::json::object(), 400}};
  for (const auto& r : refused) EXPECT_EQ(Post("/archive/cancel", r.body).status, r.status) << r.body;
  uiclient::Answer unknown = Post("/archive/cancel", {{"id", "no-such-export"}});
  EXPECT_EQ(unknown.body, R"({"error":"no running export with this id"})");
}

TEST_F(ArchiveE2ETest, CtrlCInQuorkAdminCancelsTheExportAndWaitsForTheRollback) {
  ManyConversations(12);
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/archive/messages/list"}, {"delay_ms", 1500}}));
  // Started as a process of its own, not through Admin, which returns only after the program has
  // ended and leaves no moment to send a signal.
  testing::Process admin(testing::BuildProgram("quork-admin"),
                         AdminOptions({"export", "--userID", x_.id, "--teamID", team_, "--path", out_.str(),
                                       "--exportShares", "--passphrase-stdin"},
                                      Passphrase() + "\n"));
  ASSERT_TRUE(admin.started());
  // The signal must come while the service is exporting, so the test waits, for up to ten seconds
  // in sleeps, until the first list request is held up by the delay.
  for (int i = 0; i < 400 && env_.sim().Requests("/teams/archive/messages/list").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  admin.Signal(SIGINT);
  std::optional<testing::ExitStatus> ended = admin.WaitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited);
  // 130 is 128 plus 2, the number of SIGINT, as shells report an interrupted program. Here the
  // program returns it itself, as `exited` above shows: it caught the signal and was not ended by
  // it.
  EXPECT_EQ(ended->code, 130) << admin.Stderr();
  EXPECT_THAT(admin.Stderr(), HasSubstr("cancelling the export; waiting until the service has removed its folder"));
  EXPECT_THAT(admin.Stderr(), HasSubstr("export cancelled after "));
  // The cancel the user asked for is no failure: the service's 500 for it is not reported.
  EXPECT_THAT(admin.Stderr(), Not(HasSubstr("the service failed")));
  // Looked at straight after quork-admin has ended, so it holds only if the program really waited
  // for the rollback.
  EXPECT_TRUE(fs::is_empty(out_.path())) << "the export folder must be gone";
  EXPECT_THAT(env_.ServiceStderr(), HasSubstr("Archive export failed: export cancelled"));
}

TEST_F(ArchiveE2ETest, AllMembersGoesOnPastAFailureAndSumsUp) {
  Script xy("Yuri_Young");
  xy.Chat(y_, "to Xena");
  Add({x_, y_}, xy);
  Script yz("Zoe_Zeta");
  yz.Chat(z_, "to Yuri");
  yz.Chat(y_, "back to Zoe");
  Add({y_, z_}, yz);
  // The first message list anybody asks for fails: exactly one member's export.
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/archive/messages/list"}, {"status", 502}, {"times", 1}}));

  // One line of standard input: the passphrase is read once for all members.
  testing::RunResult run =
      Admin({"export", "--teamID", team_, "--all-members", "--path", out_.str(), "--passphrase-stdin"},
            Passphrase() + "\n");
  ASSERT_TRUE(run.status.exited);
  EXPECT_EQ(run.status.code, 5) << run.err;  // the 500 of the failed member

  std::vector<std::string> lines;
  std::istringstream table(run.out);
  for (std::string line; std::getline(table, line);) lines.push_back(line);
  // The summary line is checked and then removed, so that the loops below see only the head and
  // the rows of members.
  ASSERT_EQ(lines.size(), 6u) << run.out;  // the head, four members and the counts of all
  EXPECT_THAT(lines.back(), ::testing::MatchesRegex("in all: [0-9]+ messages written, none skipped"));
  lines.pop_back();
  EXPECT_THAT(lines[0], ::testing::MatchesRegex("MEMBER +FOLDER +MESSAGES +ATTACHMENTS +RESULT"));
  int ok = 0, failed = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].ends_with("  ok")) ++ok;
    if (lines[i].ends_with("failed (exit code 5)")) ++failed;
  }
  EXPECT_EQ(ok, 3) << run.out;
  EXPECT_EQ(failed, 1) << run.out;
  for (const Person* p : {&admin_, &x_, &y_, &z_}) {
    auto row = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(p->id) != std::string::npos; });
    ASSERT_NE(row, lines.end()) << p->id;
    // Only successful rows are checked for a folder, since the failed member's has been removed.
    if (row->ends_with("  ok")) {
      EXPECT_THAT(*row, HasSubstr(out_.str() + "/" + p->first + "_" + p->last + "_"));
      // Yuri takes part in both conversations: one message with Xena and two with Zoe make 3, with
      // 0 attachments. If his was the export that failed, this check is passed over.
      if (p == &y_) {
        EXPECT_THAT(*row, ::testing::MatchesRegex(".* 3 +0  ok"));
      }
    }
  }
  // Three folders, each whole; the failed member's was removed.
  size_t folders = 0;
  for (const auto& e : fs::directory_iterator(out_.path())) {
    ++folders;
    // Every folder that remains must verify as whole, so one member's failure has not damaged the
    // exports of the others.
    EXPECT_EQ(Admin({"verify", e.path().string()}).status.code, 0) << e.path();
  }
  EXPECT_EQ(folders, 3u);
}

}  // namespace
}  // namespace quork::e2e
