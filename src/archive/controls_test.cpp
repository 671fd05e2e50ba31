/*
 * Checks the reading of control blocks at three levels. ParseExtension is given raw XML to test
 * names, text and booleans; ControlHeaders is given whole messages to test how errors are wrapped;
 * Type and GetShareID are tested from encoded message to answer, including which rule wins when
 * several elements are present.
 */
#include "archive/controls.h"

#include <gtest/gtest.h>

#include "crypto/bytes.h"

namespace quork::archive {
namespace {

// Encodes the XML the way a message carries it. Empty XML stays empty after encoding, which gives
// the empty-block cases below.
Message WithControls(std::string_view xml, std::string body = "") {
  Message m;
  m.controls = crypto::ToBytes(crypto::Base64Encode(crypto::AsBytes(xml)));
  m.body = crypto::ToBytes(body);
  return m;
}

// Gives nearly every text field a value of its own, so that two swapped fields would be noticed.
// The unknown attribute and element must not disturb the rest.
TEST(ParseExtensionTest, ReadsEveryField) {
  Result<XMPPControls> c = ParseExtension(R"(<quork xmlns="urn:x:ext" type="chat" version="2" content-type="text"
      ack=" true " unencrypted="1" noarchive="F" other="ignored">
    <convid>c1</convid><msgid>m1</msgid><mtpc>topic</mtpc>
    <notification silent="T"/><contact-request action="add" from="uid:a" to="uid:b"/>
    <noarchive>True</noarchive><senttime>1551683100000</senttime><mute action="on"/>
    <teamuserschanged/><share>armour</share><errorreceived>e</errorreceived>
    <onbehalf>uid:1</onbehalf><gnamec>name</gnamec><uaddg>uid:2,uid:3</uaddg><urmg>uid:4</urmg>
    <leftgroup>yes</leftgroup><groupavatar>etag1</groupavatar><groupcreated/><unknown>x</unknown>
  </quork>)");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->xml_namespace, "urn:x:ext");
  EXPECT_EQ(c->type, "chat");
  EXPECT_EQ(c->version, "2");
  EXPECT_EQ(c->content_type, "text");
  EXPECT_TRUE(c->ack);
  EXPECT_TRUE(c->unencrypted);
  // The attribute says F and the noarchive element says True; this line and the check of
  // no_archive below show that neither overwrites the other.
  EXPECT_FALSE(c->old_no_archive);
  EXPECT_EQ(c->conversation_id, "c1");
  EXPECT_EQ(c->message_id, "m1");
  EXPECT_EQ(c->topic, "topic");
  ASSERT_TRUE(c->notification);
  EXPECT_TRUE(c->notification->silent);
  ASSERT_TRUE(c->contact_request);
  EXPECT_EQ(c->contact_request->from, "uid:a");
  EXPECT_EQ(c->contact_request->to, "uid:b");
  EXPECT_TRUE(c->no_archive);
  EXPECT_EQ(c->sent_time_in_millis, "1551683100000");
  ASSERT_TRUE(c->mute);
  EXPECT_EQ(c->mute->action, "on");
  EXPECT_TRUE(c->team_user);
  EXPECT_EQ(c->share, "armour");
  EXPECT_EQ(c->error, "e");
  EXPECT_EQ(c->on_behalf, "uid:1");
  EXPECT_EQ(c->group_name_changed, "name");
  EXPECT_EQ(c->group_users_added, "uid:2,uid:3");
  EXPECT_EQ(c->group_users_removed, "uid:4");
  EXPECT_EQ(c->group_user_left, "yes");
  ASSERT_TRUE(c->group_avatar_changed);
  EXPECT_EQ(c->group_avatar_changed->etag, "etag1");
  EXPECT_TRUE(c->group_created);
}

// The root carries a prefix bound to an unrelated namespace and is accepted all the same, because
// only local names are compared. The CDATA "ab" and the text "c" are joined, while the text of the
// nested element is left out.
TEST(ParseExtensionTest, PrefixedNamesAndCdataAreRead) {
  Result<XMPPControls> c =
      ParseExtension(R"(<x:quork xmlns:x="urn:other"><x:share><![CDATA[ab]]>c<b>skipped</b></x:share></x:quork>)");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->share, "abc");
}

// Runs each spelling through both an element and an attribute, since they reach the boolean parser
// by different routes.
TEST(ParseExtensionTest, Booleans) {
  struct Case {
    std::string text;
    bool ok, value;
  } cases[] = {
      {"1", true, true},     {"t", true, true},      {"T", true, true},      {"TRUE", true, true},
      {"true", true, true},  {"True", true, true},   {" true\n", true, true}, {"0", true, false},
      {"f", true, false},    {"F", true, false},     {"FALSE", true, false}, {"false", true, false},
      {"False", true, false}, {"", true, false},     {"yes", false, false},  {"tRUE", false, false},
      {"2", false, false},
  };
  for (const Case& c : cases) {
    // The text is pasted into the markup unescaped, so a new case must not contain characters that
    // are special in XML.
    Result<XMPPControls> element = ParseExtension("<quork><noarchive>" + c.text + "</noarchive></quork>");
    Result<XMPPControls> attribute = ParseExtension("<quork ack=\"" + c.text + "\"/>");
    // Fatal, because the checks below dereference the result or read its error, and each is valid
    // only in the matching state.
    ASSERT_EQ(element.has_value(), c.ok) << c.text;
    ASSERT_EQ(attribute.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(element->no_archive, c.value) << c.text;
      EXPECT_EQ(attribute->ack, c.value) << c.text;
    } else {
      // The message quotes the trimmed text. Comparing it with the case's own text works because
      // the rejected spellings have no white space around them.
      EXPECT_EQ(element.error().text(), "parsing \"" + c.text + "\" as a boolean: invalid syntax");
    }
  }
}

TEST(ParseExtensionTest, UnreadableBlocks) {
  // Empty input succeeds, in contrast to the three blanks in the list below, which contain no root
  // element and fail.
  EXPECT_TRUE(ParseExtension(""));
  // The first two are well-formed with the wrong root, one of them prefixed; the others fail in
  // the XML reader itself.
  for (std::string_view xml : {"<other/>", "<ns:other xmlns:ns=\"urn:x:ext\"/>", "<quork>", "not xml", "   "}) {
    EXPECT_FALSE(ParseExtension(xml)) << xml;
  }
  EXPECT_EQ(ParseExtension("<other/>").error().text(), "expected element <quork> but have <other>");
}

// The prefix tells which stage failed: "<nil>" already fails as Base64, while the second message
// decodes well and fails on its root element.
TEST(ControlHeadersTest, ErrorsAreWrapped) {
  Message absent;
  absent.controls = crypto::ToBytes("<nil>");
  Result<XMPPControls> not_base64 = ControlHeaders(absent);
  ASSERT_FALSE(not_base64);
  // Only the prefix is compared, as the remainder is the decoder's own wording. The second error
  // is compared in full because the parser's text is fixed too.
  EXPECT_TRUE(not_base64.error().text().starts_with("could not decode message control headers: "))
      << not_base64.error().text();

  Result<XMPPControls> not_quork = ControlHeaders(WithControls("<x/>"));
  ASSERT_FALSE(not_quork);
  EXPECT_EQ(not_quork.error().text(),
            "could not parse message control heanders: expected element <quork> but have <x>");
}

// Most cases set two rules against each other, so moving a test within Classify makes one of them
// fail. The leftgroup and groupavatar cases with empty content show that presence alone is not
// enough for these: with a body the message falls through to chat, without one to unknown.
TEST(ClassifyTest, FirstMatchingRuleDecides) {
  struct Case {
    const char* what;
    std::string xml;
    std::string body;
    MessageType want;
  } cases[] = {
      {"share wins over a name change", "<quork><share>s</share><gnamec>n</gnamec></quork>", "", MessageType::kShare},
      {"contact request is filed as a share", "<quork><contact-request action=\"a\"/></quork>", "b", MessageType::kShare},
      {"name change", "<quork><gnamec>n</gnamec><leftgroup>x</leftgroup></quork>", "", MessageType::kGroupNameChanged},
      {"added wins over a name change", "<quork><gnamec>n</gnamec><uaddg>u</uaddg></quork>", "",
       MessageType::kGroupUsersAdded},
      {"removed with a name change", "<quork><gnamec>n</gnamec><urmg>u</urmg></quork>", "",
       MessageType::kGroupUsersRemoved},
      {"added wins over removed", "<quork><urmg>u</urmg><uaddg>u</uaddg></quork>", "", MessageType::kGroupUsersAdded},
      {"left", "<quork><leftgroup>u</leftgroup></quork>", "body", MessageType::kGroupUserLeft},
      {"empty left is no change", "<quork><leftgroup/></quork>", "body", MessageType::kChat},
      {"avatar", "<quork><groupavatar>e</groupavatar></quork>", "body", MessageType::kGroupAvatarChanged},
      {"avatar without etag", "<quork><groupavatar/></quork>", "", MessageType::kUnknown},
      {"empty block with a body", "", "body", MessageType::kChat},
      {"empty block without a body", "", "", MessageType::kUnknown},
      {"other elements only", "<quork><convid>c</convid></quork>", "body", MessageType::kChat},
  };
  for (const Case& c : cases) {
    // Goes through Type rather than Classify, so each case also covers decoding and parsing.
    Result<MessageType> type = Type(WithControls(c.xml, c.body));
    ASSERT_TRUE(type) << c.what << ": " << type.error().text();
    EXPECT_EQ(*type, c.want) << c.what;
  }
}

// The id comes back exactly as written in the block, with no attempt to decrypt it. An undecodable
// block gives an error and not an empty id.
TEST(ClassifyTest, ShareIdComesFromTheBlock) {
  Result<std::string> id = GetShareID(WithControls("<quork><share>armour</share></quork>"));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "armour");
  Message bad;
  bad.controls = crypto::ToBytes("%%%");
  EXPECT_FALSE(GetShareID(bad));
}

}  // namespace
}  // namespace quork::archive
