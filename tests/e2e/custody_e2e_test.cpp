// Custody of exports end to end, through quork-admin against the real
// service and the simulator's demo organisation: the administrator's
// signature checked by OpenSSH's ssh-keygen with the key the backend
// publishes, refused when tampered with; exports continued without gaps;
// skipped.jsonl, messages.jsonl; the export ledger.
#include <signal.h>

#include <chrono>
#include <functional>
#include <set>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "crypto/bytes.h"
#include "crypto/digest.h"
#include "crypto/random.h"
#include "crypto/sshsig.h"
#include "support/process.h"
#include "support/sim_harness.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace quork::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::RunResult;

// An SSH signature is bound to its namespace, so the allowed signers line, ssh-keygen's -n and the
// signatures this test makes itself must all use this one value.
constexpr std::string_view kNamespace = "quork-steward-export";

using quork::testing::Lines;
using quork::testing::ReadFile;
using quork::testing::WriteFile;

// Hashes the exact bytes of the text; the tests compare the hex as a string with the exportJson
// fields of later exports and of the ledger.
std::string Sha256Hex(const std::string& text) {
  std::array<uint8_t, 32> digest = crypto::Sha256(crypto::AsBytes(text));
  return crypto::HexEncode(crypto::ByteView(digest.data(), digest.size()));
}

// GoogleTest builds a new fixture for each test, so every test starts with its own service, an
// empty out_ and no earlier exports. home_ is scratch space kept apart from out_, because verify
// --chain is pointed at out_ and must not come across copies or files set aside.
class CustodyE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so the tests can rely on the ids
    // below being filled.
    ASSERT_TRUE(env_.ok()) << env_.error();
    demo_ = env_.ready()["demo"];
    ASSERT_TRUE(demo_.is_object());
    admin_ = demo_["user_id"];
    team_ = demo_["team_id"];
    ann_ = demo_["members"][0];
    ben_ = demo_["members"][1];
    // The login comes before any other admin command of a test. The password goes in through
    // stdin, which keeps it out of the argument list.
    RunResult login = Admin({"login", demo_["username"], "--password-stdin"}, demo_["password"].get<std::string>());
    ASSERT_EQ(login.status.code, 0) << login.err;
  }

  RunResult Admin(std::vector<std::string> args, std::string input = "") {
    return env_.RunAdmin(std::move(args), std::move(input), std::chrono::seconds(120));
  }

  // quork-admin export of one member into out_; returns the run.
  RunResult Export(const std::string& member, std::vector<std::string> more = {}) {
    // The options in more go after the fixed ones, so a test adds flags such as --since-last
    // without repeating the member, team or folder.
    std::vector<std::string> args{"export", "--userID", member, "--teamID", team_, "--path", out_.str(),
                                  "--passphrase-stdin"};
    args.insert(args.end(), more.begin(), more.end());
    return Admin(args, demo_["passphrase"].get<std::string>() + "\n");
  }

  // The folder of the newest export below out_ (by name: member and time).
  fs::path Newest(const std::string& prefix) {
    // Compares names as plain strings, and the member comes before the time in them. An empty
    // prefix therefore gives the newest export only while out_ holds exports of a single member;
    // with several members the prefix has to pick one. The result is an empty path when nothing
    // matches.
    fs::path best;
    for (const auto& e : fs::directory_iterator(out_.path())) {
      const std::string name = e.path().filename().string();
      if (name.starts_with(prefix) && (best.empty() || name > best.filename().string())) best = e.path();
    }
    return best;
  }

  // The identity signing key the backend publishes for the administrator.
  crypto::Bytes PublishedAdminKey() {
    RunResult r = Admin({"raw", "POST", "/team/getTeamMembers",
                         nlohmann::json{{"teamID", team_}, {"status", nlohmann::json::array()}}.dump()});
    EXPECT_EQ(r.status.code, 0) << r.err;
    nlohmann::json body = nlohmann::json::parse(r.out, nullptr, false);
    for (const nlohmann::json& m : body.value("members", nlohmann::json::array())) {
      // Only the administrator's own entry counts: other members may have an IdentitySigning key
      // too, and the first match is returned.
      if (m.value("userID", "") != admin_) continue;
      for (const nlohmann::json& k : m["user"]["key_ring"]["keys"]) {
        if (k.value("usage", "") == "IdentitySigning") return *crypto::Base64Decode(k["key"].get<std::string>());
      }
    }
    // ASSERT macros need a function returning void, so this records the failure and goes on with
    // an empty key.
    ADD_FAILURE() << "no published signing key: " << r.out;
    return {};
  }

  // Asks ssh-keygen for a verdict that does not depend on quork-admin. The principal has to be the
  // one named at the start of the allowed signers line, and the caller decides which key is
  // trusted by the line it passes in.
  RunResult SshKeygenVerify(const fs::path& folder, const std::string& allowed_signers, const std::string& principal) {
    const fs::path allowed = home_.path() / "allowed_signers";
    // Rewritten at each call, so no key from an earlier check stays accepted.
    WriteFile(allowed, allowed_signers + "\n");
    testing::ProcessOptions po;
    po.args = {"-Y", "verify", "-f", allowed.string(), "-I", principal, "-n", std::string(kNamespace), "-s",
               (folder / "export.json.sig").string()};
    // ssh-keygen -Y verify takes the signature as a file but reads the signed data from stdin.
    po.input = ReadFile(folder / "export.json");
    return testing::RunToEnd("/usr/bin/ssh-keygen", po);
  }

  // A conversation of Ann and Ben whose one message is sent at `at`.
  void AddMessage(const std::string& at, const std::string& text) {
    // The text is also the conversation's name, which lets a test find the message by its folder,
    // Group/<text>, in an export.
    nlohmann::json made = env_.sim().AddConversation(
        {{"team_id", team_},
         {"participants", {ann_, ben_}},
         {"group_type", "Group"},
         {"name", text},
         {"start", at},
         {"messages", {{{"type", "chat"}, {"from", ben_}, {"text", text}}}}});
    ASSERT_TRUE(made.is_object());
  }

  testing::SimAndService env_{{.demo = true}};
  testing::TempDir out_;
  testing::TempDir home_;
  nlohmann::json demo_;
  std::string admin_, team_, ann_, ben_;
};

