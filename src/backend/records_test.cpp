/*
 * Pins down the JSON form of the backend records by running hand-written cases through Encode and
 * Decode. The encoding tests compare exact text, so key order and the omission of empty values are
 * part of the contract. The decoding tests cover key matching, error wording, number ranges and
 * base64, and the last test sends filled records out and back and compares them with the
 * originals. The tests share no state and can run in any order.
 */
#include "backend/records.h"

#include <gtest/gtest.h>

namespace quork::backend {
namespace {

// Keys come out in the record's own order and not in the order of assignment: members_with_status
// gets team_id first, yet "status" is written before it.
TEST(RecordsEncode, WritesTableOrderAndOmitsEmptyValues) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  RegisterSendPinRequest pin;
  pin.register_request_id = "r1";
  pin.send_email_pin = true;
  TeamsLicenseInfo seats;
  seats.team_id = "tid:1";
  seats.total_seats = 5;
  TeamsGetTeamMembersRequest members;
  members.team_id = "tid:1";
  TeamsGetTeamMembersRequest members_with_status = members;
  // Emptiness is judged for the list as a whole. The empty second element must stay, or the
  // receiver would see one status instead of two.
  members_with_status.status = {"active", ""};
  TeamsConfirmKeyRestorationRequest confirm;
  confirm.team_id = "tid:1";
  SetMetadataRequest metadata;
  metadata.key = "user:keypair_generated";
  // The three bytes ff 00 61 regroup into the six-bit values 63, 48, 1 and 33, which are the
  // base64 characters "/wBh". The zero byte in the middle shows that the value is not cut off like
  // a C string.
  metadata.value = {0xff, 0x00, 'a'};
  // The 520000000 nanoseconds are written as ".52", since trailing zeros of the fraction are
  // dropped.
  metadata.modified_at = Time::FromUnix(1531816152, 520000000);
  Phone phone;
  phone.phone_verfied = true;

