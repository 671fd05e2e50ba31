// Fuzz target: a conversation of archived messages from control block to
// transcript lines, with a fixed set of keys. Each message's control block is
// given as XML (encoded to Base64 here, as the backend sends it) or as raw
// text; its body as plaintext sealed here for the exported member, or as raw
// text. "@@" in the XML stands for the sealed armour of the message's
// plaintext, so that share ids and group names reach their decryption too.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "archive/compose.h"
#include "archive/controls.h"
#include "archive/templates.h"
#include "crypto/base85.h"
#include "crypto/bytes.h"
#include "crypto/protect.h"
#include "crypto/saltpack.h"
#include "frame/log.h"
#include "fuzz_input.h"

// Its own namespace, so that every target can share one unit in the regression check.
namespace quork::fuzz::controls_target {

namespace {

using namespace quork;
using quork::fuzz::FuzzInput;

// The member's key is held in two forms that must stay the same key: member seals the inputs, and
// member_key is what composing opens them with.
struct Fixture {
  crypto::Key member_key;  // the exported member's private messaging key
  crypto::RawSecretKey member;
  crypto::RawSecretKey sender;
  archive::Members members;
};

// Derives the pair from one repeated byte, so the keys are the same in every run and a saved input
// replays alike.
crypto::RawSecretKey FixedKey(uint8_t fill) {
  crypto::saltpack::SecretKeyBytes bytes;
  bytes.fill(fill);
  return crypto::RawSecretKey::FromPrivate(bytes);
}

// Built on the first call and reused for later inputs, which spares each run the key derivation.
// The returned reference stays valid until the program ends.
const Fixture& Keys() {
  static const Fixture fixture = [] {
    // Replaces the log sink with one that discards its lines, since malformed inputs would
    // otherwise log on nearly every run. Doing it here puts it ahead of any composing.
    log::SetSink([](std::string_view) {});
    Fixture f;
    f.member = FixedKey(0x11);
    f.sender = FixedKey(0x22);
    // Encodes the same private bytes that member holds; were the two to differ, nothing sealed by
    // SealFor could be opened and the decrypted paths would go untested.
    f.member_key.key = crypto::Base64Encode(f.member.private_key);
    f.member_key.encoding = "base64";
    f.member_key.protocol = "Saltpack";
    f.member_key.usage = "MessagingEncryption";
    const std::array<std::array<const char*, 3>, 4> people = {{{"uid:ann", "Ann", "Lee"},
                                                               {"uid:bob", "Bob", ""},
                                                               {"uid:me", "Me", "Too"},
                                                               {"uid:nameless", "", ""}}};
    for (const auto& [id, first, last] : people) {
      backend::TeamsTeamMember m;
      m.user_id = id;
      m.user.user_id = std::string("user-") + id;
      m.user.firstname = first;
      m.user.lastname = last;
      f.members.push_back(m);
    }
    return f;
  }();
  return fixture;
}

// Pins the ephemeral secret and the payload key instead of leaving them to chance, so that a
// finding can be reproduced from its input. A sealing failure gives an empty string and the run
// goes on.
std::string SealFor(std::string_view plaintext) {
  const Fixture& f = Keys();
  crypto::saltpack::SealOptions options;
  options.ephemeral_secret = crypto::saltpack::SecretKeyBytes{};
  options.ephemeral_secret->fill(0x33);
  options.payload_key = std::array<uint8_t, 32>{};
  auto sealed = crypto::saltpack::Seal(crypto::AsBytes(plaintext), f.sender, std::span(&f.member.public_key, 1), options);
  return sealed ? crypto::Base85Encode(*sealed) : std::string();
}

std::string Replace(std::string text, std::string_view marker, const std::string& with) {
  // The search resumes behind the inserted text, so a marker inside the replacement is not
  // expanded again and the loop ends. With "X", "a@@b@@" becomes "aXbX".
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + with.size())) {
    text.replace(at, marker.size(), with);
  }
  return text;
}

