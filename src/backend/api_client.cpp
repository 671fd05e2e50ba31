/*
 * Sends two kinds of query, for a team's audit log and for archived messages, as POST requests
 * with a bearer token, and decodes the JSON answers while they arrive. The transport pushes head
 * and body into a StreamSink, which splits the body into single JSON values and calls back with
 * the text of each. The callback enforces a size limit, decodes the value and collects it or hands
 * it on. A failure may come from the transport, the status, the decoding or the receiver of the
 * messages, so both calls test these in a fixed order after Send.
 */
#include "backend/api_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>

#include "backend/json_stream.h"

namespace quork::backend {
namespace {

// The position of a name is its numeric AuditDetail value, so the order here has to follow the
// enum. The first entry also serves as the name of values out of range.
constexpr std::array<std::string_view, 9> kDetailNames = {
    "UNKNOWN",           "USER_FIRSTNAME",     "USER_LASTNAME",     "USER_EMAIL", "USER_OLD_FIRSTNAME",
    "USER_OLD_LASTNAME", "USER_NEW_FIRSTNAME", "USER_NEW_LASTNAME", "TEAM_NAME"};

// A member of a JSON object by key: exactly, or else without regard to letter case.
const Json* FindMember(const Json& object, std::string_view key) {
  // Anything that is not an object has no members, so callers may pass an array entry without
  // testing its type.
  if (!object.is_object()) return nullptr;
  auto exact = object.find(key);
  if (exact != object.end()) return &*exact;
  // Reached only without an exact match; if several keys differ just in case, the first in the
  // object's order wins.
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (codec_internal::EqualFoldAscii(it.key(), key)) return &it.value();
  }
  return nullptr;
}

// Base-10 signed 64-bit parse with the error texts of the platform's integer parser.
Result<int64_t> ParseInt64(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Checked up front because from_chars stops at the first other character and reports success, so
  // "12a" would pass as 12. Empty text and a lone sign are refused here too.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return Errorf("strconv.ParseInt: parsing \"{}\": invalid syntax", text);
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // The magnitude is read unsigned because the lowest int64 has one that no positive int64 can
  // hold: 2^63 is allowed after a minus, 2^63 - 1 otherwise.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec == std::errc::result_out_of_range || magnitude > limit) {
    return Errorf("strconv.ParseInt: parsing \"{}\": value out of range", text);
  }
  // Negating in unsigned arithmetic cannot overflow: for 2^63 it gives 2^63 again, which the cast
  // turns into the lowest int64.
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

// A number in its default text form: shortest digits, exponent form ("1.7e+18") from 1e+06 upwards or
// below 1e-04.
std::string FloatText(double v) {
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (std::isnan(v)) return "NaN";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  // Without a precision, to_chars yields the fewest digits that read back as the same double. The
  // rest of the function only moves the point within those digits.
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  const size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  int exp = 0;
  // from_chars takes a minus sign but no plus, so a plus is skipped: "1.5e+03" gives 3.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp);
  std::string sign;
  if (mantissa.front() == '-') {
    sign = "-";
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits += c;
  }
  // 1700000 has the digits "17" and exponent 6, so it becomes "1.7e+06". The exponent is padded to
  // two digits.
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    return out + fmt::format("e{}{:02}", exp < 0 ? '-' : '+', std::abs(exp));
  }
  // For 0.00015 the digits are "15" and the exponent is -4, so three zeros go between the point
  // and the digits.
  if (exp < 0) return sign + "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  const size_t point = static_cast<size_t>(exp) + 1;
  // 1500 has the digits "15" and its point after four places, so two zeros are added. 12.5 has
  // "125" and its point after two, so the next line splits the digits there.
  if (digits.size() <= point) return sign + digits + std::string(point - digits.size(), '0');
  return sign + digits.substr(0, point) + "." + digits.substr(point);
}

