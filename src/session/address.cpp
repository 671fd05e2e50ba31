#include "session/address.h"

#include <optional>
#include <string>
#include <vector>

namespace quork::session {
namespace {

bool IsWsp(char c) { return c == ' ' || c == '\t'; }

// atext of RFC 5322, widened by RFC 6532 to every non-ASCII byte.
bool IsAtext(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '/':
    case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
      return true;
    default:
      return false;
  }
}

bool IsVchar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u >= 0x21 && u <= 0x7e) || u >= 0x80;
}

bool IsQtext(char c) { return IsVchar(c) && c != '"' && c != '\\'; }
bool IsCtext(char c) { return IsVchar(c) && c != '(' && c != ')' && c != '\\'; }
bool IsDtext(char c) { return IsVchar(c) && c != '[' && c != ']' && c != '\\'; }

bool IsDotAtomText(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char previous = 0;
  for (char c : s) {
    if (c == '.') {
      if (previous == '.') return false;
    } else if (!IsAtext(c)) {
      return false;
    }
    previous = c;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// A recursive-descent reader over the input. Every method that fails leaves
// `error_` set; callers that backtrack save and restore `pos_`.
class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  Result<MailAddress> Mailbox() {
    // A bare addr-spec first; when that does not take the whole input, a
    // name-addr from the start.
    const size_t start = pos_;
    if (std::optional<std::string> spec = AddrSpec(); spec && SkipCfws() && AtEnd()) {
      return MailAddress{.name = "", .address = *spec};
    }
    pos_ = start;
    error_.clear();

    std::optional<std::string> name = Phrase();
    if (!name) return Fail();
    if (!SkipCfws()) return Fail();
    if (!Consume('<')) return Fail(name->empty() ? "mail: no address" : "mail: no angle-addr");
    std::optional<std::string> spec = AddrSpec();
    if (!spec) return Fail();
    if (!Consume('>')) return Fail("mail: unclosed angle-addr");
    if (!SkipCfws()) return Fail();
    if (!AtEnd()) return Fail("mail: expected single address");
    return MailAddress{.name = std::move(*name), .address = std::move(*spec)};
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }
  bool Consume(char c) {
    if (Peek() != c || AtEnd()) return false;
    ++pos_;
    return true;
  }

  std::unexpected<Error> Fail(std::string_view text = {}) {
    if (!text.empty()) error_ = std::string(text);
    if (error_.empty()) error_ = "mail: invalid address";
    return std::unexpected(Error(error_));
  }
  bool SetError(std::string_view text) {
    if (error_.empty()) error_ = std::string(text);
    return false;
  }

  // FWS: white space, possibly folded (CRLF followed by white space). Appends
  // the unfolded white space to `out` when given. False on a bare CR or LF.
  bool SkipFws(std::string* out = nullptr) {
    while (!AtEnd()) {
      const char c = s_[pos_];
      if (IsWsp(c)) {
        if (out) out->push_back(c);
        ++pos_;
      } else if (c == '\r' && pos_ + 2 < s_.size() && s_[pos_ + 1] == '\n' && IsWsp(s_[pos_ + 2])) {
        pos_ += 2;
      } else if (c == '\r' || c == '\n') {
        return SetError("mail: invalid line break");
      } else {
        break;
      }
    }
    return true;
  }

  // CFWS: folding white space and comments. Comments nest; they are read
  // with a depth counter, not recursion, so deep nesting cannot exhaust the
  // stack.
  bool SkipCfws() {
    while (true) {
      if (!SkipFws()) return false;
      if (Peek() != '(' || AtEnd()) return true;
      ++pos_;
      int depth = 1;
      while (depth > 0) {
        if (!SkipFws()) return false;
        if (AtEnd()) return SetError("mail: unclosed comment");
        const char c = s_[pos_];
        if (c == '(') {
          ++depth;
          ++pos_;
        } else if (c == ')') {
          --depth;
          ++pos_;
        } else if (c == '\\') {
          if (!QuotedPair(nullptr)) return false;
        } else if (IsCtext(c)) {
          ++pos_;
        } else {
          return SetError("mail: invalid character in comment");
        }
      }
    }
  }

  // quoted-pair = "\" (VCHAR / WSP), the backslash at pos_.
  bool QuotedPair(std::string* out) {
    if (pos_ + 1 >= s_.size() || !(IsVchar(s_[pos_ + 1]) || IsWsp(s_[pos_ + 1]))) {
      return SetError("mail: invalid quoted-pair");
    }
    if (out) out->push_back(s_[pos_ + 1]);
    pos_ += 2;
    return true;
  }

  // The content of a quoted-string, the opening quote at pos_.
  std::optional<std::string> QuotedString() {
    ++pos_;
    std::string content;
    while (true) {
      if (!SkipFws(&content)) return std::nullopt;
      if (AtEnd()) {
        SetError("mail: unclosed quoted-string");
        return std::nullopt;
      }
      const char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return content;
      }
      if (c == '\\') {
        if (!QuotedPair(&content)) return std::nullopt;
      } else if (IsQtext(c)) {
        content.push_back(c);
        ++pos_;
      } else {
        SetError("mail: invalid character in quoted-string");
        return std::nullopt;
      }
    }
  }

  // 1*atext; with `dots` set, '.' is admitted too after the first character
  // (obsolete phrases such as "John Q. Public").
  std::string Atom(bool dots) {
    const size_t start = pos_;
    while (!AtEnd() && (IsAtext(s_[pos_]) || (dots && pos_ > start && s_[pos_] == '.'))) ++pos_;
    return std::string(s_.substr(start, pos_ - start));
  }

  // word = [CFWS] (atom / quoted-string) [CFWS]; nullopt when there is none.
  std::optional<std::string> Word(bool dots) {
    if (!SkipCfws()) return std::nullopt;
    std::optional<std::string> word;
    if (Peek() == '"' && !AtEnd()) {
      word = QuotedString();
      if (!word) return std::nullopt;
    } else {
      std::string atom = Atom(dots);
      if (atom.empty()) return std::nullopt;
      word = std::move(atom);
    }
    if (!SkipCfws()) return std::nullopt;
    return word;
  }

  // display-name = phrase = word *(word / "." / CFWS), where a '.' is taken as
  // part of the atom before it; an empty name when no word starts here (the
  // name-addr's display name is optional).
  std::optional<std::string> Phrase() {
    std::vector<std::string> words;
    while (true) {
      const size_t start = pos_;
      std::optional<std::string> word = Word(/*dots=*/true);
      if (!word) {
        if (!error_.empty()) return std::nullopt;
        pos_ = start;
        break;
      }
      words.push_back(std::move(*word));
    }
    std::string name;
    for (const std::string& w : words) {
      if (!name.empty()) name.push_back(' ');
      name += w;
    }
    return name;
  }

  // local-part "@" domain, written back in canonical form.
  std::optional<std::string> AddrSpec() {
    // local-part: dot-atom / quoted-string / obs-local-part, read as the
    // obsolete form word *("." word), which covers the other two.
    std::string local;
    while (true) {
      std::optional<std::string> word = Word(/*dots=*/false);
      if (!word) {
        SetError(local.empty() ? "mail: no local part" : "mail: empty word in local part");
        return std::nullopt;
      }
      local += *word;
      if (!Consume('.')) break;
      local.push_back('.');
    }
    if (!Consume('@')) {
      SetError("mail: missing @ in addr-spec");
      return std::nullopt;
    }
    std::optional<std::string> domain = Domain();
    if (!domain) return std::nullopt;
    return (IsDotAtomText(local) ? local : Quote(local)) + "@" + *domain;
  }

  // domain = [CFWS] (dot-atom-text / domain-literal) [CFWS].
  std::optional<std::string> Domain() {
    if (!SkipCfws()) return std::nullopt;
    std::string domain;
    if (Peek() == '[' && !AtEnd()) {
      ++pos_;
      domain = "[";
      while (true) {
        if (!SkipFws()) return std::nullopt;
        if (AtEnd()) {
          SetError("mail: unclosed domain-literal");
          return std::nullopt;
        }
        const char c = s_[pos_];
        if (c == ']') {
          ++pos_;
          break;
        }
        if (!IsDtext(c)) {
          SetError("mail: invalid character in domain-literal");
          return std::nullopt;
        }
        domain.push_back(c);
        ++pos_;
      }
      domain.push_back(']');
    } else {
      while (true) {
        std::string atom = Atom(/*dots=*/false);
        if (atom.empty()) {
          SetError("mail: invalid domain");
          return std::nullopt;
        }
        domain += atom;
        if (!Consume('.')) break;
        domain.push_back('.');
      }
    }
    if (!SkipCfws()) return std::nullopt;
    return domain;
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

Result<MailAddress> ParseAddress(std::string_view text) {
  if (text.empty()) return std::unexpected(Error("mail: no address"));
  return Parser(text).Mailbox();
}

}  // namespace quork::session
