// The frame of quork-admin's subcommands: global options, the command table
// entry, exit codes, and the one way a command talks to the service
// (CommandContext::Call), which registers when needed, signs, seals, opens
// the answer, prints it (as JSON, or for people through the command's view)
// and turns its status into the exit code.
//
// Adding a command: write a handler in the source file of its area
// (<area>_commands.cpp), list it in that file's <Area>Commands(), and add the
// list to AllCommands() in commands.cpp once per area.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/output.h"
#include "admin/ui_client.h"
#include "admin/views.h"
#include "frame/secret.h"

namespace quork::admin {

// Exit codes; the first digit of the status-bearing ones is the HTTP status class.
enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,         // no answer: service not running, key missing, answer not opened, ...
  kExitUsage = 2,           // bad command line
  kExitLoggedOut = 3,       // `status`: nobody is logged in
  kExitClientError = 4,     // any other 4xx answer (403 forbidden, 404 not found, ...)
  kExitServerError = 5,     // any other 5xx answer, or an unexpected status
  kExitBadRequest = 40,     // 400
  kExitNotLoggedIn = 41,    // 401: not logged in (or the request's signature was refused)
  kExitUnreachable = 54,    // 504: the backend is unreachable
  kExitCancelled = 130,     // an export cancelled with Ctrl-C (and rolled back)
};

// `body` as JSON text, held as a secret (it may carry a password); nullopt
// when it holds text that is no UTF-8.
std::optional<Secret> DumpJson(const nlohmann::json& body);
// The sentence for that case.
inline constexpr std::string_view kNotUtf8 =
    "the input holds text that is no UTF-8 (typed or saved in another encoding?); nothing was sent";

// "a,b,,c" -> {"a", "b", "c"}.
std::vector<std::string> SplitFields(std::string_view list);

// The exit code of an answer's status.
int ExitCodeForStatus(int status);

// A query value percent-encoded: unreserved characters and ':' stay as they
// are (identifiers read "tid:..."), every other byte becomes %XX.
std::string QueryEscape(std::string_view text);

struct GlobalOptions {
  int port = 5000;
  std::string data_folder = "QuorkSteward";  // the service's -datafolder: which key to read
  bool pretty = false;
  bool plain = false;
  bool json = false;      // --json: the service's answer as it came
  bool quiet = false;     // --quiet: nothing on standard error but errors (no warnings, progress or notes)
  std::string jq;         // --jq EXPR: a jq program run over the JSON answer
  std::string fields;     // --json FIELD,FIELD: those members of each entry (members, audit)
  bool terminal = false;  // standard output is a terminal
};

// The options every command takes (for the completion scripts).
inline constexpr std::string_view kGlobalOptions[] = {"--port", "--datafolder", "--json", "--jq", "--pretty",
                                                     "--plain", "--quiet", "--help", "--version"};

// The commands whose entries --json FIELDS picks from (see set_entries), and
// the words naming them in sentences.
inline constexpr std::string_view kFieldCommands[] = {"members", "audit", "exports"};
inline constexpr std::string_view kFieldCommandsText = "members, audit and exports";

// The form an answer is printed in when the command line asks for none:
// JSON with --json or --pretty and whenever standard output is not a
// terminal (pipes and scripts), else the people's form.
OutputFormat DefaultFormat(const GlobalOptions& options);

class CommandContext {
 public:
  CommandContext(GlobalOptions options, std::vector<std::string> args, std::ostream& out, std::ostream& err);

  const GlobalOptions& options() const { return options_; }
  const std::vector<std::string>& args() const { return args_; }
  std::ostream& out() { return out_; }
  std::ostream& err() { return err_; }
  // The form answers are printed in; a command's --format changes it.
  OutputFormat format() const { return format_; }
  void set_format(OutputFormat format) { format_ = format; }

  // Sends one request (body: JSON text, empty for none), prints the answer
  // on standard output (through `view` in the people's, CSV and JSON-lines
  // forms; RecordView when none is given) and a one-sentence error on
  // standard error, and returns the exit code. The answer's body (it may
  // carry a password or key material) is scrubbed once printed.
  int Call(std::string_view method, std::string_view path, std::string_view body = {}, View view = nullptr);
  // Call with a JSON body; a body holding text that is no UTF-8 (a secret
  // read from standard input in another encoding) fails before anything is
  // sent. The body may carry a password or passphrase: its strings are
  // scrubbed, and the text sent is held as a secret.
  int CallJson(std::string_view method, std::string_view path, nlohmann::json body, View view = nullptr);

