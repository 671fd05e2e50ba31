// quork-admin as people and scripts meet it, end to end against the real
// service and simulator: JSON exactly as the service answers when standard
// output is no terminal, tables on a terminal (a pseudo-terminal here), the
// audit log read page by page, bulk invitations from a CSV file, and the
// completion scripts loaded into bash and zsh.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/ui_client.h"
#include "support/process.h"
#include "support/sim_harness.h"
#include "support/temp_dir.h"
#include "support/files.h"
#include "support/ui_session.h"

extern char** environ;

namespace quork::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using nlohmann::json;
using testing::RunResult;
using testing::SimAndService;

// Runs `program` with its standard output and error on a pseudo-terminal;
// returns what it wrote there (line ends as LF) and how it ended.
RunResult RunOnTerminal(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env) {
  RunResult result;
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) return result;
  const std::string terminal = ::ptsname(master);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> argv{const_cast<char*>(program.c_str())};
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    const int slave = ::open(terminal.c_str(), O_RDWR);
    const int nothing = ::open("/dev/null", O_RDONLY);
    if (slave < 0 || nothing < 0) ::_exit(126);
    ::dup2(nothing, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n > 0) {
      result.out.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;  // EIO once the program has ended and closed the terminal
    }
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.status.exited = WIFEXITED(status);
  result.status.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::erase(result.out, '\r');
  return result;
}

class AdminCliE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok()) << env_.error();
    org_ = env_.sim().Organisation({{"team_name", "Crew"},
                                    {"members", {{{"firstname", "Mia"}, {"lastname", "Member"}},
                                                 {{"firstname", "Max"}, {"lastname", "Mustermann"}}}}});
    ASSERT_TRUE(org_.is_object());
    team_ = org_["team_id"];
    RunResult login = Admin({"login", org_["username"], "--password-stdin"}, org_["password"].get<std::string>());
    ASSERT_EQ(login.status.code, 0) << login.err;
  }

  std::map<std::string, std::string> AdminEnv() const {
    auto env = env_.AdminEnv();
    env["TZ"] = "UTC";
    return env;
  }
  RunResult Admin(std::vector<std::string> args, std::string input = "") {
    testing::ProcessOptions po;
    po.args = std::move(args);
    po.env = AdminEnv();
    po.input = std::move(input);
    return testing::RunToEnd(testing::BuildProgram("quork-admin"), po);
  }
  RunResult AdminOnTerminal(const std::vector<std::string>& args) {
    return RunOnTerminal(testing::BuildProgram("quork-admin").string(), args, AdminEnv());
  }
  // The service's answer to a request of the UI itself, as it came.
  std::string Direct(std::string_view method, std::string_view path, const json& body) {
    testing::UiSession ui;
    EXPECT_TRUE(ui.Connect(env_));
    uiclient::Answer answer = ui.Do(method, path, body.is_null() ? "" : body.dump());
    EXPECT_TRUE(answer.ok());
    return answer.body;
  }

  SimAndService env_{{}};
  json org_;
  std::string team_;
};

