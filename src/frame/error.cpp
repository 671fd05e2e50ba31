/*
 * Builds error chains out of shared immutable nodes and answers questions about them. The
 * constructors make roots and fix their kinds from the text; Wrap puts a new node in front and
 * leaves the old one untouched. Code, RootIs, RootJson and the kind tests all walk to the root
 * first, so wrapping never changes their answers. Identity is the node's address, which copies
 * share.
 */
#include "frame/error.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

namespace quork {

// The constructor scans this text for kinds, so the message counts: a record saying "Not found"
// becomes kNotFound.
std::string ServiceError::Text() const {
  return fmt::format("Code: [{}] SubCode: [{}] Message: [{}]", code, subcode, message);
}

nlohmann::ordered_json ServiceError::ToJson() const {
  nlohmann::ordered_json out;
  out["Code"] = code;
  out["Subcode"] = subcode;
  out["Message"] = message;
  out["Details"] = details;
  return out;
}

namespace {

// Markers of a lost connection, as the transport words them.
constexpr std::string_view kNoConnectionMarkers[] = {
    "no such host", "timeout", "timed out", "context canceled", "Proxy Authentication Required",
    "connection forbidden"};

// Only `text` is folded, so `lower` must already be in lower case. The cast matters because
// std::tolower is undefined for negative char values.
bool ContainsFoldedAscii(std::string_view text, std::string_view lower) {
  if (lower.size() > text.size()) return false;
  for (size_t i = 0; i + lower.size() <= text.size(); ++i) {
    size_t j = 0;
    while (j < lower.size() && std::tolower(static_cast<unsigned char>(text[i + j])) == lower[j]) ++j;
    if (j == lower.size()) return true;
  }
  return false;
}

}  // namespace

// The kinds add up: "no such host: not found" gives 1 | 2 = 3. The connection markers match in
// their exact letter case, and one hit is enough.
std::uint8_t KindsOfText(std::string_view text) {
  std::uint8_t kinds = 0;
  for (std::string_view marker : kNoConnectionMarkers) {
    if (text.find(marker) != std::string_view::npos) {
      kinds |= static_cast<std::uint8_t>(ErrorKind::kNoConnection);
      break;
    }
  }
  if (text == "authentication failed") kinds |= static_cast<std::uint8_t>(ErrorKind::kAuthenticationFailed);
  if (ContainsFoldedAscii(text, "not found")) kinds |= static_cast<std::uint8_t>(ErrorKind::kNotFound);
  return kinds;
}

Error::Error(std::string text, std::source_location where) {
  // The kinds are read before the text is moved into the node; afterwards `text` would no longer
  // hold it.
  const std::uint8_t kinds = KindsOfText(text);
  node_ = std::make_shared<const Node>(Node{std::move(text), std::nullopt, nullptr, where, kinds});
}

Error::Error(ErrorKind kind, std::string text, std::source_location where) {
  const std::uint8_t kinds = static_cast<std::uint8_t>(kind) | KindsOfText(text);
  node_ = std::make_shared<const Node>(Node{std::move(text), std::nullopt, nullptr, where, kinds});
}

Error::Error(ServiceError record, std::source_location where) {
  // Both the text and the kinds must be taken before the record is moved away.
  std::string text = record.Text();
  const std::uint8_t kinds = KindsOfText(text);
  node_ = std::make_shared<const Node>(Node{std::move(text), std::move(record), nullptr, where, kinds});
}

Error Error::Wrap(std::string_view phrase, std::source_location where) const {
  // Error has no default constructor, so the outer link starts as a copy and then gets its own
  // node. Its kinds stay 0 because Is reads the root alone: wrapping "not found" with the phrase
  // "timeout" adds no kNoConnection.
  Error outer = *this;
  outer.node_ = std::make_shared<const Node>(
      Node{fmt::format("{}: {}", phrase, text()), std::nullopt, std::make_shared<const Error>(*this), where, 0});
  return outer;
}

std::string Error::TraceText() const {
  // The outermost text already holds the inner ones, so the loop adds only locations.
  std::string out = text();
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    const std::source_location& w = e->node_->where;
    out += fmt::format("\n{}\n\t{}:{}", w.function_name(), w.file_name(), w.line());
  }
  return out;
}

