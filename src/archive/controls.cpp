/*
 * Turns the control text of a message into an XMPPControls record and derives the message type
 * from it. ControlHeaders decodes the Base64 and hands the bytes to ParseExtension, which fills
 * the record from the XML; Classify then picks one type from that record and the body. Type and
 * GetShareID each run the whole reading again, so a caller that needs several answers does better
 * to call ControlHeaders once and pass the result to Classify. Failures travel up as error
 * results, with ControlHeaders adding which of the two stages failed.
 */
#include "archive/controls.h"

#include <pugixml.hpp>

#include <fmt/format.h>

#include "crypto/bytes.h"

namespace quork::archive {
namespace {

// Cuts up to the first colon, so "x:share" gives "share". The view points into the caller's
// string, which for XML names means the document must outlive it.
std::string_view LocalName(const char* name) {
  std::string_view n(name);
  if (size_t colon = n.find(':'); colon != std::string_view::npos) n.remove_prefix(colon + 1);
  return n;
}

// Returns a view into s, empty if s is all white space. For " true " the first kept index is 1 and
// the last 4, giving a length of 4.
std::string_view TrimControlSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t begin = s.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

Result<bool> ParseBool(std::string_view text) {
  std::string_view t = TrimControlSpace(text);
  // Empty text counts as false before the lists are tried, so ack="" and an empty noarchive
  // element are valid and mean false.
  if (t.empty()) return false;
  // Whole spellings are compared, not letters regardless of case, so "tRUE" is an error.
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (t == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (t == no) return false;
  }
  return std::unexpected(Error(fmt::format("parsing \"{}\" as a boolean: invalid syntax", t)));
}

// The element's own character data (text and CDATA children, in order);
// text inside nested elements does not count.
std::string Text(const pugi::xml_node& element) {
  std::string out;
  for (pugi::xml_node child : element.children()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) out += child.value();
  }
  return out;
}

// An absent attribute and an empty one both give an empty string. If two prefixed attributes share
// a local name, the last one wins.
std::string Attribute(const pugi::xml_node& element, std::string_view local) {
  std::string value;
  for (pugi::xml_attribute attr : element.attributes()) {
    if (LocalName(attr.name()) == local) value = attr.value();
  }
  return value;
}

// Leaves out untouched when the attribute is absent, so the field keeps its default. One
// unreadable value fails the whole read, even if another attribute with the same local name is
// fine.
Status ReadBoolAttribute(const pugi::xml_node& element, std::string_view local, bool& out) {
  for (pugi::xml_attribute attr : element.attributes()) {
    if (LocalName(attr.name()) != local) continue;
    Result<bool> value = ParseBool(attr.value());
    if (!value) return std::unexpected(value.error());
    out = *value;
  }
  return {};
}

}  // namespace

