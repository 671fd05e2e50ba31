/*
 * Exercises the path from archived messages to exported records. The fixture creates fresh keys,
 * seals texts for the member or for somebody else, wraps them in messages and runs them through
 * decryptAndComposeConversation, after which the tests compare the records, the conversation name
 * and the captured log lines. A LogCapture has to exist before composing starts, or the lines it
 * is meant to hold are missed. The tests at the end need no keys: they call New, userLabel,
 * getName and findSender directly to pin down how names are joined, trimmed and replaced.
 */
#include "archive/compose.h"

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "crypto/bytes.h"
#include "crypto/protect.h"
#include "archive/fakes_for_test.h"
#include "frame/log.h"

namespace quork::archive {
namespace {

// The membership id and the id in the nested user record differ on purpose. Lookups go by
// "uid:ann", while a record's sender_id is expected to be "user-record-uid:ann", so mixing up the
// two ids shows up as a failure.
backend::TeamsTeamMember Member(std::string id, std::string first, std::string last) {
  backend::TeamsTeamMember m;
  m.user_id = id;
  m.user.user_id = "user-record-" + id;
  m.user.firstname = std::move(first);
  m.user.lastname = std::move(last);
  return m;
}

using archive::testing::LogCapture;

// Each test gets its own keys, members and cache. Texts are sealed from sender_key_ to key_, the
// key that composing opens them with; other_key_ serves to seal what the member cannot read.
class ComposeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<crypto::KeyPair> member = crypto::CreateMessagingEncryptionKey("uid:me");
    Result<crypto::KeyPair> other = crypto::CreateMessagingEncryptionKey("uid:other");
    Result<crypto::KeyPair> sender = crypto::CreateMessagingEncryptionKey("uid:ann");
    // A fatal failure here leaves SetUp before the results are dereferenced, and GoogleTest then
    // does not run the test body.
    ASSERT_TRUE(member && other && sender);
    key_ = member->private_key;
    other_key_ = other->private_key;
    sender_key_ = sender->private_key;
    // Bob lacks a last name and uid:nameless lacks both, which brings out the differences between
    // the name functions. The ids uid:x, uid:gone and uid:stranger used below are left out of this
    // list so that they count as non-members.
    members_ = {Member("uid:ann", "Ann", "Lee"), Member("uid:bob", "Bob", ""), Member("uid:me", "Me", "Too"),
                Member("uid:nameless", "", "")};
  }

  // Saltpack armour of `text` for `recipient` (the member by default).
  std::string Seal(std::string_view text, const crypto::Key* recipient = nullptr) {
    const crypto::Key& to = recipient ? *recipient : key_;
    Result<crypto::RawSecretKey> sender = crypto::SaltpackSecretKeyRaw(sender_key_.key, sender_key_.encoding);
    Result<crypto::RawSecretKey> rcpt = crypto::SaltpackSecretKeyRaw(to.key, to.encoding);
    // EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be
    // used in a function that returns a string.
    EXPECT_TRUE(sender && rcpt);
    Result<std::string> armor = crypto::EncryptArmor85(crypto::AsBytes(text), *sender, std::span(&rcpt->public_key, 1));
    EXPECT_TRUE(armor);
    return *armor;
  }
  static std::string B64(std::string_view text) { return crypto::Base64Encode(crypto::AsBytes(text)); }
  // The control XML is Base64-encoded here but the body is stored as given, so a caller that wants
  // a readable chat body must encode it first, as Chat does. Empty XML gives an empty control
  // block, and the body then decides the type.
  Message Msg(std::string id, std::string sender, std::string controls_xml, std::string body) {
    Message m;
    m.id = std::move(id);
    // The product, about 1.55e18, fits in 64 bits but not in 32, so the factors are long long.
    m.timestamp = 1551683100LL * 1000000000LL;
    m.sender = std::move(sender);
    m.recipient = "uid:me";
    m.controls = crypto::ToBytes(B64(controls_xml));
    m.body = crypto::ToBytes(body);
    return m;
  }
  // Two layers: the text is sealed to armour, then the armour is Base64-encoded. Composing has to
  // undo them in the reverse order, which is why decoding and decrypting fail with different log
  // lines.
  Message Chat(std::string id, std::string sender, std::string_view text) {
    return Msg(std::move(id), std::move(sender), "", B64(Seal(text)));
  }
  // The exported member is fixed as uid:me, so whether a message counts as sent or received
  // depends on its sender and recipient. Repeated calls within one test share cache_.
  Conversation Compose(const backend::TeamsGroup& group, const std::vector<Message>& messages) {
    return decryptAndComposeConversation(nullptr, group, "uid:me", messages, key_, members_, "tid:1", &cache_);
  }