// The default text form of a decoded JSON value ("<nil>" for null, "map[a:1 b:x]" for an object).
std::string PlainText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "<nil>";
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      // Integers go through double as well, so 1000000 prints as "1e+06", a form that ParseInt64
      // refuses.
      return FloatText(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + PlainText(v[i]);
      return out + "]";
    }
    case Json::value_t::object: {
      std::vector<std::pair<std::string, std::string>> items;
      for (auto it = v.begin(); it != v.end(); ++it) items.emplace_back(it.key(), PlainText(it.value()));
      // Sorted by key, so that the text does not depend on the order in which the object keeps its
      // members.
      std::sort(items.begin(), items.end());
      std::string out = "map[";
      for (size_t i = 0; i < items.size(); ++i)
        out += fmt::format("{}{}:{}", i ? " " : "", items[i].first, items[i].second);
      return out + "]";
    }
    default:
      return "";
  }
}

// A missing member and a null one both read as empty text; a value of another type is an error
// that names the record and the key.
Result<std::string> TextMember(const Json& object, std::string_view key, std::string_view record) {
  const Json* v = FindMember(object, key);
  if (v == nullptr || v->is_null()) return std::string();
  if (!v->is_string()) return std::unexpected(codec_internal::TypeError(*v, record, key, "string"));
  return v->get<std::string>();
}

std::string WithScheme(std::string host) {
  // Covers "https" as well, since only the first four letters are compared.
  if (!host.starts_with("http")) host = "http://" + host;
  return host;
}

// Reads a streamed answer: checks the status when the head arrives and hands each JSON value of a 2xx
// body to `on_value` as soon as it is complete.
class StreamSink : public BodySink {
 public:
  using TextHandler = std::function<Status(std::string_view value_text)>;

  // Carries no data; it only selects the constructor whose handler takes the raw text.
  struct AsText {};

  explicit StreamSink(std::function<Status(const Json&)> on_value)
      : StreamSink(AsText{}, [on_value = std::move(on_value)](std::string_view text) -> Status {
          Result<Json> json = codec_internal::ParseJson(text);
          if (!json) return std::unexpected(json.error());
          return on_value(*json);
        }) {}
  // Hands each value's JSON text on as it is, for a caller that reads it itself.
  StreamSink(AsText, TextHandler on_text)
      : on_text_(std::move(on_text)), splitter_([this](std::string_view text) { return on_text_(text); }) {}

  Status OnHead(const HttpResponseHead& head) override {
    head_ = head;
    return {};
  }
  Status OnData(std::string_view data) override {
    if (!success()) return {};  // the body of a refusal is not read
    Status s = splitter_.Feed(data);
    // Kept as well as returned: Send may fail because of this error or for reasons of its own, and
    // the caller tells the two apart by whether this one is set.
    if (!s) stream_error_ = s.error();
    return s;
  }
  // The end of a 2xx body.
  Status Finish() {
    Status s = splitter_.Finish();
    if (!s) stream_error_ = s.error();
    return s;
  }

  bool success() const { return head_.status_code >= 200 && head_.status_code <= 299; }
  const HttpResponseHead& head() const { return head_; }
  const std::optional<Error>& stream_error() const { return stream_error_; }

 private:
  // The splitter's callback holds a pointer to this sink and calls this handler through it, so a
  // sink has to stay where it was made: a copied or moved one would still call into the old
  // object.
  TextHandler on_text_;
  JsonValueSplitter splitter_;
  HttpResponseHead head_;
  std::optional<Error> stream_error_;
};

APIResponse ToApiResponse(const HttpResponseHead& head) {
  APIResponse r;
  r.received = true;
  r.status_code = head.status_code;
  r.status = head.status;
  r.headers = head.headers;
  return r;
}

}  // namespace

AuditDetail AuditDetailFromName(std::string_view name) {
  for (size_t i = 0; i < kDetailNames.size(); ++i) {
    // The comparison is exact, and a name outside the table becomes kUnknown instead of failing
    // the event; its spelling is then lost.
    if (kDetailNames[i] == name) return static_cast<AuditDetail>(i);
  }
  return AuditDetail::kUnknown;
}