// Returns null for types without a template here, such as avatar changes, and the caller passes
// over those records.
std::shared_ptr<const archive::ExportWriter> WriterFor(archive::MessageType type) {
  using archive::MessageType;
  switch (type) {
    case MessageType::kChat: return archive::TemplateTextMessage();
    case MessageType::kShare: return archive::TemplateShare();
    case MessageType::kGroupNameChanged: return archive::TemplateTextGroupNameChanged();
    case MessageType::kGroupUsersAdded: return archive::TemplateUserAdded();
    case MessageType::kGroupUsersRemoved: return archive::TemplateUserRemoved();
    case MessageType::kGroupUserLeft: return archive::TemplateUserLeft();
    default: return nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Fixture& keys = Keys();
  FuzzInput in(data, size);
  // uid:stranger and the empty id are not in the fixture's members, which brings the
  // unknown-sender paths within reach.
  static constexpr const char* kPeople[] = {"uid:ann", "uid:bob", "uid:me", "uid:nameless", "uid:stranger", ""};
  static constexpr const char* kKinds[] = {"OneToOneGeneral", "Group", "Channel"};

  backend::TeamsGroup group;
  // The 3 must match the number of entries in kKinds.
  group.group_type = kKinds[in.Pick(3)];
  group.group_id = "gid:" + std::string(in.Text());
  const uint8_t group_flags = in.Byte();
  const std::string_view group_name = in.Field();
  // Bit 0 chooses between a sealed name, which can be decrypted, and raw text, which tests the
  // failure path.
  group.name = group_flags & 1 ? SealFor(group_name) : std::string(group_name);

  std::vector<archive::Message> messages;
  const size_t count = 1 + in.Pick(8);
  // Ends early once the input is used up, so there may be fewer messages than count, or none.
  for (size_t i = 0; i < count && !in.empty(); ++i) {
    const uint8_t flags = in.Byte();
    archive::Message m;
    m.id = "m" + std::to_string(i);
    const uint64_t base = in.Byte();
    // The shift is done unsigned, where bits pushed off the top are simply lost, and the cast then
    // reaches negative times too: 0x80 shifted by 56 becomes the smallest int64_t.
    m.timestamp = static_cast<int64_t>(base << in.Pick(64));
    m.sender = kPeople[in.Pick(std::size(kPeople))];
    m.recipient = kPeople[in.Pick(std::size(kPeople))];
    const std::string_view xml = in.Field();
    const std::string_view plaintext = in.Field();
    // Bit 1 puts the armour in the body and bit 2 puts it in place of the markers, so sealing is
    // skipped when neither is set. Bit 0 independently decides whether the control text is
    // Base64-encoded: flags 5 means encoded controls with armour inside and a raw body.
    const std::string armour = flags & 6 ? SealFor(plaintext) : std::string();
    const std::string controls = flags & 4 ? Replace(std::string(xml), "@@", armour) : std::string(xml);
    m.controls = crypto::ToBytes(flags & 1 ? crypto::Base64Encode(crypto::AsBytes(controls)) : controls);
    m.body = crypto::ToBytes(flags & 2 ? crypto::Base64Encode(crypto::AsBytes(armour)) : std::string(plaintext));
    (void)archive::Type(m);
    (void)archive::GetShareID(m);
    messages.push_back(std::move(m));
  }

  // Created anew for each input, so no result depends on inputs that ran before.
  crypto::saltpack::SharedSecretCache cache;
  archive::Conversation conversation = archive::decryptAndComposeConversation(
      nullptr, group, "uid:me", messages, keys.member_key, keys.members, "tid:1", &cache);
  archive::StringOutput out;
  (void)archive::TemplateTextConversationName()->Execute(out, std::string_view(conversation.name));
  for (const archive::Export& record : conversation.messages) {
    // Input may be rejected while composing, but a record that was composed must render without an
    // error; this is the property the target checks beyond not crashing.
    if (auto writer = WriterFor(record.type)) FUZZ_CHECK(writer->Execute(out, &record).has_value());
  }
  return 0;
}

}  // namespace quork::fuzz::controls_target