  crypto::Key key_, other_key_, sender_key_;
  Members members_;
  crypto::saltpack::SharedSecretCache cache_;
};

TEST_F(ComposeTest, EveryKindBecomesItsRecord) {
  LogCapture logs;
  // The armour inside the XML is not Base64-encoded by itself, since Msg encodes the whole block.
  // The group changes come from uid:x, who is no member, so a correct sender name can only come
  // from the onbehalf element.
  std::vector<Message> messages = {
      Chat("m1", "uid:ann", "Hello"),
      Msg("m2", "uid:bob", "<quork><share>" + Seal("share-7") + "</share></quork>", "c2hhcmU="),
      Msg("m3", "uid:x", "<quork><onbehalf>uid:ann</onbehalf><gnamec>" + Seal("Crew") + "</gnamec></quork>", ""),
      Msg("m4", "uid:x", "<quork><onbehalf>uid:bob</onbehalf><uaddg>uid:ann,uid:stranger,,uid:bob</uaddg></quork>",
          "YWRk"),
      Msg("m5", "uid:x", "<quork><onbehalf>uid:gone</onbehalf><urmg>uid:nameless</urmg></quork>", ""),
      Msg("m6", "uid:x", "<quork><onbehalf>uid:nameless</onbehalf><leftgroup>uid:nameless</leftgroup></quork>", ""),
      Msg("m7", "uid:ann", "<quork><groupavatar>etag</groupavatar></quork>", ""),
  };
  Conversation c = Compose(backend::TeamsGroup{"gid:g1", "Group", Seal("Team")}, messages);

  EXPECT_EQ(c.user_id, "uid:me");
  EXPECT_EQ(c.team_id, "tid:1");
  EXPECT_EQ(c.id, "gid:g1");
  EXPECT_EQ(c.kind, "Group");
  EXPECT_EQ(c.name, "Team");
  // Seven messages give six records because the avatar change has no record. The assertion is
  // fatal since the indexing below relies on the size.
  ASSERT_EQ(c.messages.size(), 6u);

  const Export& chat = c.messages[0];
  EXPECT_EQ(chat.type, MessageType::kChat);
  EXPECT_EQ(chat.body, "Hello");
  EXPECT_EQ(chat.sender_name, "Ann Lee");
  EXPECT_EQ(chat.sender_id, "user-record-uid:ann");
  EXPECT_EQ(chat.message_id, "m1");
  EXPECT_EQ(chat.timestamp, 1551683100LL * 1000000000LL);

  const Export& share = c.messages[1];
  EXPECT_EQ(share.type, MessageType::kShare);
  EXPECT_EQ(share.share_id, "share-7");
  // The body of a share is carried over still encoded; only the share id from the control block is
  // decrypted.
  EXPECT_EQ(share.body, "c2hhcmU=");
  EXPECT_EQ(share.sender_name, "Bob");

  const Export& renamed = c.messages[2];
  EXPECT_EQ(renamed.type, MessageType::kGroupNameChanged);
  EXPECT_EQ(renamed.body, "Crew");
  EXPECT_EQ(renamed.sender_name, "Ann Lee");

  const Export& added = c.messages[3];
  EXPECT_EQ(added.type, MessageType::kGroupUsersAdded);
  // The list "uid:ann,uid:stranger,,uid:bob" keeps its four positions: the stranger and the empty
  // entry both become empty names. Bob keeps a trailing space here because first and last name are
  // joined untrimmed, whereas sender_name is trimmed to "Bob".
  EXPECT_EQ(added.affected_names, (std::vector<std::string>{"Ann Lee", "", "", "Bob "}));
  EXPECT_EQ(added.sender_name, "Bob");
  EXPECT_EQ(added.body, "YWRk");

  const Export& removed = c.messages[4];
  EXPECT_EQ(removed.type, MessageType::kGroupUsersRemoved);
  EXPECT_EQ(removed.affected_names, (std::vector<std::string>{" "}));
  // uid:gone is not a member, so there is no user record to take a name or an id from.
  EXPECT_EQ(removed.sender_name, "Unknown");
  EXPECT_EQ(removed.sender_id, "");

  const Export& left = c.messages[5];
  EXPECT_EQ(left.type, MessageType::kGroupUserLeft);
  // uid:nameless is a member, yet a user without names is reported just like a missing one, with
  // the id left empty as well.
  EXPECT_EQ(left.sender_name, "Unknown");
  EXPECT_EQ(left.sender_id, "");

  EXPECT_EQ(logs.lines(), (std::vector<std::string>{"info: unsupported message type, skipping."}));
}