std::string_view AuditDetailName(AuditDetail detail) {
  const int n = static_cast<int>(detail);
  // An enum variable can hold numbers without an enumerator, so the range is tested before the
  // table is indexed.
  return n >= 0 && n < static_cast<int>(kDetailNames.size()) ? kDetailNames[n] : kDetailNames[0];
}

Result<AuditEvent> DecodeAuditElement(const Json& element) {
  if (!element.is_object()) {
    return std::unexpected(codec_internal::TypeError(element, "", "", "audit stream element"));
  }
  // A missing or null result leaves this object empty. Its version then reads as empty text, which
  // ParseInt64 refuses, so such an element ends as an error and not as a blank event.
  Json result = Json::object();
  if (const Json* r = FindMember(element, "result"); r && !r->is_null()) {
    if (!r->is_object()) return std::unexpected(codec_internal::TypeError(*r, "AuditStream", "result", "Event"));
    result = *r;
  }

  AuditEvent event;
  Result<std::string> subject = TextMember(result, "subject", "Event");
  Result<std::string> version = TextMember(result, "version", "Event");
  Result<std::string> kind = TextMember(result, "kind", "Event");
  Result<std::string> created = TextMember(result, "created", "Event");
  // The types of all four members are tested before either number is parsed, so a wrong type is
  // reported ahead of a malformed number.
  for (const Result<std::string>* field : {&subject, &version, &kind, &created}) {
    if (!*field) return std::unexpected(field->error());
  }
  event.subject = *subject;
  event.kind = *kind;
  if (const Json* author = FindMember(result, "author")) {
    Result<AuditAuthor> decoded = FromJson<AuditAuthor>(*author);
    if (!decoded) return std::unexpected(decoded.error());
    event.author = std::move(*decoded);
  }
  const Json* payload = FindMember(result, "payload");
  if (payload && !payload->is_null() && !payload->is_array()) {
    return std::unexpected(codec_internal::TypeError(*payload, "Event", "payload", "list"));
  }

  Result<int64_t> v = ParseInt64(*version);
  if (!v) return std::unexpected(v.error().Wrap("failed parsing created"));
  event.version = *v;
  Result<int64_t> c = ParseInt64(*created);
  if (!c) return std::unexpected(c.error().Wrap("failed parsing created"));
  event.created = *c;

  // A missing or null payload gives an event without entries.
  if (payload && payload->is_array()) {
    for (const Json& entry : *payload) {
      const Json* key = FindMember(entry, "key");
      const Json* value = FindMember(entry, "value");
      // One malformed entry fails the whole event, and with it the call that reads the stream.
      if (!key || !key->is_string() || !value || !value->is_string()) {
        return Errorf("audit payload entry without text key and value: {}", codec_internal::DumpJson(entry));
      }
      event.payload.push_back(
          AuditPayloadEntry{AuditDetailFromName(key->get<std::string>()), value->get<std::string>()});
    }
  }
  return event;
}

Result<Message> DecodeArchiveElement(const Json& element) {
  if (!element.is_object()) {
    return std::unexpected(codec_internal::TypeError(element, "", "", "archive stream element"));
  }
  // Tested before the result, so an element that carries both counts as an error.
  if (const Json* error = FindMember(element, "error"); error && !error->is_null()) {
    // The raw JSON text of the member without its surrounding quotes; an empty one is no error.
    std::string text = codec_internal::DumpJson(*error);
    // A string such as "not found" is dumped with its quotes and loses them here, while an object
    // begins and ends with braces and stays whole. Text made of quotes alone has no first other
    // character and becomes empty.
    const size_t first = text.find_first_not_of('"');
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of('"') - first + 1);
    // The backend's own words: the error has the kinds its text names (frame/error.h).
    if (!text.empty()) return std::unexpected(Error(text));
  }
  Json result = Json::object();
  if (const Json* r = FindMember(element, "result"); r && !r->is_null()) {
    if (!r->is_object()) return std::unexpected(codec_internal::TypeError(*r, "ArchiveStream", "result", "map"));
    result = *r;
  }
  // Keys have to match exactly here, unlike in the audit decoder. A missing member gives the same
  // "<nil>" as a null one, so the two cannot be told apart afterwards.
  auto text = [&](std::string_view key) {
    auto it = result.find(key);
    return it == result.end() ? std::string("<nil>") : PlainText(*it);
  };
  Message m;
  // The only member that has to be well formed: a missing timestamp reads "<nil>" and fails here,
  // while the others accept any value as text.
  Result<int64_t> timestamp = ParseInt64(text("timestamp"));
  if (!timestamp) return std::unexpected(timestamp.error());
  m.timestamp = *timestamp;
  m.id = text("id");
  m.sender = text("sender");
  m.recipient = text("recipient");
  m.conversation = text("conversation");
  const std::string body = text("body");
  const std::string controls = text("controls");
  // The text is stored byte for byte; no Base64 is decoded at this point.
  m.body.assign(body.begin(), body.end());
  m.controls.assign(controls.begin(), controls.end());
  return m;
}