// The reference points into this chain, so it must not outlive the errors that hold it.
const Error& Error::Root() const {
  const Error* e = this;
  while (e->cause() != nullptr) e = e->cause();
  return *e;
}

int Error::Code() const {
  const ServiceError* rec = Root().record();
  return rec ? rec->code : 0;
}

// Two errors made separately with equal texts do not match; copies and wraps of one instance do.
bool Error::RootIs(const Error& other) const { return Root().node_ == other.Root().node_; }

nlohmann::ordered_json Error::RootJson() const {
  const ServiceError* rec = Root().record();
  return rec ? rec->ToJson() : nlohmann::ordered_json::object();
}

// The parts survive only as text, without their causes or records. "forbidden" and "timed out"
// give "[0] forbidden [1] timed out", which is kNoConnection alone.
Error CombinedError(const std::vector<Error>& errors, std::source_location where) {
  std::string text;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) text += ' ';
    text += fmt::format("[{}] {}", i, errors[i]);
  }
  return Error(std::move(text), where);
}

const Error& ErrNotFound() {
  // Made once, on first use, even when threads race for it. Every caller gets the same node, which
  // RootIs depends on.
  static const Error err(ErrorKind::kNotFound, "not found");
  return err;
}
const Error& ErrForbidden() {
  static const Error err(ErrorKind::kForbidden, "forbidden");
  return err;
}
const Error& ErrUnauthorized() {
  // This text names no kind, so the error can be told apart only by RootIs.
  static const Error err("user is not authorized");
  return err;
}

namespace records {
// Each expansion defines a function with its own static, so two records with equal codes are still
// different instances to RootIs.
#define QUORK_RECORD(name, code, subcode, message)     \
  const Error& name() {                                \
    static const Error err(ServiceError{code, subcode, message, nullptr}); \
    return err;                                        \
  }
QUORK_RECORD(AccessDeniedError, 4000, 4000, "Access Denied")
QUORK_RECORD(FeatureNotSupportedError, 5000, 5000, "Feature Not Supported")
QUORK_RECORD(InvalidEmailAddressError, 1000, 1001, "Please enter a valid email address")
QUORK_RECORD(UnknownError, 1, 1, "Unknown error")
QUORK_RECORD(ConflictError, 1000, 1014, "Data was outdated.  Reload before saving.")
QUORK_RECORD(NotFoundError, 6, 6, "Not found")
QUORK_RECORD(NotImplementedError, 2, 2, "Not Implemented")
QUORK_RECORD(NameIsEmptyError, 1000, 1003, "Name can not be empty")
QUORK_RECORD(TooManySMSError, 2000, 2001, "Maximum number of sent SMS exceeded")
QUORK_RECORD(TooFrequentSMSError, 2000, 2002, "Too many SMS sent. Try again later.")
QUORK_RECORD(MaxFilesizeExceededError, 1000, 1011, "The maximum file size is exceeded.")
QUORK_RECORD(UnknownDeviceTypeError, 1000, 1012, "The device type is not known.")
QUORK_RECORD(UserAlreadyexistsError, 1000, 1019, "The user already exists.")
QUORK_RECORD(InvalidArgumentError, 1000, 1000, "Invalid argument")
QUORK_RECORD(KeyAlreadyExistsError, 1000, 1024,
             "Key already exists, cannot update and/or cannot add to keyring.")
QUORK_RECORD(UnauthorisedError, 7, 0, "unauthorised")
QUORK_RECORD(NotConnectedError, 4000, 4001, "Insufficient privacy connection")
#undef QUORK_RECORD
}  // namespace records

// Unlike the shared records above, each call makes a new root, so RootIs never matches it to an
// earlier one.
Error NewServiceError(int code, int subcode, std::string message, std::source_location where) {
  return Error(ServiceError{code, subcode, std::move(message), nullptr}, where);
}

Error NewSimpleServiceError(int code, std::string message, std::source_location where) {
  return NewServiceError(code, 0, std::move(message), where);
}

bool IsNotFoundError(const Error& err) { return err.Is(ErrorKind::kNotFound); }

}  // namespace quork