  // The two halves of Call, for commands that send several requests.
  // Send: the answer, or the exit code of a failure already reported (no
  // answer at all). The client, and its registration, is kept for the next
  // request of this command.
  std::expected<uiclient::Answer, int> Send(std::string_view method, std::string_view path,
                                            std::string_view body = {});
  // Report: prints `answer` as Call does and returns its exit code.
  int Report(std::string_view method, std::string_view path, const uiclient::Answer& answer, View view = nullptr);
  // The one sentence Report prints for an answer that is not a 2xx: what
  // went wrong in words a person can act on (from the route, the answer's
  // status and error record, and the ids in `request_body`), the status in
  // brackets, then the service's error record.
  static std::string FailureSentence(std::string_view method, std::string_view path,
                                     const uiclient::Answer& answer, std::string_view request_body = {});

  // Prints text made by a view (nothing for empty text).
  void PrintText(std::string_view text);
  // Registers a fresh UI key now (replacing any UI's registration) and saves it.
  Status RegisterNow();
  // A client ready to send, for a command's second connection: the saved
  // registration, else a fresh one (saved for the next Call).
  Result<uiclient::UiClient> Connect() {
    bool reused = false;
    return Connect(reused);
  }
  // How long a request may wait for its answer (default 300 s).
  void set_timeout(std::chrono::seconds timeout) { timeout_ = timeout; }

  // Prints `json_text` (indented with --pretty) and a line feed.
  void PrintJson(std::string_view json_text);
  // Prints JSON data for scripts: through --jq when given, else as
  // PrintJson does. Returns the exit code (a jq program's failure is reported).
  int PrintData(std::string_view json_text);

  // The entries a listing command answers, for --json FIELDS and --jq: the
  // list under `list_member` of the answer (empty: the answer is the list),
  // and the names an entry may be asked for by. Commands that do not call
  // this refuse --json FIELDS.
  void set_entries(std::string list_member, std::vector<std::string_view> field_names) {
    list_member_ = std::move(list_member);
    field_names_ = std::move(field_names);
    has_entries_ = true;
  }
  // Refuses --json FIELDS naming a field the entries do not have (listing
  // the valid ones), and any --json FIELDS without set_entries. kExitOk or
  // the usage failure already reported.
  int CheckFields(std::string_view command);
  // "quork-admin: <sentence>" on standard error; returns `code`.
  int Fail(int code, std::string_view sentence);

 private:
  // A client ready to send: the saved registration when it still matches the
  // service key, else a fresh registration. `reused` tells which.
  Result<uiclient::UiClient> Connect(bool& reused);
  // The answer for --json FIELDS and --jq: the entries (see set_entries),
  // the fields picked, through jq.
  int PrintScripted(const nlohmann::ordered_json& answer);
  Status RegisterAndSave(uiclient::UiClient& client);

  GlobalOptions options_;
  std::vector<std::string> args_;
  std::ostream& out_;
  std::ostream& err_;
  std::chrono::seconds timeout_{300};
  OutputFormat format_;
  std::optional<uiclient::UiClient> client_;  // connected by the first Send
  bool reused_ = false;                       // client_ uses a saved registration not yet confirmed
  std::string last_request_;                  // the ids the last request named (for the sentences)
  bool has_entries_ = false;                  // set_entries was called
  std::string list_member_;
  std::vector<std::string_view> field_names_;
};

// A command's options that take a value (--name VALUE) and its other words.
struct ValueOptions {
  std::vector<std::pair<std::string, std::string>> values;  // option -> value
  std::vector<std::string> rest;                             // the other arguments, in order
  std::string error;                                         // set when an option lacks its value

  const std::string* Find(std::string_view option) const {
    for (const auto& [name, value] : values) {
      if (name == option) return &value;
    }
    return nullptr;
  }
};
ValueOptions SplitOptions(const std::vector<std::string>& args, const std::vector<std::string_view>& options);

// Applies the --format of `o` (table, json, csv or jsonl) to the context;
// false after a usage failure was reported.
bool TakeFormat(CommandContext& c, const ValueOptions& o, std::string_view command);

struct Command {
  std::string name;
  std::string usage;    // the arguments, e.g. "METHOD PATH [JSON|-]"
  std::string summary;  // one line for the command list
  std::string help;     // more lines for "help COMMAND" (may be empty)
  size_t min_args = 0;
  size_t max_args = 0;
  std::function<int(CommandContext&)> run;
  // Options of this command alone (e.g. "--password-stdin"); given on the
  // command line they are passed to it among its args, in place.
  std::vector<std::string> flags = {};
};

}  // namespace quork::admin