namespace {

// True when every byte of `s` is printable ASCII (0x20 to 0x7e) other than a
// backslash: a JSON string of such bytes means them as they stand. Eight bytes
// at a time, since the strings are long (Base64 bodies); each test below is
// the usual word-wide one of "some byte is below / above / equal to".
bool PlainAscii(std::string_view s) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  uint64_t found = 0;
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w = 0;
    // Copying avoids an unaligned read. Byte order does not matter, since all eight bytes face the
    // same tests.
    std::memcpy(&w, s.data() + i, 8);
    const uint64_t slash = w ^ (kOnes * '\\');
    // Only the top bit of each byte counts: 0x1f - 0x20 sets it and 0x7e + 1 does not. A borrow or
    // carry can spill into the next byte, but only out of one that is marked itself, so the
    // overall answer stays exact even if a neighbour is marked too.
    found |= ((w - kOnes * 0x20) & ~w)     // below 0x20
             | (w + kOnes * 0x01) | w      // above 0x7e (the sum reaches 0x80)
             | ((slash - kOnes) & ~slash);  // a backslash
  }
  if ((found & kHigh) != 0) return false;
  // The last bytes, at most seven, get the same three tests one by one.
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c > 0x7e || c == '\\') return false;
  }
  return true;
}

Bytes BytesOf(std::string_view text) {
  const auto* data = reinterpret_cast<const uint8_t*>(text.data());
  return Bytes(data, data + text.size());
}

}  // namespace

// Reads the common form, one "result" object whose members are all plain strings, straight from
// the text. An empty answer means only that the text has another form, not that it is wrong: the
// caller then runs DecodeArchiveElement, which gives the message or the error. Whatever is
// accepted here must yield the same message as that decoder, so each doubtful case has to return
// nullopt.
std::optional<Message> DecodePlainArchiveElement(std::string_view text) {
  size_t i = 0;
  auto space = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  auto mark = [&](char c) {
    space();
    if (i >= text.size() || text[i] != c) return false;
    ++i;
    return true;
  };
  // A string of printable ASCII without escapes; anything else is left to the general decoder.
  auto string = [&](std::string_view& out) {
    space();
    if (i >= text.size() || text[i] != '"') return false;
    const size_t start = ++i;
    // The first quote may be an escaped one inside the string, but then the part before it ends in
    // a backslash and PlainAscii rejects it.
    const size_t end = text.find('"', start);
    if (end == std::string_view::npos) return false;
    out = text.substr(start, end - start);
    i = end + 1;
    return PlainAscii(out);
  };
  // The fields are fetched by position at the end, 1 being the timestamp and 4 the body, so a
  // change of order has to be made in both places.
  static constexpr std::array<std::string_view, 7> kFields = {"id",   "timestamp", "sender",      "recipient",
                                                              "body", "controls",  "conversation"};
  // The optional tells a missing member, which becomes "<nil>", from an empty string, which stays
  // empty. The views point into the caller's text and are copied into the message.
  std::array<std::optional<std::string_view>, kFields.size()> values;
  std::string_view key, value;
  // An element that starts with "error" or any other member leaves here, so errors are left to the
  // general decoder.
  if (!mark('{') || !string(key) || key != "result" || !mark(':') || !mark('{')) return std::nullopt;
  if (!mark('}')) {
    do {
      if (!string(key) || !mark(':') || !string(value)) return std::nullopt;
      // A key outside the list matches nothing and is passed over, though its value had to be a
      // plain string too.
      for (size_t f = 0; f < kFields.size(); ++f) {
        if (key != kFields[f]) continue;
        if (values[f]) return std::nullopt;  // a repeated member: the general decoder settles which counts
        values[f] = value;
      }
    } while (mark(','));
    if (!mark('}')) return std::nullopt;
  }
  if (!mark('}')) return std::nullopt;
  space();
  // Anything but white space after the closing brace disqualifies the text.
  if (i != text.size()) return std::nullopt;

  auto field = [&](size_t f) { return values[f] ? *values[f] : std::string_view("<nil>"); };
  Result<int64_t> timestamp = ParseInt64(field(1));
  // Not reported from here: the general decoder meets the same timestamp and returns the error.
  if (!timestamp) return std::nullopt;
  Message m;
  m.timestamp = *timestamp;
  m.id = field(0);
  m.sender = field(2);
  m.recipient = field(3);
  m.body = BytesOf(field(4));
  m.controls = BytesOf(field(5));
  m.conversation = field(6);
  return m;
}

