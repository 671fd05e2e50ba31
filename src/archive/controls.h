// The control block of an archived message: Base64 of a small XML document
// whose root element has the local name "quork". It says what kind of
// message it is and carries the encrypted details of that kind.
//
// Elements and attributes are matched by local name (namespaces are not
// checked); unknown ones are ignored. Booleans accept 1 t T TRUE true True
// and 0 f F FALSE false False, white space around them ignored, empty meaning
// false; any other text makes the block unreadable.
//
// Stateless and thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "archive/message.h"
#include "frame/error.h"

namespace quork::archive {

struct ContactRequest {
  std::string action;
  std::string from;
  std::string to;
};

struct Notification {
  bool silent = false;
};

struct Mute {
  std::string action;
};

struct GroupAvatar {
  std::string etag;
};

// Every field is optional; absent elements leave their zero value.
struct XMPPControls {
  std::string xml_namespace;                     // attribute xmlns
  std::string type;                              // attribute type
  std::string version;                           // attribute version
  std::string conversation_id;                   // <convid>
  std::string message_id;                        // <msgid>
  std::string topic;                             // <mtpc>
  std::optional<Notification> notification;     // <notification silent="">
  std::string content_type;                      // attribute content-type
  std::optional<ContactRequest> contact_request;  // <contact-request action="" from="" to="">
  bool no_archive = false;                       // <noarchive>
  bool ack = false;                              // attribute ack
  std::string sent_time_in_millis;               // <senttime>
  std::optional<Mute> mute;                      // <mute action="">
  bool team_user = false;                        // <teamuserschanged/> present
  std::string share;                             // <share>: share id, Saltpack armour for the member
  std::string error;                             // <errorreceived>
  bool unencrypted = false;                      // attribute unencrypted
  bool old_no_archive = false;                   // attribute noarchive
  std::string on_behalf;                         // <onbehalf>: who caused a group change
  std::string group_name_changed;                // <gnamec>: new group name, Saltpack armour
  std::string group_users_added;                 // <uaddg>: comma-separated user ids
  std::string group_users_removed;               // <urmg>: comma-separated user ids
  std::string group_user_left;                   // <leftgroup>
  std::optional<GroupAvatar> group_avatar_changed;  // <groupavatar>etag</groupavatar>
  bool group_created = false;                    // <groupcreated/> present
};

// Reads raw XML bytes. Empty input gives an empty record without reading any
// XML. Fails with the XML reader's error, "expected element <quork> but have
// <x>", or "parsing \"x\" as a boolean: invalid syntax" for a bad boolean.
Result<XMPPControls> ParseExtension(std::string_view raw);

// Base64-decodes the message's control text (failure wrapped as "could not
// decode message control headers") and parses it (failure wrapped as "could
// not parse message control heanders").
Result<XMPPControls> ControlHeaders(const Message& message);

// Classifies a message by its control block (already read) and its body.
MessageType Classify(const XMPPControls& controls, const Message& message);

// Reads the control block and classifies; the error is ControlHeaders'.
Result<MessageType> Type(const Message& message);

// The control block's share reference, or ControlHeaders' error.
Result<std::string> GetShareID(const Message& message);

}  // namespace quork::archive