TEST_F(CustodyE2ETest, SignedExportChecksWithSshKeygenAndEveryTamperingIsRefused) {
  RunResult run = Export(ann_, {"--exportShares"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  // The demo leaves two of Ann's messages out: a contact request and a group picture change.
  EXPECT_THAT(run.err, ::testing::MatchesRegex(
                           "(.|\n)*[0-9]+ messages written, 2 skipped: 1 attachment could not be decrypted, 1 "
                           "unsupported; see skipped.jsonl\n(.|\n)*"));
  // Ann's is the only export so far, so the empty prefix is enough here.
  const fs::path folder = Newest("");
  ASSERT_FALSE(folder.empty());

  // OpenSSH alone accepts it, with the key the backend publishes for the administrator.
  const crypto::Bytes published = PublishedAdminKey();
  // Built from the key the backend publishes, not from export.json, so the comparison below ties
  // what the export says of its signer to an outside source.
  const std::string line = *crypto::sshsig::AllowedSignersLine(admin_, kNamespace, published);
  nlohmann::json info = nlohmann::json::parse(ReadFile(folder / "export.json"));
  EXPECT_EQ(info["signer"]["userID"], admin_);
  EXPECT_EQ(info["signer"]["allowedSigners"], line);
  RunResult good = SshKeygenVerify(folder, line, admin_);
  EXPECT_EQ(good.status.code, 0) << good.out << good.err;
  EXPECT_THAT(good.out, HasSubstr("Good \"quork-steward-export\" signature for " + admin_));

  RunResult verified = Admin({"verify", folder.string(), "--signer", admin_, "--online"});
  EXPECT_EQ(verified.status.code, 0) << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("whole export"));
  EXPECT_THAT(verified.out, HasSubstr("signed by "));
  EXPECT_THAT(verified.out, HasSubstr("(" + admin_ + "), key " + crypto::sshsig::Fingerprint(published)));
  EXPECT_THAT(verified.out, HasSubstr("the key that signed is the one the backend publishes for " + admin_));
  // The signature itself is unchanged and good; the command fails because Ann is not the one who
  // signed.
  EXPECT_EQ(Admin({"verify", folder.string(), "--signer", ann_}).status.code, 1);

  // skipped.jsonl: listed in SHA256SUMS, one line per message left out, no content.
  EXPECT_THAT(ReadFile(folder / "SHA256SUMS"), HasSubstr("  skipped.jsonl\n"));
  std::vector<std::string> skipped = Lines(ReadFile(folder / "skipped.jsonl"));
  ASSERT_EQ(skipped.size(), 2u);
  std::set<std::string> reasons;
  for (const std::string& l : skipped) {
    nlohmann::json j = nlohmann::json::parse(l);
    reasons.insert(j["reason"].get<std::string>());
    EXPECT_THAT(j["conversation"].get<std::string>(), ::testing::StartsWith("gid:"));
    EXPECT_FALSE(j["messageID"].get<std::string>().empty());
    EXPECT_THAT(j["time"].get<std::string>(), ::testing::StartsWith("2024-03-05T"));
    EXPECT_FALSE(j["sender"].get<std::string>().empty());
    // Exactly the five fields read here: conversation, messageID, time, sender and reason. A new
    // field, such as one carrying content, would fail this.
    EXPECT_EQ(j.size(), 5u) << l;
  }
  // Two lines and two different reasons in the set mean that each reason occurs once.
  EXPECT_EQ(reasons, (std::set<std::string>{"shareUndecryptable", "unsupportedType"}));
  // The transcripts' time zone and the span actually used.
  EXPECT_THAT(info["timeZone"]["offsetAtEnd"].get<std::string>(), ::testing::MatchesRegex("[+-][0-9]{2}:[0-9]{2}"));
  EXPECT_EQ(info["span"]["start"], nullptr);
  // No end was asked for, so info["end"] is null while the span is closed at the moment the export
  // started. The --since-last chain relies on this definite end.
  EXPECT_EQ(info["span"]["end"], info["started"]);
  EXPECT_EQ(info["end"], nullptr);

  // Another export, whose signature is swapped in below.
  ASSERT_EQ(Export(ben_).status.code, 0);
  // out_ now holds exports of two members, so the prefix is needed to get Ben's.
  const fs::path other = Newest("Ben");
  ASSERT_FALSE(other.empty());
  // A key the backend has never published: signatures made with it are well formed, but not the
  // administrator's.
  const crypto::Bytes stranger_key = *crypto::GetRandomBytes(64);
  // One way of tampering and what must come of it. An empty says means that no error text is
  // checked, for the case that verify accepts without --online.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> tamper;
    int verify;          // exit code of quork-admin verify
    std::string says;    // in its error
    bool online_refuses;  // --online exits 1 (when verify alone accepts)
  };
  const Case cases[] = {
      {"one byte of export.json changed",
       [](const fs::path& f) {
         std::string text = ReadFile(f / "export.json");
         // The searched text is 13 characters long, so 14 lands on the second character of the
         // time: in "2024-..." that is the 0, which becomes 1. A 1 would become 2, so the byte
         // differs in either case, and the file keeps its length and stays valid JSON.
         size_t at = text.find("\"finished\": \"") + 14;
         text[at] = text[at] == '1' ? '2' : '1';
         WriteFile(f / "export.json", text);
       },
       1, "the signature is not good", false},
      {"signature of another export",
       [&](const fs::path& f) { fs::copy_file(other / "export.json.sig", f / "export.json.sig",
                                              fs::copy_options::overwrite_existing); },
       1, "the signature is not good", false},
      {"signed by another key",
       [&](const fs::path& f) {
         // Signs the unchanged text, so the signature fits the content; what gives it away is that
         // export.json still names the administrator's key.
         WriteFile(f / "export.json.sig", *crypto::sshsig::Sign(stranger_key, kNamespace, ReadFile(f / "export.json")));
       },
       1, "signed by another key", false},
      {"signed by another key that export.json names",
       [&](const fs::path& f) {
         // The ordered variant keeps the fields in the order they had in the file, so the
         // rewritten export.json differs only in the signer's line.
         nlohmann::ordered_json j = nlohmann::ordered_json::parse(ReadFile(f / "export.json"));
         // Verify returns the public key that made a signature, so signing and checking a
         // throwaway "x" yields the public half of stranger_key.
         Result<crypto::Bytes> derived = crypto::sshsig::Verify(
             *crypto::sshsig::Sign(stranger_key, kNamespace, "x"), kNamespace, "x");
         j["signer"]["allowedSigners"] = *crypto::sshsig::AllowedSignersLine(admin_, kNamespace, *derived);
         // The same string is written and signed, since the signature covers the exact bytes of
         // the file. Export and signature now agree with each other, so verify alone exits 0 and
         // only the comparison with the backend's key under --online exposes the swap.
         const std::string text = j.dump(2) + "\n";
         WriteFile(f / "export.json", text);
         WriteFile(f / "export.json.sig", *crypto::sshsig::Sign(stranger_key, kNamespace, text));
       },
       0, "", true},
      {"signature removed", [](const fs::path& f) { fs::remove(f / "export.json.sig"); }, 1,
       "the export is not signed", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path copy = home_.path() / "tampered";
    // Each case starts from an untouched copy. Without the removal, fs::copy would fail on the
    // files left by the case before.
    fs::remove_all(copy);
    fs::copy(folder, copy, fs::copy_options::recursive);
    c.tamper(copy);
    RunResult r = Admin({"verify", copy.string()});
    EXPECT_EQ(r.status.code, c.verify) << r.out << r.err;
    if (!c.says.empty()) {
      EXPECT_THAT(r.err, HasSubstr(c.says));
    }
    if (c.online_refuses) {
      RunResult online = Admin({"verify", copy.string(), "--online"});
      EXPECT_EQ(online.status.code, 1) << online.out;
      EXPECT_THAT(online.err, HasSubstr("is NOT the one the backend publishes"));
    }
    // The case that removes the signature leaves ssh-keygen nothing to check. For the others, line
    // holds the published key, so even the export that names the stranger's key consistently is
    // refused here.
    if (fs::exists(copy / "export.json.sig")) {
      EXPECT_EQ(SshKeygenVerify(copy, line, admin_).status.code, 255);
    }
  }
  // A folder made before exports were signed passes only when that is accepted.
  fs::remove(other / "export.json.sig");
  RunResult unsigned_ok = Admin({"verify", other.string(), "--allow-unsigned"});
  EXPECT_EQ(unsigned_ok.status.code, 0) << unsigned_ok.err;
  EXPECT_THAT(unsigned_ok.out, HasSubstr("not signed (no export.json.sig); accepted with --allow-unsigned"));
}

TEST_F(CustodyE2ETest, SinceLastExportsFormAChainWithoutGapOrOverlap) {
  // Runs one export that continues the last and returns its folder. The pause gives the next
  // folder a later name, without which Newest could not tell the two apart.
  auto exported = [&]() {
    RunResult r = Export(ann_, {"--since-last", "--jsonl"});
    EXPECT_EQ(r.status.code, 0) << r.err;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // folder names carry milliseconds
    return Newest("");
  };
  const fs::path first = exported();
  nlohmann::json first_info = nlohmann::json::parse(ReadFile(first / "export.json"));
  EXPECT_EQ(first_info["previous"], nullptr);
  // Sent after the first export's span ended.
  Result<Time> end1 = Time::ParseRFC3339(first_info["span"]["end"].get<std::string>());
  ASSERT_TRUE(end1);
  // One millisecond after the first span's end puts the message outside the first export. The wait
  // that follows lets the clock pass that time before the second export starts and so closes its
  // span.
  AddMessage(end1->Add(std::chrono::milliseconds(1)).UTC().RFC3339Nano(), "between one and two");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const fs::path second = exported();
  const fs::path third = exported();

  nlohmann::json second_info = nlohmann::json::parse(ReadFile(second / "export.json"));
  EXPECT_EQ(second_info["previous"]["folder"], first.filename().string());
  // The link is a hash of the whole earlier export.json, so a later change to that file would no
  // longer match it.
  EXPECT_EQ(second_info["previous"]["exportJson"], Sha256Hex(ReadFile(first / "export.json")));
  // Both ends belong to a span, so the next one starts a single nanosecond later: after an end of
  // 10:00:00 comes a start of 10:00:00.000000001. Starting at the same instant would overlap, and
  // starting any later would leave a gap.
  EXPECT_EQ(second_info["span"]["start"], end1->Add(std::chrono::nanoseconds(1)).UTC().RFC3339Nano());
  EXPECT_EQ(second_info["jsonl"], true);

  // The message sent between two exports is in exactly one of them.
  int holding = 0;
  // Looks for the conversation's transcript in all three, so both a lost message (0) and a doubled
  // one (2 or 3) would show in the count.
  for (const fs::path& f : {first, second, third}) {
    if (fs::exists(f / "Group" / "between one and two" / "messages.txt")) ++holding;
  }
  EXPECT_EQ(holding, 1);
  EXPECT_TRUE(fs::exists(second / "Group" / "between one and two" / "messages.txt"));

  // messages.jsonl agrees with the transcript beside it, record for record.
  for (const auto& e : fs::recursive_directory_iterator(first)) {
    if (e.path().filename() != "messages.txt") continue;
    const std::string transcript = ReadFile(e.path());
    std::vector<std::string> records = Lines(ReadFile(e.path().parent_path() / "messages.jsonl"));
    ASSERT_FALSE(records.empty()) << e.path();
    size_t at = 0;
    for (const std::string& l : records) {
      nlohmann::json r = nlohmann::json::parse(l);
      // Chat messages and name changes are looked up by their text; records of other kinds are
      // looked up by the sender's name.
      std::string shown = r["kind"] == "chat" || r["kind"] == "groupNameChanged" ? r["text"].get<std::string>()
                          : r["senderName"].get<std::string>();
      size_t found = transcript.find(shown, at);
      ASSERT_NE(found, std::string::npos) << "out of order or missing: " << l;
      // The search only moves forward, so a record whose text stands earlier in the transcript
      // than its predecessor's fails. It resumes at the hit and not behind it, so neighbouring
      // records that show the same name may match at the same place.
      at = found;
      EXPECT_THAT(r["time"].get<std::string>(), ::testing::EndsWith("Z"));
    }
    EXPECT_THAT(ReadFile(first / "SHA256SUMS"),
                HasSubstr("  " + fs::relative(e.path().parent_path() / "messages.jsonl", first).generic_string()));
  }

  RunResult chain = Admin({"verify", "--chain", out_.str(), "--member", ann_});
  EXPECT_EQ(chain.status.code, 0) << chain.out << chain.err;
  EXPECT_THAT(chain.out, HasSubstr("3 exports of " + ann_ + ", each whole and signed, linked and without gap"));

  // The middle export removed: a gap after the first, and the removed export named.
  const fs::path aside = home_.path() / "aside";
  fs::create_directories(aside);
  // Moved out of out_ but kept, since it is put back further down. The third export still names
  // the second as its predecessor, which is how the check can name the missing folder.
  fs::rename(second, aside / second.filename());
  RunResult gap = Admin({"verify", "--chain", out_.str(), "--member", ann_});
  EXPECT_EQ(gap.status.code, 1);
  EXPECT_THAT(gap.err, HasSubstr(third.filename().string() + ": its span starts at "));
  EXPECT_THAT(gap.err, HasSubstr("leaving a gap after " + first.filename().string()));
  EXPECT_THAT(gap.err, HasSubstr("it continues " + second.filename().string() + ", which is not there"));

  // An export that continues the first while the second is away overlaps the second.
  fs::rename(third, aside / third.filename());
  const fs::path fourth = exported();
  fs::rename(aside / second.filename(), second);
  RunResult overlap = Admin({"verify", "--chain", out_.str(), "--member", ann_});
  EXPECT_EQ(overlap.status.code, 1);
  EXPECT_THAT(overlap.err, HasSubstr(fourth.filename().string() + ": its span starts at "));
  EXPECT_THAT(overlap.err, HasSubstr("overlapping " + second.filename().string()));
}

TEST_F(CustodyE2ETest, LedgerListsEveryOutcomeAndItsCheckFindsAnEditedEntry) {
  ASSERT_EQ(Export(ann_).status.code, 0);
  // Limited to one use, so that the fault fails this export and is spent before the one that is to
  // be cancelled.
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/archive/messages/list"}, {"status", 500}, {"times", 1}}));
  EXPECT_NE(Export(ann_).status.code, 0);
  // Cancelled: slow message lists, and Ctrl-C in quork-admin.
  ASSERT_TRUE(env_.sim().AddFault({{"path", "/teams/archive/messages/list"}, {"delay_ms", 1500}}));
  // The loop below waits for the first message list request of the new export; requests left from
  // the earlier exports would end it at once.
  env_.sim().ClearRequests();
  testing::ProcessOptions po =
      env_.AdminOptions({"export", "--userID", ben_, "--teamID", team_, "--path", out_.str(), "--passphrase-stdin"},
                        demo_["passphrase"].get<std::string>() + "\n");
  // Started directly and not through Admin, which returns only when the program has ended; here
  // the signal has to arrive while it runs.
  testing::Process cancelled(testing::BuildProgram("quork-admin"), po);
  // Waits at most 400 times 25 ms, which is 10 seconds. With answers delayed by 1500 ms and a look
  // every 25 ms, the signal arrives while the export is still waiting for its messages.
  for (int i = 0; i < 400 && env_.sim().Requests("/teams/archive/messages/list").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  cancelled.Signal(SIGINT);
  std::optional<testing::ExitStatus> ended = cancelled.WaitForExit(std::chrono::seconds(30));
  ASSERT_TRUE(ended);
  // 128 plus 2, the number of SIGINT, as shells report a program ended by Ctrl-C.
  EXPECT_EQ(ended->code, 130) << cancelled.Stderr();

  RunResult list = Admin({"exports", "--format", "jsonl"});
  ASSERT_EQ(list.status.code, 0) << list.err;
  std::vector<std::string> entries = Lines(list.out);
  ASSERT_EQ(entries.size(), 3u) << list.out;
  std::vector<std::string> results;
  for (const std::string& l : entries) {
    nlohmann::json e = nlohmann::json::parse(l);
    results.push_back(e["result"]);
    EXPECT_EQ(e["admin"], admin_);
    EXPECT_EQ(e["teamID"], team_);
  }
  // Entries come in the order the exports were made, which the indexes and line numbers further
  // down depend on.
  EXPECT_EQ(results, (std::vector<std::string>{"finished", "failed", "cancelled"}));
  nlohmann::json finished = nlohmann::json::parse(entries[0]);
  EXPECT_EQ(finished["exportJson"], Sha256Hex(ReadFile(finished["folder"].get<std::string>() + "/export.json")));
  // Ben has only the cancelled export; the other two were Ann's.
  EXPECT_EQ(Lines(Admin({"exports", "--member", ben_, "--format", "jsonl"}).out).size(), 1u);
  // The scripting options of the other listings.
  RunResult jq = Admin({"exports", "--jq", ".[].result"});
  EXPECT_EQ(jq.out, "finished\nfailed\ncancelled\n") << jq.err;
  RunResult picked = Admin({"exports", "--member", ben_, "--json", "result,teamID"});
  ASSERT_EQ(picked.status.code, 0) << picked.err;
  EXPECT_EQ(nlohmann::json::parse(picked.out),
            nlohmann::json::parse(R"([{"result":"cancelled","teamID":")" + team_ + R"("}])"));
  RunResult csv = Admin({"exports", "--format", "csv"});
  // The header and three entries.
  EXPECT_EQ(Lines(csv.out).size(), 4u) << csv.out;
  EXPECT_THAT(csv.out, ::testing::StartsWith("time,result,admin,user_id,"));
  // Nothing secret in it.
  const fs::path ledger = env_.appdata() / "QuorkSteward" / "export-ledger.jsonl";
  EXPECT_THAT(ReadFile(ledger), ::testing::Not(HasSubstr(demo_["passphrase"].get<std::string>())));

  RunResult check = Admin({"exports", "--check"});
  EXPECT_EQ(check.status.code, 0) << check.err;
  EXPECT_THAT(check.out, HasSubstr("the export ledger is whole, 3 entries chained, the last one the service recorded"));

  // The end of the ledger, against the head the service keeps apart.
  const std::string whole = ReadFile(ledger);
  struct Tamper {
    std::string name, text, sentence;
  };
  std::string last_edited = whole;
  // rfind picks the last entry, and 20 is the length of the text replaced, quotes and colon
  // included.
  last_edited.replace(last_edited.rfind("\"result\":\"cancelled\""), 20, "\"result\":\"finished\"");
  // The file ends with a newline, so the search starts one character before it and finds the end
  // of the line above. With "a\nb\nc\n", of size 6, it starts at 4, finds 3 and keeps the first 4
  // characters, "a\nb\n".
  const std::string last_removed = whole.substr(0, whole.rfind('\n', whole.size() - 2) + 1);
  // No later entry follows the end of the ledger, so chaining alone cannot show a change there.
  // These cases are caught by the head the service keeps, and the line reported is the last one
  // present, or 1 for an empty file.
  const Tamper tampers[] = {
      {"last entry edited", last_edited, "broken at line 3: it is not the last entry the service recorded"},
      {"last entry removed", last_removed, "broken at line 2: it is not the last entry the service recorded"},
      {"every entry removed", "", "broken at line 1: the ledger is empty, but the service recorded entries"},
  };
  for (const Tamper& t : tampers) {
    WriteFile(ledger, t.text);
    RunResult tampered = Admin({"exports", "--check"});
    EXPECT_EQ(tampered.status.code, 1) << t.name;
    EXPECT_THAT(tampered.err, HasSubstr(t.sentence)) << t.name;
  }
  // Puts the real ledger back, so that the next check meets one edit in the middle and nothing
  // else.
  WriteFile(ledger, whole);

  // The failed export becomes a finished one, on the disk.
  std::string text = ReadFile(ledger);
  size_t at = text.find("\"result\":\"failed\"");
  ASSERT_NE(at, std::string::npos) << text;
  // 17 is the length of the text found, quotes and colon included. The edited entry is the second
  // of three.
  text.replace(at, 17, "\"result\":\"finished\"");
  WriteFile(ledger, text);
  RunResult broken = Admin({"exports", "--check"});
  EXPECT_EQ(broken.status.code, 1);
  EXPECT_THAT(broken.err, HasSubstr("broken at line 3: it does not follow line 2"));
}

}  // namespace
}  // namespace quork::e2e