// The fallback transport reads config_ and not the parameter, which has been moved from by then,
// so config_ has to be declared before transport_.
APIClient::APIClient(ApiConfig config, std::shared_ptr<const Transport> transport)
    : config_(std::move(config)),
      transport_(transport ? std::move(transport) : Transport::Direct(config_.stall_limit)) {}

ApiResult<std::vector<AuditEvent>> APIClient::AuditTeam(const Context* /*ctx*/, const TeamQuery& query,
                                                        const std::string& access_token) const {
  ApiResult<std::vector<AuditEvent>> out;
  HttpRequest request;
  request.method = "POST";
  request.url = WithScheme(config_.default_host) + "/teamadmin/auditTeam";
  request.headers = {{"Authorization", "Bearer " + access_token}};
  request.body = Encode(query);

  std::vector<AuditEvent> events;
  size_t read = 0;  // bytes of the events' JSON texts
  StreamSink sink(StreamSink::AsText{}, [&](std::string_view text) -> Status {
    read += text.size();
    // Counts the text received, not the memory used, and does so before parsing, so the element
    // that crosses the limit is not decoded. A total equal to the limit still passes.
    if (read > config_.max_audit_bytes) return Errorf("audit log larger than {} bytes", config_.max_audit_bytes);
    Result<Json> value = codec_internal::ParseJson(text);
    if (!value) return std::unexpected(value.error());
    Result<AuditEvent> event = DecodeAuditElement(*value);
    if (!event) return std::unexpected(event.error());
    events.push_back(std::move(*event));
    return {};
  });
  CancelScope scope;  // never cancelled: a proxy change does not concern this call
  Result<HttpResponse> sent = transport_->Send(request, scope, &sink);
  // Send failed without a decoding error on record, so the transport itself is the cause. A
  // decoding error is handled further down, where the response carries the real status.
  if (!sent && !sink.stream_error()) {
    out.error = sent.error();
    out.response.received = true;  // made up: the caller sees a server error
    out.response.status_code = 500;
    out.response.status = "500 Internal Server Error";
    return out;
  }
  out.response = ToApiResponse(sink.head());
  if (!sink.success()) {
    out.error = Error(fmt::format("Unexpected response {}", sink.head().status_code));
    return out;
  }
  // Only a body that arrived completely is finished. The result can be dropped because the sink
  // keeps the error, which the next test reads.
  if (sent) (void)sink.Finish();
  if (sink.stream_error()) {
    out.error = *sink.stream_error();
    return out;
  }
  // Events reach the caller only at this point; after an error the ones read so far are discarded.
  out.result = std::move(events);
  return out;
}