// Each message from "a" to "h" breaks at a different point, and the readable "i" at the end shows
// that a failure does not stop the ones after it.
TEST_F(ComposeTest, UnreadableMessagesAreLoggedAndLeftOut) {
  LogCapture logs;
  Message absent_controls = Chat("a", "uid:ann", "x");
  // The body stays valid, so only the control text can be at fault: angle brackets are not Base64
  // characters.
  absent_controls.controls = crypto::ToBytes("<nil>");
  Message bad_body = Msg("c", "uid:ann", "", "not base64!");
  std::vector<Message> messages = {
      absent_controls,
      Msg("b", "uid:ann", "<quork/>", ""),
      bad_body,
      Msg("d", "uid:ann", "", B64(Seal("for someone else", &other_key_))),
      Msg("e", "uid:ann", "", "<nil>"),
      Msg("f", "uid:ann", "<quork><contact-request action=\"add\"/></quork>", ""),
      Msg("g", "uid:ann", "<quork><gnamec>garbage</gnamec></quork>", ""),
      Msg("h", "uid:ann", "<other/>", "body"),
      Chat("i", "uid:ann", "kept"),
  };
  Conversation c = Compose(backend::TeamsGroup{"gid:g1", "Group", ""}, messages);
  ASSERT_EQ(c.messages.size(), 1u);
  EXPECT_EQ(c.messages[0].body, "kept");

  std::vector<std::string> lines = logs.lines();
  // Eight messages are left out but seven lines are expected, because "e", whose body is "<nil>",
  // is dropped without one. Prefixes are compared where the rest of the line comes from a lower
  // layer.
  std::vector<std::string> want_prefixes = {
      "error: Message type could not be determined, skipping: could not decode message control headers: ",
      "error: Unknown message type, skipping.",
      "error: Text message could not be decoded, skipping: ",
      "error: Text message could not be decrypted, skipping: ",
      "error: share could not be decrypted, skipping: ",
      "error: Group name change control message could not be decrypted, skipping: ",
      "error: Message type could not be determined, skipping: could not parse message control heanders: "
      "expected element <quork> but have <other>",
  };
  ASSERT_EQ(lines.size(), want_prefixes.size());
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with(want_prefixes[i])) << lines[i];
}

// A conversation's left-out messages are logged while its budget lasts,
// one line then says the log stops, and all of them are still counted and
// listed; the parts of one conversation share the budget.
TEST_F(ComposeTest, SkipLogsOfAConversationStopAtItsBudget) {
  LogCapture logs;
  std::vector<Message> unreadable;
  for (int i = 0; i < 5; ++i) unreadable.push_back(Msg("u" + std::to_string(i), "uid:ann", "", "not base64!"));
  SkipLogBudget budget{.lines = 3};
  Conversation into;
  into.id = "gid:g1";
  const Result<crypto::saltpack::Keyring> keyring = key_.SaltpackKeyring();
  // The parts hold two and three messages. With a shared budget of 3 the first part logs two
  // lines, the second logs one more and then the closing line, four in all; a budget restarted for
  // each part would log all five messages and no closing line.
  composeRecords(nullptr, std::span(unreadable).first(2), keyring, members_, &cache_, into, &budget);
  composeRecords(nullptr, std::span(unreadable).subspan(2), keyring, members_, &cache_, into, &budget);
  EXPECT_EQ(into.skipped[skip::kTextUndecodable], 5);
  ASSERT_EQ(into.left_out.size(), 5u);
  // Entries are appended across both calls in message order, so the last one comes from the second
  // part.
  EXPECT_EQ(into.left_out[4].message_id, "u4");
  std::vector<std::string> lines = logs.lines();
  ASSERT_EQ(lines.size(), 4u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].starts_with("error: Text message could not be decoded")) << lines[i];
  EXPECT_EQ(lines[3],
            "error: Further messages of conversation [gid:g1] left out are not logged; skipped.jsonl lists them");
}