Result<XMPPControls> ParseExtension(std::string_view raw) {
  XMPPControls c;
  // A message without a control block is legal and gives an empty record. Input of white space
  // alone is not empty in this sense and fails as XML.
  if (raw.empty()) return c;
  pugi::xml_document doc;
  // load_buffer works on its own copy, so raw is not changed. The default options drop text nodes
  // made only of white space, so an element holding just blanks reads as empty.
  pugi::xml_parse_result parsed = doc.load_buffer(raw.data(), raw.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!parsed) {
    return std::unexpected(Error(fmt::format("XML syntax error at offset {}: {}", parsed.offset, parsed.description())));
  }
  pugi::xml_node root = doc.document_element();
  if (root.empty()) return std::unexpected(Error("XML syntax error: no root element"));
  if (LocalName(root.name()) != "quork") {
    return std::unexpected(Error(fmt::format("expected element <quork> but have <{}>", LocalName(root.name()))));
  }

  // The xmlns attribute is the default namespace declaration itself.
  c.xml_namespace = root.attribute("xmlns").value();
  c.type = Attribute(root, "type");
  c.version = Attribute(root, "version");
  c.content_type = Attribute(root, "content-type");
  // The noarchive attribute goes to old_no_archive, while the element of the same name below sets
  // no_archive; the two are kept apart.
  for (auto [name, field] : {std::pair{"ack", &c.ack}, {"unencrypted", &c.unencrypted}, {"noarchive", &c.old_no_archive}}) {
    if (Status read = ReadBoolAttribute(root, name, *field); !read) return std::unexpected(read.error());
  }

  // Elements may come in any order, and a repeated one overwrites the earlier value.
  for (pugi::xml_node child : root.children()) {
    if (child.type() != pugi::node_element) continue;
    std::string_view name = LocalName(child.name());
    if (name == "convid") {
      c.conversation_id = Text(child);
    } else if (name == "msgid") {
      c.message_id = Text(child);
    } else if (name == "mtpc") {
      c.topic = Text(child);
    } else if (name == "notification") {
      Notification n;
      if (Status read = ReadBoolAttribute(child, "silent", n.silent); !read) return std::unexpected(read.error());
      c.notification = n;
    } else if (name == "contact-request") {
      // Set by the element's presence alone, even without attributes, and Classify tests only that
      // presence.
      c.contact_request = ContactRequest{Attribute(child, "action"), Attribute(child, "from"), Attribute(child, "to")};
    } else if (name == "noarchive") {
      Result<bool> value = ParseBool(Text(child));
      if (!value) return std::unexpected(value.error());
      c.no_archive = *value;
    } else if (name == "senttime") {
      c.sent_time_in_millis = Text(child);
    } else if (name == "mute") {
      c.mute = Mute{Attribute(child, "action")};
    } else if (name == "teamuserschanged") {
      // Presence is what counts here; any text inside the element is ignored, unlike noarchive,
      // whose text is read as a boolean.
      c.team_user = true;
    } else if (name == "share") {
      c.share = Text(child);
    } else if (name == "errorreceived") {
      c.error = Text(child);
    } else if (name == "onbehalf") {
      c.on_behalf = Text(child);
    } else if (name == "gnamec") {
      c.group_name_changed = Text(child);
    } else if (name == "uaddg") {
      c.group_users_added = Text(child);
    } else if (name == "urmg") {
      c.group_users_removed = Text(child);
    } else if (name == "leftgroup") {
      c.group_user_left = Text(child);
    } else if (name == "groupavatar") {
      c.group_avatar_changed = GroupAvatar{Text(child)};
    } else if (name == "groupcreated") {
      c.group_created = true;
    }
  }
  return c;
}

Result<XMPPControls> ControlHeaders(const Message& message) {
  Result<crypto::Bytes> raw = crypto::Base64DecodePublic(AsText(message.controls));
  if (!raw) return std::unexpected(raw.error().Wrap("could not decode message control headers"));
  Result<XMPPControls> controls =
      ParseExtension(std::string_view(reinterpret_cast<const char*>(raw->data()), raw->size()));
  if (!controls) return std::unexpected(controls.error().Wrap("could not parse message control heanders"));
  return controls;
}

// The first matching rule decides, so the order of the tests is part of the result. A block with
// both share and gnamec is a share, and one with both uaddg and urmg counts as users added.
MessageType Classify(const XMPPControls& c, const Message& message) {
  if (!c.share.empty()) return MessageType::kShare;
  // A contact request is filed with the shares; its empty reference then
  // fails to open and the message is skipped there.
  if (c.contact_request) return MessageType::kShare;
  // A name change gives way to membership changes: gnamec together with uaddg is classified as
  // users added.
  if (!c.group_name_changed.empty() && c.group_users_added.empty() && c.group_users_removed.empty()) {
    return MessageType::kGroupNameChanged;
  }
  if (!c.group_users_added.empty()) return MessageType::kGroupUsersAdded;
  if (!c.group_users_removed.empty()) return MessageType::kGroupUsersRemoved;
  if (!c.group_user_left.empty()) return MessageType::kGroupUserLeft;
  if (c.group_avatar_changed && !c.group_avatar_changed->etag.empty()) return MessageType::kGroupAvatarChanged;
  // Reached only when no control element has claimed the message. The body is not inspected beyond
  // being non-empty, so an undecodable one is still a chat here.
  if (!message.body.empty()) return MessageType::kChat;
  return MessageType::kUnknown;
}

Result<MessageType> Type(const Message& message) {
  Result<XMPPControls> controls = ControlHeaders(message);
  if (!controls) return std::unexpected(controls.error());
  return Classify(*controls, message);
}

// A block without a share element gives an empty string, not an error. The value is returned as it
// stands in the block, still sealed.
Result<std::string> GetShareID(const Message& message) {
  Result<XMPPControls> controls = ControlHeaders(message);
  if (!controls) return std::unexpected(controls.error());
  return std::move(controls->share);
}

}  // namespace quork::archive
