// The common parts of the generated backend client: the configuration each service type holds, the
// result of an operation, and the request layer every operation sends through.
//
// An operation returns an ApiResult: the decoded result record (filled only for a 2xx answer), the
// APIResponse (status, status text, headers; `received` false when the call failed in transport) and an
// error, set only when the request could not be built or sent after all attempts, or when a 2xx body
// could not be decoded. A status outside 200-299 is not an error here: callers inspect the response.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/backoff.h"
#include "backend/codec.h"
#include "backend/default_client.h"
#include "backend/records.h"
#include "backend/transport.h"
#include "frame/error.h"

namespace quork::backend {

// Header name -> value, as given by the caller (for example the session's "Authorization").
using HeaderMap = std::map<std::string, std::string>;

struct Configuration {
  // The API base URL; operation paths (each beginning with "/") are appended to it as text.
  std::string base_path;
  // Recorded from the service settings (whole seconds); requests are bounded by the transport instead.
  int timeout_seconds = 0;
  // Recorded from the service settings; requests always send "Tavernix Http Client".
  std::string user_agent;
  // Applied after the defaults to the retry of every request (tests inject a sleeper here).
  std::vector<BackoffOption> retry_options;
  // Where requests take their transport and scope: the service hands in its environment's, so that
  // the outbound proxy applies. nullptr (tests): each request takes a direct transport and a scope of
  // its own.
  DefaultClient* default_client = nullptr;
};

struct APIResponse {
  bool received = false;  // false: the call failed in transport, the fields below are empty
  int status_code = 0;
  std::string status;  // "404 Not Found"
  Headers headers;
};

template <typename T>
struct ApiResult {
  T result{};
  APIResponse response;
  std::optional<Error> error;

  bool ok() const { return !error.has_value(); }
};

// The request layer. Thread-safe; holds no per-request state.
class RequestSender {
 public:
  explicit RequestSender(const Configuration& config) : config_(config) {}

  enum class BodyKind { kNone, kJson, kForm };
  struct Call {
    std::string method;  // "GET" or "POST"
    std::string path;    // already holding escaped path values
    BodyKind kind = BodyKind::kNone;
    Secret body;         // JSON text or form text (it may carry a password: wiped when the call goes)
  };
  struct Raw {
    APIResponse response;
    std::string body;
  };

  // Builds the request (base path + path, the caller's headers in canonical form plus Content-Type,
  // Accept and User-Agent), takes the transport and scope of the DefaultClient once, and sends it with
  // Backoff's default retry, logging "Attempt: {} Failed to make call: {}" for each failed attempt
  // and the debug lines of the request and the response.
  Result<Raw> Send(const HeaderMap& headers, const Call& call) const;

  // Receives a body as it arrives, and can start over: Restart drops what a failed attempt delivered
  // before the next attempt sends again. An error of the target's own (OnHead, OnData) ends the call
  // at once with that error, without another attempt: the answer itself was refused.
  class StreamTarget : public BodySink {
   public:
    virtual void Restart() = 0;
  };
  // Send with the body handed to `target` as it arrives; Raw::body stays empty.
  Result<Raw> Send(const HeaderMap& headers, const Call& call, StreamTarget& target) const;

 private:
  Result<Raw> SendTo(const HeaderMap& headers, const Call& call, StreamTarget* target) const;

  const Configuration& config_;
};

// `value` percent-encoded as one path segment: "/", "?", "%", "#", ";", "," and everything outside
// A-Z a-z 0-9 - _ . ~ $ & + : = @ are escaped; a segment of dots only has its dots escaped.
std::string PathEscape(std::string_view value);
// Form encoding: keys in ascending order, "key=value" joined by "&", empty values kept.
Secret EncodeForm(std::vector<std::pair<std::string_view, std::string_view>> fields);
// Query escaping of one form key or value (space as "+").
std::string QueryEscape(std::string_view text);

namespace client_internal {

// Sends and decodes: a 2xx body is decoded into T (an empty body gives the empty record); T = Empty
// skips decoding.
template <Record T>
ApiResult<T> Finish(Result<RequestSender::Raw> raw) {
  ApiResult<T> out;
  if (!raw) {
    out.error = raw.error();
    return out;
  }
  out.response = std::move(raw->response);
  if constexpr (!std::is_same_v<T, Empty>) {
    const int code = out.response.status_code;
    if (code >= 200 && code <= 299 && raw->body.find_first_not_of(" \t\r\n") != std::string::npos) {
      Result<T> decoded = Decode<T>(raw->body);
      if (decoded) {
        out.result = std::move(*decoded);
      } else {
        out.error = decoded.error();
      }
    }
  }
  return out;
}

template <Record T, Record Req>
ApiResult<T> PostJson(const Configuration& config, const HeaderMap& headers, std::string path,
                      const Req& request) {
  RequestSender sender(config);
  return Finish<T>(sender.Send(headers, RequestSender::Call{"POST", std::move(path),
                                                            RequestSender::BodyKind::kJson, Encode(request)}));
}

template <Record T>
ApiResult<T> Get(const Configuration& config, const HeaderMap& headers, std::string path) {
  RequestSender sender(config);
  return Finish<T>(sender.Send(headers, RequestSender::Call{"GET", std::move(path), RequestSender::BodyKind::kNone, {}}));
}

}  // namespace client_internal
}  // namespace quork::backend
