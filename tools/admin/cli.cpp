#include "admin/cli.h"

#include <ostream>

#include "admin/client_state.h"
#include "platform/credential_store.h"

namespace quork::admin {
namespace {

std::string StatusSentence(int status) {
  switch (status) {
    case 400: return "bad request";
    case 401: return "not logged in, or the request was refused (signature, date or registration)";
    case 403: return "forbidden";
    case 404: return "not found";
    case 504: return "the backend is unreachable";
    default: break;
  }
  if (status >= 500 && status < 600) return "the service failed";
  return "unexpected answer";
}

std::string ConnectFailure(const Error& err) {
  if (err.RootIs(platform::ErrSecretNotFound())) {
    return err.text() + "; is the service running? It publishes its key at every start";
  }
  return err.text();
}

// The service's error record in words: ": error 1004: <message>" for a coded
// record ({"Code", "Subcode", "Message", "Details"}), ": <text>" for an
// {"error": <text>} answer, nothing for any other body.
std::string RecordClause(const nlohmann::json& body) {
  if (!body.is_object()) return "";
  if (auto code = body.find("Code"); code != body.end() && code->is_number_integer()) {
    std::string clause = fmt::format(": error {}", code->get<long long>());
    if (auto sub = body.find("Subcode"); sub != body.end() && sub->is_number_integer() && sub->get<long long>() != 0) {
      clause += fmt::format("/{}", sub->get<long long>());
    }
    if (auto message = body.find("Message"); message != body.end() && message->is_string() &&
                                             !message->get_ref<const std::string&>().empty()) {
      clause += ": " + message->get<std::string>();
    }
    return clause;
  }
  if (auto error = body.find("error"); error != body.end() && error->is_string()) {
    return ": " + error->get<std::string>();
  }
  return "";
}

}  // namespace

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int ExitCodeForStatus(int status) {
  if (status >= 200 && status < 300) return kExitOk;
  switch (status) {
    case 400: return kExitBadRequest;
    case 401: return kExitNotLoggedIn;
    case 504: return kExitUnreachable;
    default: break;
  }
  if (status >= 400 && status < 500) return kExitClientError;
  return kExitServerError;
}

OutputFormat DefaultFormat(const GlobalOptions& options) {
  if (options.json || options.pretty || !options.terminal) return OutputFormat::kJson;
  return OutputFormat::kPeople;
}

CommandContext::CommandContext(GlobalOptions options, std::vector<std::string> args, std::ostream& out,
                               std::ostream& err)
    : options_(options), args_(std::move(args)), out_(out), err_(err), format_(DefaultFormat(options)) {}

void CommandContext::PrintJson(std::string_view json_text) {
  if (options_.pretty) {
    nlohmann::ordered_json doc = nlohmann::ordered_json::parse(json_text, nullptr, /*allow_exceptions=*/false);
    if (!doc.is_discarded()) {
      out_ << doc.dump(2) << '\n';
      return;
    }
  }
  out_ << json_text << '\n';
}

int CommandContext::Fail(int code, std::string_view sentence) {
  err_ << "quork-admin: " << sentence << '\n';
  return code;
}

Status CommandContext::RegisterAndSave(uiclient::UiClient& client) {
  if (auto ok = client.Register(); !ok) return ok;
  auto dir = client.CredentialsDirectory();
  if (!dir) return std::unexpected(dir.error());
  // Not being able to save only costs a registration next time.
  if (auto saved = SaveRegistration(*dir, {*client.service_key(), *client.ui_key()}); !saved) {
    err_ << "quork-admin: warning: " << saved.error().text() << '\n';
  }
  return {};
}

Result<uiclient::UiClient> CommandContext::Connect(bool& reused) {
  reused = false;
  uiclient::Options opts;
  opts.port = options_.port;
  opts.plain = options_.plain;
  opts.timeout = timeout_;
  uiclient::UiClient client(opts);
  if (options_.plain) return client;
  if (auto ok = client.LoadServiceKey(); !ok) return std::unexpected(ok.error());
  auto dir = client.CredentialsDirectory();
  if (!dir) return std::unexpected(dir.error());
  if (auto saved = LoadRegistration(*dir); saved && saved->service_key == *client.service_key()) {
    client.UseKeys(saved->service_key, saved->ui_key);
    reused = true;
    return client;
  }
  if (auto ok = RegisterAndSave(client); !ok) return std::unexpected(ok.error());
  return client;
}

Status CommandContext::RegisterNow() {
  if (options_.plain) return Errorf("a service started with -encrypt=false takes no registration");
  uiclient::Options opts;
  opts.port = options_.port;
  uiclient::UiClient client(opts);
  if (auto ok = client.LoadServiceKey(); !ok) return ok;
  return RegisterAndSave(client);
}

std::expected<uiclient::Answer, int> CommandContext::Send(std::string_view method, std::string_view path,
                                                         std::string_view body) {
  if (!client_) {
    bool reused = false;
    auto client = Connect(reused);
    if (!client) return std::unexpected(Fail(kExitFailure, ConnectFailure(client.error())));
    client_.emplace(std::move(*client));
    reused_ = reused;
  }
  auto answer = client_->Do(method, path, body);
  if (reused_) {
    // Another UI registered after our saved registration: the service opened
    // nothing of ours (400 before any handler) or sealed its answer for the
    // other key. Register again; resend when nothing was carried out or the
    // request only reads.
    const bool refused = answer && answer->status == 400 && answer->body.empty() && !body.empty();
    const bool unopened = !answer && answer.error().RootIs(uiclient::ErrAnswerNotOpened());
    if (refused || unopened) {
      if (auto ok = RegisterAndSave(*client_); !ok) return std::unexpected(Fail(kExitFailure, ok.error().text()));
      reused_ = false;
      if (refused || method == "GET") {
        answer = client_->Do(method, path, body);
      } else {
        return std::unexpected(
            Fail(kExitFailure, fmt::format("{} {}: the request was carried out, but its answer was sealed for "
                                           "another UI that registered since; quork-admin has registered again",
                                           method, path)));
      }
    } else if (answer && (answer->ok() || !answer->body.empty())) {
      reused_ = false;  // the saved registration is still ours
    }
  }
  if (!answer) return std::unexpected(Fail(kExitFailure, fmt::format("{} {}: {}", method, path, answer.error().text())));
  return std::move(*answer);
}

std::string CommandContext::FailureSentence(std::string_view method, std::string_view path,
                                            const uiclient::Answer& answer) {
  std::string sentence = fmt::format("{} {}: the service answered {} ({})", method, path, answer.status,
                                     StatusSentence(answer.status));
  if (answer.body.empty()) return sentence;
  nlohmann::json record = nlohmann::json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  if (record.is_discarded()) return sentence + ": " + answer.body;
  return sentence + RecordClause(record);
}

void CommandContext::PrintText(std::string_view text) { out_ << text; }

int CommandContext::Report(std::string_view method, std::string_view path, const uiclient::Answer& answer,
                           View view) {
  nlohmann::ordered_json doc;
  if (!answer.body.empty()) doc = nlohmann::ordered_json::parse(answer.body, nullptr, /*allow_exceptions=*/false);
  const bool is_json = !answer.body.empty() && !doc.is_discarded();
  if (answer.ok()) {
    if (answer.body.empty()) return kExitOk;
    if (!is_json) {
      out_ << answer.body << '\n';
    } else if (format_ == OutputFormat::kJson) {
      PrintJson(answer.body);
    } else {
      PrintText((view != nullptr ? view : RecordView)(doc, format_));
    }
    return kExitOk;
  }
  // Scripts read the service's error record on standard output; people have
  // it in the sentence.
  if (is_json && format_ == OutputFormat::kJson) PrintJson(answer.body);
  return Fail(ExitCodeForStatus(answer.status), FailureSentence(method, path, answer));
}

int CommandContext::Call(std::string_view method, std::string_view path, std::string_view body, View view) {
  auto answer = Send(method, path, body);
  if (!answer) return answer.error();
  return Report(method, path, *answer, view);
}

}  // namespace quork::admin
