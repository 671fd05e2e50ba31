// Error values. Every operation that can fail returns Result<T>; no exception
// crosses a component boundary.
//
// An Error is an immutable chain: the outermost link carries the full text
// ("context phrase: inner text"), the innermost link is the root cause. Links
// are shared, so copying an Error is cheap and the shared instances
// (ErrNotFound(), ErrForbidden(), ErrUnauthorized(), the predefined coded
// records) keep their identity when they are returned or wrapped.
//
// A root cause carries its kinds (ErrorKind), fixed when it is made, so that
// the answer to a failure (server/respond.h) is chosen by kind and never by
// reading texts. A root's kinds are those it is given plus those its text
// names (KindsOfText), because a root's text is often made of texts from
// outside: libcurl's, the operating system's, the backend's error records and
// stream errors, a path or host name the user gave, the texts of several
// errors combined.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quork {

// The coded error record: code, sub-code, message and optional details.
// Its text is "Code: [%v] SubCode: [%v] Message: [%s]"; its JSON form is an
// object with exactly Code, Subcode, Message, Details in that order.
struct ServiceError {
  int code = 0;
  int subcode = 0;
  std::string message;
  nlohmann::json details;  // null when absent

  std::string Text() const;
  nlohmann::ordered_json ToJson() const;
  int ErrorCode() const { return code; }
};

// What a root cause is, as far as the answers tell failures apart. An error
// may be of several kinds at once (a text that names both a time-out and
// something not found); the answers test the kinds in their own order.
enum class ErrorKind : std::uint8_t {
  kNoConnection = 1,          // the backend was not reached or did not answer in time; the exchange was
                              // cancelled; a proxy refused it
  kNotFound = 2,              // nothing stored under that name (ErrNotFound(), an empty credential store)
  kForbidden = 4,             // ErrForbidden() only: the backend refused the administrator
  kAuthenticationFailed = 8,  // a sealed value did not open with the passphrase given
};

// The kinds a text names, the one place where texts are read for them:
//   kNoConnection: it contains "no such host", "timeout", "timed out",
//     "context canceled", "Proxy Authentication Required" or "connection
//     forbidden" (the transport words every lost connection so);
//   kAuthenticationFailed: it is exactly "authentication failed";
//   kNotFound: it contains "not found" in any letter case.
// kForbidden is never read from a text. Returns a set of ErrorKind bits.
std::uint8_t KindsOfText(std::string_view text);

class [[nodiscard]] Error {
 public:
  // A plain error with the given text; its kinds are those the text names.
  explicit Error(std::string text, std::source_location where = std::source_location::current());
  // An error of a kind (and of the kinds its text names).
  Error(ErrorKind kind, std::string text, std::source_location where = std::source_location::current());
  // An error that is a coded record; its text is the record's text, its
  // kinds those that text names (a record's message may come from outside).
  explicit Error(ServiceError record, std::source_location where = std::source_location::current());

  // "phrase: <this text>", remembering *this as the cause.
  Error Wrap(std::string_view phrase, std::source_location where = std::source_location::current()) const;
  // Wrap with a fmt format for the phrase.
  template <typename... Args>
  Error Wrapf(fmt::format_string<Args...> format, Args&&... args) const {
    return Wrap(fmt::format(format, std::forward<Args>(args)...));
  }

  // The full text, context phrases included (what "%v" prints).
  const std::string& text() const { return node_->text; }
  // The text followed by the source locations of the chain, outermost first
  // (what "%+v" prints).
  std::string TraceText() const;

  // The wrapped error, or nullptr at the root.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }
  // The innermost error of the chain.
  const Error& Root() const;
  // The coded record of this link, if it is one.
  const ServiceError* record() const { return node_->record ? &*node_->record : nullptr; }
  // The root cause's code when the root cause is a coded record, else 0.
  int Code() const;
  // True when the root cause is `other`'s root itself (identity, not text).
  bool RootIs(const Error& other) const;
  // True when the root cause is of `kind`.
  bool Is(ErrorKind kind) const { return (Root().node_->kinds & static_cast<std::uint8_t>(kind)) != 0; }
  // True when this link and `other` are the same instance.
  bool SameAs(const Error& other) const { return node_ == other.node_; }
  // The root cause as JSON: the record's four members, or {} for a text.
  nlohmann::ordered_json RootJson() const;

  std::source_location where() const { return node_->where; }

 private:
  struct Node {
    std::string text;
    std::optional<ServiceError> record;
    std::shared_ptr<const Error> cause;
    std::source_location where;
    std::uint8_t kinds = 0;  // of a root; a wrapping link's are not read
  };
  std::shared_ptr<const Node> node_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Returns an unexpected Error with a fmt-formatted text.
template <typename... Args>
std::unexpected<Error> Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(fmt::format(format, std::forward<Args>(args)...)));
}

// Errorf of a kind.
template <typename... Args>
std::unexpected<Error> KindErrorf(ErrorKind kind, fmt::format_string<Args...> format, Args&&... args) {
  return std::unexpected(Error(kind, fmt::format(format, std::forward<Args>(args)...)));
}

// One error of several (the tasks of an export): a new root with the text
// "[0] <first> [1] <second> ...", of the kinds that text names (so a part's
// time-out stays one; ErrForbidden() among the parts does not make it
// forbidden). Needs at least one error.
Error CombinedError(const std::vector<Error>& errors, std::source_location where = std::source_location::current());

// Shared error values, compared by identity (RootIs).
const Error& ErrNotFound();      // "not found", kNotFound
const Error& ErrForbidden();     // "forbidden", kForbidden
const Error& ErrUnauthorized();  // "user is not authorized"

// Predefined coded records (process-wide instances).
namespace records {
const Error& AccessDeniedError();
const Error& FeatureNotSupportedError();
const Error& InvalidEmailAddressError();
const Error& UnknownError();
const Error& ConflictError();
const Error& NotFoundError();
const Error& NotImplementedError();
const Error& NameIsEmptyError();
const Error& TooManySMSError();
const Error& TooFrequentSMSError();
const Error& MaxFilesizeExceededError();
const Error& UnknownDeviceTypeError();
const Error& UserAlreadyexistsError();
const Error& InvalidArgumentError();
const Error& KeyAlreadyExistsError();
const Error& UnauthorisedError();
const Error& NotConnectedError();
}  // namespace records

// New(code, subcode, message) and NewSimple(code, message) of the coded record.
Error NewServiceError(int code, int subcode, std::string message,
                      std::source_location where = std::source_location::current());
Error NewSimpleServiceError(int code, std::string message,
                            std::source_location where = std::source_location::current());

// True when the root cause is of kind kNotFound: ErrNotFound(), or a root
// whose text contains "not found" in any letter case.
bool IsNotFoundError(const Error& err);
// The root cause's code (0 when the root cause is no coded record).
inline int Code(const Error& err) { return err.Code(); }

}  // namespace quork

template <>
struct fmt::formatter<quork::Error> : fmt::formatter<std::string_view> {
  auto format(const quork::Error& err, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.text(), ctx);
  }
};