// A one-to-one conversation is named after the other party, found from its messages, and a group
// after its decrypted name. Where that yields nothing, and for other kinds, the group id without
// its prefix is used: "gid:g1" becomes "g1" and "plain" stays as it is.
TEST_F(ComposeTest, DisplayNames) {
  Message to_me = Chat("m1", "uid:ann", "hi");
  Message from_me = Chat("m1", "uid:me", "hi");
  // When the member is the sender, the other party is the recipient, hence "Bob_" and not a label
  // for uid:me.
  from_me.recipient = "uid:bob";
  Message stranger = Chat("m1", "uid:stranger", "hi");
  Message nameless = Chat("m1", "uid:nameless", "hi");
  struct Case {
    const char* what;
    backend::TeamsGroup group;
    std::vector<Message> messages;
    std::string want;
  } cases[] = {
      {"one-to-one, sent to the member", {"gid:o1", "OneToOneGeneral", ""}, {to_me}, "Ann_Lee"},
      {"one-to-one, sent by the member", {"gid:o1", "OneToOneGeneral", ""}, {from_me}, "Bob_"},
      {"one-to-one with a non-member", {"gid:o1", "OneToOneGeneral", ""}, {stranger}, "o1"},
      {"one-to-one with a member without names", {"gid:o1", "OneToOneGeneral", ""}, {nameless}, "_"},
      {"one-to-one without messages", {"gid:o1", "OneToOneGeneral", ""}, {}, "o1"},
      {"group", {"gid:g1", "Group", Seal("Crew")}, {}, "Crew"},
      {"group name for someone else", {"gid:g1", "Group", Seal("Crew", &other_key_)}, {}, "g1"},
      {"group without name", {"gid:g1", "Group", ""}, {}, "g1"},
      {"other kind", {"gid:x1", "Channel", Seal("Crew")}, {to_me}, "x1"},
      {"id without prefix", {"plain", "Other", ""}, {}, "plain"},
  };
  for (const Case& c : cases) EXPECT_EQ(Compose(c.group, c.messages).name, c.want) << c.what;
}

// The joined name is trimmed, so " Ann " with " " gives "Ann". If nothing remains, the name
// becomes "Unknown" and the id is dropped, even though the user was found.
TEST(RecordTest, SenderNames) {
  struct Case {
    std::string first, last;
    bool found;
    std::string want_name, want_id;
  } cases[] = {
      {"Ann", "Lee", true, "Ann Lee", "rec"}, {"Ann", "", true, "Ann", "rec"},  {"", "Lee", true, "Lee", "rec"},
      {" Ann ", " ", true, "Ann", "rec"},    {"", "", true, "Unknown", ""},    {"Ann", "Lee", false, "Unknown", ""},
  };
  for (const Case& c : cases) {
    backend::UsersUser user;
    user.firstname = c.first;
    user.lastname = c.last;
    user.user_id = "rec";
    Message m;
    m.id = "m";
    Export e = New(m, c.found ? &user : nullptr, MessageType::kChat);
    EXPECT_EQ(e.sender_name, c.want_name) << c.first << "|" << c.last;
    EXPECT_EQ(e.sender_id, c.want_id) << c.first << "|" << c.last;
  }
}

TEST(LabelTest, MembersAndStrangers) {
  // uid:1 appears twice to show that the first entry wins.
  Members members = {Member("uid:1", "Ann", "Lee"), Member("uid:2", "", ""), Member("uid:1", "Second", "Entry")};
  EXPECT_EQ(userLabel("uid:1", members), "Ann_Lee");
  EXPECT_EQ(userLabel("uid:2", members), "_");
  EXPECT_EQ(userLabel("uid:3", members), "uid:3");
  // Ids are compared case-sensitively, so this one is a stranger and comes back unchanged as its
  // own label.
  EXPECT_EQ(userLabel("UID:1", members), "UID:1");
  EXPECT_EQ(getName("uid:1", members), "Ann Lee");
  // A lone space means a member without names, an empty string means no such member.
  EXPECT_EQ(getName("uid:2", members), " ");
  EXPECT_EQ(getName("uid:3", members), "");
  ASSERT_NE(findSender("uid:1", members), nullptr);
  EXPECT_EQ(findSender("uid:1", members)->firstname, "Ann");
  EXPECT_EQ(findSender("uid:3", members), nullptr);
}

}  // namespace
}  // namespace quork::archive