namespace {

// The bytes of a message's texts.
size_t TextBytes(const Message& m) {
  return m.id.size() + m.sender.size() + m.recipient.size() + m.conversation.size() + m.body.size() +
         m.controls.size();
}
// What a message holds in memory: its record and its texts.
size_t MessageBytes(const Message& m) { return sizeof(Message) + TextBytes(m); }

}  // namespace

// Collects what StreamTeamArchiveMessages hands over, so the limits of both apply: the texts
// received there, the memory held here. On failure the partial list is dropped.
Result<std::vector<Message>> APIClient::ListTeamArchiveMessages(const Context* ctx, const ArchiveQuery& query,
                                                                const std::string& access_token) const {
  std::vector<Message> messages;
  size_t held = 0;  // bytes the messages hold
  Status listed = StreamTeamArchiveMessages(ctx, query, access_token, [&](Message&& m) -> Status {
    // The size of the record itself is included, so a great many empty messages reach the limit as
    // well.
    held += MessageBytes(m);
    if (held > config_.max_conversation_bytes) {
      return Errorf("conversation holds more than {} bytes of messages", config_.max_conversation_bytes);
    }
    messages.push_back(std::move(m));
    return {};
  });
  if (!listed) return std::unexpected(listed.error());
  return messages;
}

// Hands each message to `each` in order of arrival while the answer is still being received. A
// later error does not take back messages already handed over, so the receiver has to cope with a
// partial list. An error returned by `each` stops the stream.
Status APIClient::StreamTeamArchiveMessages(const Context* /*ctx*/, const ArchiveQuery& query,
                                            const std::string& access_token,
                                            const std::function<Status(Message&&)>& each) const {
  HttpRequest request;
  request.method = "POST";
  request.url =
      WithScheme(config_.host.empty() ? config_.default_host : config_.host) + "/teams/archive/messages/list";
  request.headers = {{"Authorization", "Bearer " + access_token}};
  request.body = Encode(query);

  // Kept apart from the sink's error so that the receiver gets back exactly the error it gave.
  std::optional<Error> refused;  // what `each` answered
  uint64_t brought = 0;          // bytes of the messages' texts so far
  auto hand_on = [&](Message&& m) -> Status {
    brought += TextBytes(m);
    // Tested before the hand-over, so the message that crosses the limit does not reach `each`.
    if (brought > config_.max_streamed_conversation_bytes) {
      return Errorf("conversation's message list longer than {} bytes", config_.max_streamed_conversation_bytes);
    }
    Status taken = each(std::move(m));
    if (!taken) refused = taken.error();
    return taken;
  };
  StreamSink sink(StreamSink::AsText{}, [&](std::string_view text) -> Status {
    // Nearly every element takes the plain form, read without a JSON tree.
    if (std::optional<Message> plain = DecodePlainArchiveElement(text)) return hand_on(std::move(*plain));
    // The slower way for elements with escapes, non-ASCII text, other value types or an error
    // member.
    Result<Json> value = codec_internal::ParseJson(text);
    if (!value) return std::unexpected(value.error());
    Result<Message> message = DecodeArchiveElement(*value);
    if (!message) return std::unexpected(message.error());
    return hand_on(std::move(*message));
  });
  CancelScope scope;
  Result<HttpResponse> sent = transport_->Send(request, scope, &sink);
  // A refusal by `each` also fails the sink and may fail Send, so it is tested first. Then come a
  // failure of the transport, the status, and last the decoding errors.
  if (refused) return std::unexpected(*refused);
  if (!sent && !sink.stream_error()) return std::unexpected(sent.error());
  if (!sink.success()) return Errorf("Unexpected response {}", sink.head().status_code);
  if (sent) (void)sink.Finish();
  // Tested again because Finish runs the same callback if it completes a last value, and `each`
  // may refuse that one.
  if (refused) return std::unexpected(*refused);
  if (sink.stream_error()) return std::unexpected(*sink.stream_error());
  return {};
}

}  // namespace quork::backend