  const Case cases[] = {
      {"no fields", Encode(TeamsMyTeamsRequest{}), "{}"},
      {"false boolean left out", Encode(pin), R"({"registerRequestID":"r1","sendEmailPIN":true})"},
      {"zero number left out", Encode(seats), R"({"team_id":"tid:1","total_seats":5})"},
      {"empty list left out", Encode(members), R"({"team_id":"tid:1"})"},
      {"list with empty text kept whole", Encode(members_with_status),
       R"({"status":["active",""],"team_id":"tid:1"})"},
      {"empty nested record written", Encode(confirm), R"({"data_messaging_key":{},"team_id":"tid:1"})"},
      {"bytes as base64, time with fraction", Encode(metadata),
       R"({"key":"user:keypair_generated","modifiedAt":"2018-07-17T08:29:12.52Z","value":"/wBh"})"},
      {"key spelled as the backend does", Encode(phone),
       R"({"details":{"lastVerified":"0001-01-01T00:00:00Z"},"phoneVerfied":true})"},
      {"unset time stamps as zero time", Encode(PublicKey{}),
       R"({"createdAt":"0001-01-01T00:00:00Z","expiresAt":"0001-01-01T00:00:00Z"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Each row decodes one User. A row with an error text must fail with exactly that text, so
// rewording a codec message breaks this table; a row with nullptr must decode, apart from the row
// named "not JSON".
TEST(RecordsDecode, UserEdgeCases) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // nullptr: decodes
    const char* user_id;
  };
  const Case cases[] = {
      {"null time is zero", R"({"createdAt":null,"userID":"uid:1"})", nullptr, "uid:1"},
      {"missing time is zero", R"({"userID":"uid:1"})", nullptr, "uid:1"},
      {"key in other case", R"({"UserID":"uid:2"})", nullptr, "uid:2"},
      {"exact key wins over folded", R"({"userid":"uid:fold","userID":"uid:exact"})", nullptr, "uid:exact"},
      {"extra keys ignored", R"({"userID":"uid:3","shoeSize":44,"nested":{"a":[1]}})", nullptr, "uid:3"},
      {"empty time text fails", R"({"createdAt":""})", R"(parsing time "" as RFC 3339: cannot parse)", ""},
      {"time not a string", R"({"createdAt":5})",
       "json: cannot unmarshal number into field User.createdAt of type time", ""},
      {"text as number", R"({"userID":7})", "json: cannot unmarshal number into field User.userID of type string",
       ""},
      {"boolean as text", R"({"tocAgreed":"true"})",
       "json: cannot unmarshal string into field User.tocAgreed of type bool", ""},
      {"nested wrong type", R"({"keyRing":{"keys":{}}})",
       "json: cannot unmarshal object into field KeyRing.keys of type list", ""},
      {"not an object", "[]", "json: cannot unmarshal array into value of type User", ""},
      {"not JSON", "{", nullptr, ""},  // error text from the parser, checked below
  };
  for (const Case& c : cases) {
    Result<User> user = Decode<User>(c.json);
    // This row also has a null error, so it has to be caught by its name before the test of
    // c.error below. If the row is renamed here or in the table alone, it falls into the branch
    // that expects success.
    if (std::string_view(c.name) == "not JSON") {
      ASSERT_FALSE(user) << c.name;
      EXPECT_TRUE(user.error().text().starts_with("invalid JSON: ")) << user.error().text();
      continue;
    }
    if (c.error) {
      // ASSERT leaves the test at once, which keeps the next line from asking a successful result
      // for its error.
      ASSERT_FALSE(user) << c.name;
      EXPECT_EQ(user.error().text(), c.error) << c.name;
    } else {
      ASSERT_TRUE(user) << c.name << ": " << user.error().text();
      EXPECT_EQ(user->user_id, c.user_id) << c.name;
      // Holds for the rows that decode because createdAt is null or absent in them. A new
      // successful row with a real time would need its own expectation.
      EXPECT_TRUE(user->created_at.IsZero()) << c.name;
    }
  }
}

// Goes through Decode and then Encode: the null time comes back as the zero time, and the unknown
// key is not carried along. "KEYRING" still fills key_ring, and the empty object in its list
// counts as one key.
TEST(RecordsDecode, NullAndMissingTimeWrittenBackAsZeroTimeAndExtraKeysDropped) {
  Result<User> user = Decode<User>(R"({"createdAt":null,"userID":"uid:1","secret":"x","KEYRING":{"keys":[{}]}})");
  ASSERT_TRUE(user) << user.error().text();
  const std::string out = Encode(*user);
  EXPECT_NE(out.find(R"("createdAt":"0001-01-01T00:00:00Z")"), std::string::npos) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(user->key_ring.keys.size(), 1u);
}

// free_seats takes the signed 32-bit range, so 2147483647 passes and one more fails. The number
// must also be written as an integer: 1.0 and 1e2 are refused although their values are whole. A
// null is accepted.
TEST(RecordsDecode, NumbersMustFitTheField) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {R"({"free_seats":2147483647})", true},     {R"({"free_seats":2147483648})", false},
      {R"({"free_seats":-2147483648})", true},    {R"({"free_seats":1.0})", false},
      {R"({"free_seats":1e2})", false},           {R"({"free_seats":"3"})", false},
      {R"({"free_seats":null,"team_id":"t"})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(Decode<TeamsLicenseInfo>(c.json).has_value(), c.ok) << c.json;
  // The largest 64-bit value must arrive exactly. A detour through double would round it up to
  // 2^63, and the value one higher must fail instead of wrapping to a negative time.
  Result<SubscriptionInfoResponse> sub = Decode<SubscriptionInfoResponse>(R"({"paid_until":9223372036854775807})");
  ASSERT_TRUE(sub);
  EXPECT_EQ(sub->paid_until, INT64_MAX);
  EXPECT_FALSE(Decode<SubscriptionInfoResponse>(R"({"paid_until":9223372036854775808})"));
}

// A bytes field accepts base64 text only: characters outside the alphabet, such as the space and
// "!", fail the whole record, and so does an array of byte values.
TEST(RecordsDecode, BytesAreStrictBase64) {
  Result<GetMetadataResponse> ok = Decode<GetMetadataResponse>(R"({"value":"/wBh","key":"k"})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->value, (Bytes{0xff, 0x00, 'a'}));
  EXPECT_FALSE(Decode<GetMetadataResponse>(R"({"value":"not base64!"})"));
  EXPECT_FALSE(Decode<GetMetadataResponse>(R"({"value":[1,2]})"));
}

TEST(RecordsRoundTrip, NestedRecordsSurviveEncodeDecode) {
  TeamsKeyRestoration restoration;
  restoration.team_id = "tid:1";
  restoration.etag = "e1";
  restoration.data_messaging_key.key = "armour";
  restoration.data_messaging_key.encryption_protocol = "Saltpack";
  // The default CryptoKey checks that an element without content keeps its place, so that the list
  // returns with two entries.
  restoration.pub_keys = {CryptoKey{.key = "k1", .usage = "sign"}, CryptoKey{}};
  Result<TeamsKeyRestoration> back = Decode<TeamsKeyRestoration>(Encode(restoration));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, restoration);

  User user;
  user.created_at = *Time::ParseRFC3339("2018-07-17T08:29:12.123456789+02:00");
  user.emails = {Email{.address = "a@b.c", .details = IdentityDetails{.verified = true}}};
  user.key_ring.keys = {Key{.key = "x", .key_id = "id"}};
  user.quota_info.space_used = 12;
  Result<User> user_back = Decode<User>(Encode(user));
  ASSERT_TRUE(user_back) << user_back.error().text();
  EXPECT_EQ(*user_back, user);
  // Compares the text as well, which fixes the +02:00 offset and all nine fraction digits whatever
  // the equality of times takes into account.
  EXPECT_EQ(user_back->created_at.RFC3339Nano(), "2018-07-17T08:29:12.123456789+02:00");
}

}  // namespace
}  // namespace quork::backend