TEST_F(AdminCliE2ETest, JsonForScriptsTablesForPeople) {
  // Not a terminal: the service's bytes, whether asked for or not.
  const std::string members = Direct("POST", "/team/getTeamMembers", {{"teamID", team_}, {"status", json::array()}});
  for (const auto& args : std::vector<std::vector<std::string>>{{"members", team_},
                                                                {"--json", "members", team_},
                                                                {"members", team_, "--format", "json"}}) {
    RunResult run = Admin(args);
    ASSERT_EQ(run.status.code, 0) << run.err;
    EXPECT_EQ(run.out, members + "\n") << args[0];
  }
  const std::string teams = Direct("GET", "/team/myTeams", nullptr);
  RunResult run = AdminOnTerminal({"--json", "teams"});
  ASSERT_EQ(run.status.code, 0) << run.out;
  EXPECT_EQ(run.out, teams + "\n");

  // A terminal: tables and labelled lines.
  run = AdminOnTerminal({"members", team_});
  ASSERT_EQ(run.status.code, 0) << run.out;
  EXPECT_THAT(run.out, StartsWith("NAME "));
  EXPECT_THAT(run.out, HasSubstr("Mia Member"));
  EXPECT_THAT(run.out, HasSubstr("mia.member@"));
  EXPECT_EQ(run.out.find('{'), std::string::npos) << run.out;
  run = AdminOnTerminal({"seats", team_});
  ASSERT_EQ(run.status.code, 0) << run.out;
  EXPECT_THAT(run.out, StartsWith("Team:         " + team_ + "\nTotal seats:  "));
  run = AdminOnTerminal({"--pretty", "teams"});
  EXPECT_EQ(json::parse(run.out), json::parse(teams));
  EXPECT_THAT(run.out, HasSubstr("\n  \"teams\": ["));
  // Errors stay one sentence, with nothing for people on standard output.
  run = AdminOnTerminal({"seats", "tid:"});
  EXPECT_EQ(run.status.code, 40);
  EXPECT_EQ(run.out, "quork-admin: GET /team/licenseInfo?team=tid:: the service refused the request (400 bad request)\n");

  // Spreadsheets and log tools, terminal or not: one line per member.
  const auto all = json::parse(members)["members"];
  ASSERT_EQ(all.size(), 3u);
  run = Admin({"members", team_, "--format", "csv"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith("first_name,last_name,email,role,status,archived_at,user_id,key_restore_requested\n"));
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 4) << run.out;
  EXPECT_THAT(run.out, HasSubstr("\nMia,Member,mia.member@"));
  run = AdminOnTerminal({"members", team_, "--format", "jsonl"});
  ASSERT_EQ(run.status.code, 0) << run.out;
  std::istringstream lines(run.out);
  std::string line;
  for (const json& member : all) {
    ASSERT_TRUE(std::getline(lines, line)) << run.out;
    EXPECT_EQ(json::parse(line), member);
  }
  EXPECT_FALSE(std::getline(lines, line)) << run.out;
  EXPECT_EQ(Admin({"members", team_, "--format", "xml"}).status.code, 2);

  // Scripting without a jq program: --jq over the list of members, strings
  // bare; --json FIELDS picks members by name and lists the valid ones.
  std::string emails;
  json picked = json::array();
  for (const json& member : all) {
    emails += member["email"].get<std::string>() + "\n";
    picked.push_back({{"email", member["email"]}, {"role", member["role"]}});
  }
  run = Admin({"members", team_, "--jq", ".[].email"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(run.out, emails);
  run = AdminOnTerminal({"members", team_, "--json", "email,role"});
  ASSERT_EQ(run.status.code, 0) << run.out;
  EXPECT_EQ(json::parse(run.out), picked);
  run = Admin({"members", team_, "--json", "email,rol"});
  EXPECT_EQ(run.status.code, 2);
  EXPECT_EQ(run.err, "quork-admin: members: unknown field \"rol\" for --json; valid fields: userID, teamID, role, "
                     "status, firstname, lastname, email, property, user, archivedAt, hasPendingKeyRestoreRequest\n");
  // A table into a pipe, for less or grep.
  run = Admin({"teams", "--format", "table"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_THAT(run.out, StartsWith("NAME "));
}

// Every failure a person meets ends in one sentence that names the cause and
// what to do, with an exit code scripts can tell apart. The steps run in
// order: logged in, logged out, after a restart of the service, without one.
TEST_F(AdminCliE2ETest, ErrorsNameTheirCauseAndTheWayOut) {
  testing::TempDir dir;
  std::ofstream(dir.path() / "a-file") << "x";
  const std::string member = org_["members"][0]["user_id"];
  const std::string user = org_["username"];
  struct Step {
    std::vector<std::string> args;
    std::string input;
    std::string sentence;  // the first line on standard error
    int code;
  };
  const std::string wrong = "wrong\n";
  const Step steps[] = {
      {{"login", user, "--password-stdin"}, wrong, "quork-admin: POST /login: wrong user name or password (401)\n", 41},
      {{"members", team_ + "x"}, "",
       "quork-admin: POST /team/getTeamMembers: team " + team_ + "x not found (404): \"quork-admin teams\" lists the "
       "ids of your teams\n", 4},
      {{"members", team_, "actve"}, "",
       "quork-admin: members: unknown status \"actve\": a member's status is active, invited or archived\n", 2},
      {{"invite", team_, "jo@example.com", "Jo", "Doe", "--role", "admin"}, "",
       "quork-admin: unknown role \"admin\": an invitation's role is team:member or team:guest\n", 2},
      {{"audit", team_, "--from", "2026-12-1"}, "",
       "quork-admin: --from: \"2026-12-1\" is no time: give a date (2024-03-01, local midnight), RFC 3339 "
       "(2024-03-01T09:30:00Z or 2024-03-01T09:30:00+01:00) or nanoseconds since 1970\n", 2},
      {{"export", "--userID", member, "--teamID", team_, "--path", dir.str(), "--passphrase-stdin"}, wrong,
       "quork-admin: POST /archive/export: wrong key backup passphrase: give the passphrase chosen at key-backup, "
       "not the login password (401)\n", 41},
      {{"export", "--userID", member, "--teamID", team_, "--path", (dir.path() / "a-file").string(),
        "--passphrase-stdin"}, wrong,
       "quork-admin: --path " + (dir.path() / "a-file").string() + " is not a folder (it is a file)\n", 2},
      {{"logout"}, "", "logged out " + user + "\n", 0},
      {{"logout"}, "", "nobody was logged in\n", 0},
      {{"status"}, "", "quork-admin: not logged in\n", 3},
      {{"members", team_}, "",
       "quork-admin: POST /team/getTeamMembers: not logged in (401): log in with \"quork-admin login USER\". Likely "
       "causes, in order: nobody has logged in since the service started (a restart ends the session); the session "
       "was logged out or expired; the service refused this request's signature (run the command again)\n", 41},
      {{"exports"}, "",
       "quork-admin: GET /archive/ledger: not logged in (401): log in with \"quork-admin login USER\". Likely "
       "causes, in order: nobody has logged in since the service started (a restart ends the session); the session "
       "was logged out or expired; the service refused this request's signature (run the command again)\n", 41},
      {{"exports", "--format", "xml"}, "",
       "quork-admin: exports --format takes table, json, csv or jsonl, not \"xml\"\n", 2},
      {{"exports", "--check", "--member", member}, "",
       "quork-admin: exports --check checks the whole ledger and answers with a sentence: it takes no --member, "
       "--format, --jq or --json FIELDS\n", 2},
  };
  for (const Step& step : steps) {
    RunResult run = Admin(step.args, step.input);
    EXPECT_EQ(run.status.code, step.code) << step.args[0] << ": " << run.err;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n') + 1), step.sentence) << step.args[0];
  }
  // For people "status" answers on standard output.
  RunResult status = AdminOnTerminal({"status"});
  EXPECT_EQ(status.status.code, 3);
  EXPECT_EQ(status.out, "not logged in\n");
  // A restart ends the session: quork-admin registers again by itself, and
  // the request is then refused as not logged in.
  RunResult login = Admin({"login", user, "--password-stdin"}, org_["password"].get<std::string>());
  ASSERT_EQ(login.status.code, 0) << login.err;
  ASSERT_TRUE(env_.StopService());
  ASSERT_TRUE(env_.StartService());
  EXPECT_EQ(Admin({"status"}).status.code, 3);
  const std::string port = std::to_string(env_.service_port());
  ASSERT_TRUE(env_.StopService());
  RunResult down = Admin({"teams"});
  EXPECT_EQ(down.status.code, 1);
  EXPECT_EQ(down.err, "quork-admin: GET /team/myTeams: no service answers on 127.0.0.1:" + port +
                          " (connection refused); start one (\"make run\" for the demo, or \"quork-steward -port " + port +
                          "\"), or give the port of the one running with --port\n");
}

// Two services of one user on two data folders: each publishes its key under
// an entry of its own (the default data folder's being the one the UI
// reads), so neither breaks the other, also after the second has stopped.
TEST_F(AdminCliE2ETest, ServicesOnTwoDataFoldersKeepTheirOwnKeys) {
  const auto entry = env_.credentials_dir() / "Quork%20background%20service%2FQuork";
  auto read = [](const std::filesystem::path& file) { return quork::testing::ReadFile(file); };
  const std::string first_key = read(entry);
  ASSERT_EQ(first_key.size(), 64u);
  const int port = testing::FreeLoopbackPort();
  testing::ProcessOptions po;
  po.args = {"-port", std::to_string(port), "-datafolder", "Second", "-apiURL",
             "http://127.0.0.1:" + std::to_string(env_.sim_port())};
  po.env = env_.ServiceEnv();
  {
    testing::Process second(testing::BuildProgram("quork-steward"), po);
    ASSERT_TRUE(second.started());
    ASSERT_TRUE(testing::WaitForPort(port)) << second.Stderr();
    EXPECT_EQ(read(entry), first_key);
    EXPECT_EQ(read(env_.credentials_dir() / "Quork%20background%20service%2FQuork%2FSecond").size(), 64u);
    RunResult other = Admin({"--port", std::to_string(port), "--datafolder", "Second", "status"});
    EXPECT_EQ(other.status.code, 3) << other.err;  // its own service: nobody logged in there
    second.Signal(SIGTERM);
    ASSERT_TRUE(second.WaitForExit());
  }
  RunResult first = Admin({"teams"});
  EXPECT_EQ(first.status.code, 0) << first.err;
}

TEST_F(AdminCliE2ETest, AuditReadsTheWholeSpanPageByPage) {
  // Five events from the past in the stream after the organisation's own,
  // newest first, so that reading them page by page moves the upper bound.
  json past = json::array();
  for (int day = 5; day >= 1; --day) {
    past.push_back({{"result",
                     {{"subject", team_},
                      {"version", "1"},
                      {"kind", "event.teams.TeamAdminChangedNameEvent"},
                      {"created", std::to_string(1577836800LL + day * 86400LL) + "000000000"},  // 2020-01-0N
                      {"payload", {{{"key", "USER_NEW_FIRSTNAME"}, {"value", "Day" + std::to_string(day)}}}}}}});
  }
  ASSERT_TRUE(env_.sim().AppendAudit(team_, past));
  const std::string whole_past =
      Direct("POST", "/team/auditTeam", {{"team", team_}, {"not_after_rfc3339", "2021-01-01T00:00:00Z"}});
  const std::string everything = Direct("POST", "/team/auditTeam", {{"team", team_}});
  ASSERT_EQ(json::parse(whole_past).size(), 5u);

  const json all = json::parse(everything);
  // The organisation's own events (creation, invitations, joins), oldest first.
  json today = json::array();
  for (size_t i = 0; i + 5 < all.size(); ++i) today.push_back(all[i]);
  ASSERT_GE(today.size(), 3u);

  // Each request after the first starts at the last event's instant, so a
  // page repeats one event, which is dropped.
  struct Case {
    std::vector<std::string> args;
    json expected;
    size_t requests;
  };
  const Case cases[] = {
      // Oldest first: the lower bound moves up, one new event per page of two,
      // and the last answer brings nothing new.
      {{"--from", "2024-01-01T00:00:00Z", "--page-size", "2"}, today, today.size()},
      // Newest first: the upper bound moves down, one new event per page of two.
      {{"--to", "2021-01-01T00:00:00Z", "--page-size", "2"}, json::parse(whole_past), 5},
      // Below the page size: one answer is the whole span.
      {{"--to", "2021-01-01T00:00:00Z", "--page-size", "6"}, json::parse(whole_past), 1},
      // No page size: the first answer, then one request that brings nothing new.
      {{}, all, 2},
      // The newest two of the whole span, in the backend's order; a date is
      // local midnight (TZ=UTC here).
      {{"--to", "2021-01-01", "--latest", "2"}, {json::parse(whole_past)[0], json::parse(whole_past)[1]}, 2},
  };
  for (const Case& c : cases) {
    env_.sim().ClearRequests();
    std::vector<std::string> args{"audit", team_};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult run = Admin(args);
    ASSERT_EQ(run.status.code, 0) << run.err;
    EXPECT_EQ(json::parse(run.out), c.expected) << ::testing::PrintToString(c.args);
    EXPECT_EQ(env_.sim().Requests("/teamadmin/auditTeam").size(), c.requests) << ::testing::PrintToString(c.args);
  }
  // An answer that is the whole span is printed as it came.
  EXPECT_EQ(Admin({"audit", team_}).out, everything + "\n");

  RunResult run = Admin({"audit", team_, "--to", "2021-01-01T00:00:00Z", "--page-size", "2", "--format", "csv"});
  ASSERT_EQ(run.status.code, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("\n2020-01-06T00:00:00Z,1578268800000000000,event.teams.TeamAdminChangedNameEvent,"));
  EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 6);
  EXPECT_EQ(Admin({"audit", team_, "--limit", "2", "--page-size", "2"}).status.code, 2);
}

TEST_F(AdminCliE2ETest, BulkInvitationsGoOnPastFailures) {
  testing::TempDir dir;
  const auto file = dir.path() / "people.csv";
  std::ofstream(file) << "E-mail;First name;Last name;Role\r\n"
                         "jane@example.com;Jane;Roe;\r\n"
                         "not an address;Bad;Row;\r\n"
                         "\"Kim Kurz <KIM@example.com>\";Kim;Kurz;team:guest\r\n"
                         "lee@example.com;;Lee;\r\n";
  RunResult run = Admin({"invite", team_, "--csv", file.string(), "--locale", "de_DE"});
  EXPECT_EQ(run.status.code, 2) << run.err;  // the first failure's: a row refused here
  EXPECT_THAT(run.err, HasSubstr("quork-admin: row 3: \"not an address\" is no e-mail address\n"));
  EXPECT_THAT(run.err, HasSubstr("quork-admin: row 5: no first name"));
  json summary = json::parse(run.out);
  ASSERT_EQ(summary.size(), 4u) << run.out;
  EXPECT_EQ(summary[0]["row"], 2);
  EXPECT_EQ(summary[0]["ok"], true);
  EXPECT_EQ(summary[0]["member"]["email"], "jane@example.com");
  EXPECT_EQ(summary[1]["ok"], false);
  EXPECT_FALSE(summary[1].contains("status")) << "nothing was sent";
  EXPECT_EQ(summary[2]["member"]["role"], "team:guest");
  EXPECT_EQ(summary[3]["ok"], false);
  std::vector<json> sent;
  for (const json& r : env_.sim().Requests("/teams/inviteMember")) sent.push_back(json::parse(r.value("body", "")));
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["email"], "kim@example.com");
  EXPECT_EQ(sent[1]["locale"], "de_DE");

  // Run again after fixing the rows, saved by a spreadsheet in its legacy
  // code page (Windows-1252): the rows invited before are already invited,
  // not failed, and the names arrive as the spreadsheet showed them.
  std::ofstream(file, std::ios::binary) << "E-mail;First name;Last name;Role\r\n"
                                           "jane@example.com;Jane;Roe;\r\n"
                                           "jos\xE9@example.com;Jos\xE9;M\xFCller \x80;\r\n"
                                           "\"Kim Kurz <KIM@example.com>\";Kim;Kurz;team:guest\r\n";
  run = Admin({"invite", team_, "--csv", file.string()});
  EXPECT_EQ(run.status.code, 0) << run.err;
  EXPECT_EQ(run.err, "quork-admin: warning: " + file.string() +
                         " is no UTF-8; read it as Windows-1252 (the code page spreadsheets save CSV in); save it as "
                         "CSV UTF-8 to be sure of the names\n");
  summary = json::parse(run.out);
  ASSERT_EQ(summary.size(), 3u) << run.out;
  EXPECT_EQ(summary[0]["result"], "already invited");
  EXPECT_EQ(summary[1]["member"]["firstname"], "Jos\u00e9");
  EXPECT_EQ(summary[1]["member"]["lastname"], "M\u00fcller \u20ac");
  EXPECT_EQ(summary[2]["result"], "already invited");

  // For people: one line per row and a count.
  std::ofstream(file) << "ann@example.com,Ann,Lee\n";
  run = AdminOnTerminal({"invite", team_, "--csv", file.string()});
  EXPECT_EQ(run.status.code, 0) << run.out;
  EXPECT_THAT(run.out, StartsWith("ROW  E-MAIL           RESULT\n1    ann@example.com  invited uid:"));
  EXPECT_THAT(run.out, HasSubstr("\n1 of 1 invited, 0 already invited, 0 failed\n"));
  EXPECT_EQ(Admin({"invite", team_, "--csv", (dir.path() / "missing.csv").string()}).status.code, 2);
}

TEST_F(AdminCliE2ETest, CompletionScriptsLoad) {
  testing::TempDir dir;
  RunResult bash_script = Admin({"completion", "bash"});
  ASSERT_EQ(bash_script.status.code, 0) << bash_script.err;
  std::ofstream(dir.path() / "quork-admin.bash") << bash_script.out;
  // What bash offers for the words typed so far (the last one being completed).
  auto complete = [&](const std::string& words) {
    testing::ProcessOptions po;
    po.args = {"--norc", "--noprofile", "-c",
               "source \"$1\" || exit 3; complete -p quork-admin >/dev/null || exit 4; "
               "read -ra COMP_WORDS <<<\"$2\"; [[ \"$2\" == *' ' ]] && COMP_WORDS+=(''); "
               "COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _quork_admin; echo \"${COMPREPLY[*]}\"",
               "bash", (dir.path() / "quork-admin.bash").string(), words};
    RunResult r = testing::RunToEnd("/bin/bash", po);
    EXPECT_EQ(r.status.code, 0) << words << ": " << r.err;
    return r.out;
  };
  EXPECT_EQ(complete("quork-admin mem"), "members\n");
  EXPECT_EQ(complete("quork-admin --port 5000 aud"), "audit\n");
  EXPECT_EQ(complete("quork-admin members tid:x --format "), "table json csv jsonl\n");
  EXPECT_EQ(complete("quork-admin members tid:x --f"), "--format\n");
  EXPECT_EQ(complete("quork-admin team "), "get rename with-members create repair\n");
  EXPECT_EQ(complete("quork-admin invite tid:x a@b A B --role "), "team:member team:guest\n");
  EXPECT_EQ(complete("quork-admin completion "), "bash zsh fish powershell\n");
  // The commands of exports and their options.
  EXPECT_EQ(complete("quork-admin exports --f"), "--format\n");
  EXPECT_EQ(complete("quork-admin exports --member "), "\n");  // a user id: nothing to offer
  EXPECT_EQ(complete("quork-admin verify --a"), "--allow-unsigned\n");
  EXPECT_EQ(complete("quork-admin verify --signer "), "\n");
  EXPECT_EQ(complete("quork-admin console --no"), "--no-open\n");

  RunResult zsh_script = Admin({"completion", "zsh"});
  ASSERT_EQ(zsh_script.status.code, 0) << zsh_script.err;
  EXPECT_THAT(zsh_script.out, StartsWith("#compdef quork-admin\n"));
  std::ofstream(dir.path() / "_quork-admin") << zsh_script.out;
  testing::ProcessOptions po;
  po.args = {"-n", (dir.path() / "_quork-admin").string()};
  RunResult zsh = testing::RunToEnd("/usr/bin/zsh", po);
  EXPECT_EQ(zsh.status.code, 0) << zsh.err;

  // fish loads its script and offers what bash offers.
  RunResult fish_script = Admin({"completion", "fish"});
  ASSERT_EQ(fish_script.status.code, 0) << fish_script.err;
  std::ofstream(dir.path() / "quork-admin.fish") << fish_script.out;
  po.args = {"--no-config", "-c",
             "source $argv[1]; or exit 3; for line in $argv[2..]; complete -C $line | string split -f1 \\t | "
             "string join ' '; end",
             (dir.path() / "quork-admin.fish").string(), "quork-admin mem", "quork-admin --port 5000 aud",
             "quork-admin members tid:x --format ", "quork-admin team ", "quork-admin invite tid:x a@b A B --role ",
             "quork-admin verify --ch", "quork-admin exports --format "};
  RunResult fish = testing::RunToEnd("/usr/bin/fish", po);
  EXPECT_EQ(fish.status.code, 0) << fish.err;
  EXPECT_EQ(fish.out, "members\naudit\ncsv json jsonl table\ncreate get rename repair with-members\n"
                      "team:guest team:member\n--chain\ncsv json jsonl table\n")
      << fish.err;
}

}  // namespace
}  // namespace quork::e2e
