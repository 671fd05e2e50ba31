// An e-mail address parser for one RFC 5322 mailbox: an addr-spec
// ("jane@example.com") or a name-addr ("Jane Doe <jane@example.com>"), with
// quoted local parts, domain literals, folding white space and comments
// wherever the grammar allows CFWS. The obsolete local-part form (words joined
// by dots, each word with CFWS around it) and obsolete phrases (display names
// holding dots, as in "John Q. Public") are accepted, as common mail software
// writes them. Non-ASCII UTF-8 bytes are accepted as atom and quoted-string
// characters (RFC 6532). Groups and address lists are not a single mailbox and
// fail.
//
// Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "frame/error.h"

namespace quork::session {

struct MailAddress {
  // The display name with quoting and comments removed, words joined by one
  // blank; empty for a bare addr-spec. Encoded words are not decoded.
  std::string name;
  // The bare address "local@domain" without comments or folding. The local
  // part is written as a dot-atom when it is one, else as a quoted string
  // (escaping '"' and '\'); a domain literal keeps its brackets.
  std::string address;
};

// Parses `text` as exactly one mailbox. Failure texts begin with "mail: ".
Result<MailAddress> ParseAddress(std::string_view text);

}  // namespace quork::session
