// The JSON records exchanged with the messenger's REST backend, each declared once by its field table
// (see codec.h for the encoding rules: keys exactly as listed, empty values left out, nested records and
// time stamps always written, exact-then-case-insensitive key matching on decoding).
//
// Records are plain values: copyable, comparable, no invariants. Encode/Decode/ToJson/FromJson of
// codec.h work on every one of them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "backend/codec.h"
#include "frame/time.h"

namespace quork::backend {

// A record without fields, for operations that answer no record.
struct Empty {
  // Static, so the name is no part of the value: it takes no room in a record and has no say in
  // ==. Nothing ties the text to the struct's name, so renaming a record means changing both,
  // along with its entry in QUORK_BACKEND_RECORDS.
  static constexpr std::string_view kName = "Empty";
  // std::tuple{} deduces std::tuple<>, a table of zero entries, so there is no key to write or to
  // fill. Being static, a table can be had without a record object.
  static constexpr auto Fields() { return std::tuple{}; }
  // A defaulted comparison goes through the fields in declaration order, so a field added to a
  // record is compared at once, whether or not Fields() lists it. Here there is nothing to
  // compare, and two Empty values are always equal.
  friend bool operator==(const Empty&, const Empty&) = default;
};

// The answer of POST /auth/token; expires_in counts seconds from receipt.
struct AccessToken {
  static constexpr std::string_view kName = "AccessToken";
  std::string access_token;
  // A duration, not a point in time: with 3600 the token lapses one hour after the answer arrived,
  // so whoever keeps the record must also note the time of receipt.
  int64_t expires_in = 0;
  std::string refresh_token;
  std::string token_type;
  // Ties each JSON key to a pointer to a field, so the codec can reach that field in whatever
  // record it is given. A field left out of the table still compiles, but is then neither sent nor
  // filled from an answer.
  static constexpr auto Fields() {
    return std::tuple{Member("access_token", &AccessToken::access_token),
                      Member("expires_in", &AccessToken::expires_in),
                      Member("refresh_token", &AccessToken::refresh_token),
                      Member("token_type", &AccessToken::token_type)};
  }
  friend bool operator==(const AccessToken&, const AccessToken&) = default;
};

// The address nested in User. A nested record is written even when its strings are all empty, and
// since empty strings are left out it then comes out as "address":{}.
struct Address {
  static constexpr std::string_view kName = "Address";
  // Plain text here, while CustomerCustomer has fields of the same names that are whole
  // CustomerAddress records, so the two shapes cannot stand in for each other.
  std::string address1;
  std::string address2;
  std::string city;
  std::string code;
  std::string country;
  std::string state;
  static constexpr auto Fields() {
    return std::tuple{Member("address1", &Address::address1), Member("address2", &Address::address2),
                      Member("city", &Address::city), Member("code", &Address::code),
                      Member("country", &Address::country), Member("state", &Address::state)};
  }
  friend bool operator==(const Address&, const Address&) = default;
};

// Shared by Email and Phone, so a key changed here changes the JSON of both. It is declared before
// them because a member held by value needs its type complete at that point.
struct IdentityDetails {
  static constexpr std::string_view kName = "IdentityDetails";
  // The initializer matters: without it a default-constructed record would hold an indeterminate
  // bool, and comparing or encoding that would be undefined behaviour.
  bool discoverable = false;
  // Written even when it was never set, because it is a Time. UsersIdentityDetails keeps the same
  // moment as text, which is left out when empty.
  Time last_verified;
  bool verified = false;
  static constexpr auto Fields() {
    return std::tuple{Member("discoverable", &IdentityDetails::discoverable),
                      Member("lastVerified", &IdentityDetails::last_verified),
                      Member("verified", &IdentityDetails::verified)};
  }
  friend bool operator==(const IdentityDetails&, const IdentityDetails&) = default;
};

// Holds its details by value, so an encoded Email has "details", and "lastVerified" inside it,
// even when the address is empty and therefore left out.
struct Email {
  static constexpr std::string_view kName = "Email";
  std::string address;
  IdentityDetails details;
  static constexpr auto Fields() {
    // The nested record is a single entry here. Its own keys come from the table of
    // IdentityDetails, so they must not be repeated in this one.
    return std::tuple{Member("address", &Email::address), Member("details", &Email::details)};
  }
  friend bool operator==(const Email&, const Email&) = default;
};

// One public key of the account, times as time stamps.
struct Key {
  static constexpr std::string_view kName = "Key";
  Time created_at;
  std::string description;
  std::string encoding;
  // Like createdAt, this is part of every encoded key, so a key without an expiry still sends
  // expiresAt with whatever an unset Time encodes to.
  Time expires_at;
  std::string fingerprint;
  std::string key;
  std::string key_id;
  std::string protocol;
  std::string subject;
  std::string usage;
  static constexpr auto Fields() {
    // On decoding, "keyId" also matches "keyID", as they differ in letter case alone, but "key_id"
    // does not, since the underscore is a character of its own. CryptoKey uses that other
    // spelling, so JSON written from one of the two records fills the other only in part.
    return std::tuple{Member("createdAt", &Key::created_at), Member("description", &Key::description),
                      Member("encoding", &Key::encoding), Member("expiresAt", &Key::expires_at),
                      Member("fingerprint", &Key::fingerprint), Member("key", &Key::key),
                      Member("keyID", &Key::key_id), Member("protocol", &Key::protocol),
                      Member("subject", &Key::subject), Member("usage", &Key::usage)};
  }
  friend bool operator==(const Key&, const Key&) = default;
};

// Wraps the list in an object, so it travels as {"keys":[...]} and not as a bare array. Inside
// User it is a nested record: without keys it is still written, as {}, because the empty list in
// it is left out.
struct KeyRing {
  static constexpr std::string_view kName = "KeyRing";
  std::vector<Key> keys;
  static constexpr auto Fields() {
    // One argument gives a one-element tuple here. That would not hold if Member returned a
    // std::tuple or std::pair, which the deduction of std::tuple would copy or unpack instead of
    // wrapping.
    return std::tuple{Member("keys", &KeyRing::keys)};
  }
  friend bool operator==(const KeyRing&, const KeyRing&) = default;
};

// "phoneVerfied" is the key as the backend writes it.
struct Phone {
  static constexpr std::string_view kName = "Phone";
  // details.verified and phone_verfied are separate values from separate keys, and nothing in the
  // record keeps them in step.
  IdentityDetails details;
  std::string phone;
  // The field could be renamed together with its pointer below, but the key text could not:
  // "phoneVerified" has one letter more, and the matching of keys forgives letter case, not
  // spelling.
  bool phone_verfied = false;
  static constexpr auto Fields() {
    return std::tuple{Member("details", &Phone::details), Member("phone", &Phone::phone),
                      Member("phoneVerfied", &Phone::phone_verfied)};
  }
  friend bool operator==(const Phone&, const Phone&) = default;
};

// A shorter form of Key: its five keys also occur in Key's table with the same spelling and field
// types. Inside User it is written even when unset, and its two times with it.
struct PublicKey {
  static constexpr std::string_view kName = "PublicKey";
  Time created_at;
  Time expires_at;
  std::string fingerprint;
  std::string key;
  std::string key_id;
  static constexpr auto Fields() {
    return std::tuple{Member("createdAt", &PublicKey::created_at), Member("expiresAt", &PublicKey::expires_at),
                      Member("fingerprint", &PublicKey::fingerprint), Member("key", &PublicKey::key),
                      Member("keyID", &PublicKey::key_id)};
  }
  friend bool operator==(const PublicKey&, const PublicKey&) = default;
};

struct QuotaInfo {
  static constexpr std::string_view kName = "QuotaInfo";
  // The amounts are 64-bit, so values above 2147483647 fit. Nothing here checks that space_used
  // stays within space_amount: with 100 and 120 the difference is -20, so code that computes the
  // free space must expect a negative result.
  int64_t max_upload_size = 0;
  int64_t space_amount = 0;
  int64_t space_used = 0;
  static constexpr auto Fields() {
    return std::tuple{Member("maxUploadSize", &QuotaInfo::max_upload_size),
                      Member("spaceAmount", &QuotaInfo::space_amount),
                      Member("spaceUsed", &QuotaInfo::space_used)};
  }
  friend bool operator==(const QuotaInfo&, const QuotaInfo&) = default;
};

// The account of the caller (GET /me/getDetails); passed to the UI unchanged.
struct User {
  static constexpr std::string_view kName = "User";
  Address address;
  bool allow_discovery = false;
  bool avatar_available = false;
  std::string avatar_etag;
  Time created_at;
  // Independent of the list below: the record does not ensure that this address also occurs in
  // emails, nor that it is set when emails has entries.
  std::string email;
  std::vector<Email> emails;
  // Encoded as "firstName", while UsersUser and RegisterUserRequest write "firstname". Decoding
  // accepts either, as they differ in letter case alone, but encoding writes exactly the text of
  // the table.
  std::string first_name;
  KeyRing key_ring;
  std::string last_name;
  std::string locale;
  Time modified_at;
  std::string nickname;
  bool no_newsletter = false;
  std::string paid_for_by;
  std::string paid_package;
  // Written even when unset, as are createdAt, modifiedAt and tocAgreedAt, so the presence of one
  // of these keys in the JSON does not show that the event took place. For the terms, toc_agreed
  // is the flag to test.
  Time paid_till;
  std::vector<Phone> phones;
  PublicKey public_key;
  QuotaInfo quota_info;
  std::string status;
  std::string title;
  bool toc_agreed = false;
  Time toc_agreed_at;
  std::string user_id;
  static constexpr auto Fields() {
    // Entries are bound by pointer and not by position. A wrong pointer of the same type, say
    // &User::last_name beside "firstName", would compile and put the text into the wrong field
    // without an error.
    return std::tuple{Member("address", &User::address), Member("allowDiscovery", &User::allow_discovery),
                      Member("avatarAvailable", &User::avatar_available),
                      Member("avatarEtag", &User::avatar_etag), Member("createdAt", &User::created_at),
                      Member("email", &User::email), Member("emails", &User::emails),
                      Member("firstName", &User::first_name), Member("keyRing", &User::key_ring),
                      Member("lastName", &User::last_name), Member("locale", &User::locale),
                      Member("modifiedAt", &User::modified_at), Member("nickname", &User::nickname),
                      Member("noNewsletter", &User::no_newsletter), Member("paidForBy", &User::paid_for_by),
                      Member("paidPackage", &User::paid_package), Member("paidTill", &User::paid_till),
                      Member("phones", &User::phones), Member("publicKey", &User::public_key),
                      Member("quotaInfo", &User::quota_info), Member("status", &User::status),
                      Member("title", &User::title), Member("tocAgreed", &User::toc_agreed),
                      Member("tocAgreedAt", &User::toc_agreed_at), Member("userID", &User::user_id)};
  }
  // Goes down into the nested records and lists. Lists are equal only with the same elements in
  // the same order, so two accounts whose emails are merely ordered differently compare unequal.
  friend bool operator==(const User&, const User&) = default;
};

// The body sent by MeApi::MeAddKeysPost. It has the shape of KeyRing but is a type of its own, so
// a KeyRing's list has to be copied or moved over. With no keys the body is {}.
struct AddKeysRequest {
  static constexpr std::string_view kName = "AddKeysRequest";
  std::vector<Key> keys;
  static constexpr auto Fields() {
    return std::tuple{Member("keys", &AddKeysRequest::keys)};
  }
  friend bool operator==(const AddKeysRequest&, const AddKeysRequest&) = default;
};

// Mixes key styles: complete_registration is in snake case and registerRequestID in camel case.
// The keys must stay as they are, since the underscore counts when keys are matched.
struct RegisterUserRequest {
  static constexpr std::string_view kName = "RegisterUserRequest";
  bool complete_registration = false;
  std::string email;
  std::string firstname;
  std::string lastname;
  std::string locale;
  // Worded the opposite way from no_newsletter in User and UsersUser, so a value carried from one
  // to the other has to be negated: true here corresponds to false there.
  bool newsletter = false;
  std::string nickname;
  // A type of its own and not std::string, so the codec has to support Secret as a field type. It
  // must be comparable too, or the defaulted == below would be deleted.
  Secret password;
  std::string phone;
  std::string register_request_id;
  std::string tag;
  std::string title;
  static constexpr auto Fields() {
    return std::tuple{Member("complete_registration", &RegisterUserRequest::complete_registration),
                      Member("email", &RegisterUserRequest::email),
                      Member("firstname", &RegisterUserRequest::firstname),
                      Member("lastname", &RegisterUserRequest::lastname),
                      Member("locale", &RegisterUserRequest::locale),
                      Member("newsletter", &RegisterUserRequest::newsletter),
                      Member("nickname", &RegisterUserRequest::nickname),
                      Member("password", &RegisterUserRequest::password),
                      Member("phone", &RegisterUserRequest::phone),
                      Member("registerRequestID", &RegisterUserRequest::register_request_id),
                      Member("tag", &RegisterUserRequest::tag), Member("title", &RegisterUserRequest::title)};
  }
  friend bool operator==(const RegisterUserRequest&, const RegisterUserRequest&) = default;
};

// registerRequestID is the link between the steps of a registration: it comes back here and is a
// field of RegisterUserRequest and RegisterSendPinRequest as well, under the same key each time.
struct RegisterUserResponse {
  static constexpr std::string_view kName = "RegisterUserResponse";
  std::string register_request_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("registerRequestID", &RegisterUserResponse::register_request_id),
                      Member("userID", &RegisterUserResponse::user_id)};
  }
  friend bool operator==(const RegisterUserResponse&, const RegisterUserResponse&) = default;
};

// The two send flags are independent, so the record can ask for both PINs, for one or for neither.
// "PIN" is in capitals in the keys and is written that way.
struct RegisterSendPinRequest {
  static constexpr std::string_view kName = "RegisterSendPinRequest";
  bool complete_registration = false;
  std::string register_request_id;
  bool send_email_pin = false;
  bool send_phone_pin = false;
  static constexpr auto Fields() {
    return std::tuple{Member("complete_registration", &RegisterSendPinRequest::complete_registration),
                      Member("registerRequestID", &RegisterSendPinRequest::register_request_id),
                      Member("sendEmailPIN", &RegisterSendPinRequest::send_email_pin),
                      Member("sendPhonePIN", &RegisterSendPinRequest::send_phone_pin)};
  }
  friend bool operator==(const RegisterSendPinRequest&, const RegisterSendPinRequest&) = default;
};

// Reports the two confirmations separately, so one can be true while the other is still false.
// status is free text to this type, and code that branches on it needs a case for words it does
// not know.
struct RegisterStatusResponse {
  static constexpr std::string_view kName = "RegisterStatusResponse";
  bool email_confirmed = false;
  bool phone_confirmed = false;
  std::string status;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("emailConfirmed", &RegisterStatusResponse::email_confirmed),
                      Member("phoneConfirmed", &RegisterStatusResponse::phone_confirmed),
                      Member("status", &RegisterStatusResponse::status),
                      Member("userID", &RegisterStatusResponse::user_id)};
  }
  friend bool operator==(const RegisterStatusResponse&, const RegisterStatusResponse&) = default;
};

// A pair of texts, kept by the metadata records in vectors. The order is therefore preserved and
// one name may occur twice, so a lookup by name has to decide which of the pairs counts.
struct Property {
  static constexpr std::string_view kName = "Property";
  std::string name;
  std::string value;
  static constexpr auto Fields() {
    return std::tuple{Member("name", &Property::name), Member("value", &Property::value)};
  }
  friend bool operator==(const Property&, const Property&) = default;
};

// What MetadataApi::MetadataGetKeyGet decodes: one entry with its content, its time and its
// properties.
struct GetMetadataResponse {
  static constexpr std::string_view kName = "GetMetadataResponse";
  std::string key;
  Time modified_at;
  std::vector<Property> properties;
  // Bytes and not std::string: the table does not mention the type, so changing it here can change
  // the form on the wire although Fields() stays the same.
  Bytes value;
  static constexpr auto Fields() {
    return std::tuple{Member("key", &GetMetadataResponse::key),
                      Member("modifiedAt", &GetMetadataResponse::modified_at),
                      Member("properties", &GetMetadataResponse::properties),
                      Member("value", &GetMetadataResponse::value)};
  }
  friend bool operator==(const GetMetadataResponse&, const GetMetadataResponse&) = default;
};

// An element of SetMetadataRequest's list. Its four fields and keys are those of
// GetMetadataResponse, but the types are unrelated, so an entry that was read has to be copied
// field by field before it can be sent back.
struct MetadataCollectionSet {
  static constexpr std::string_view kName = "MetadataCollectionSet";
  std::string key;
  Time modified_at;
  std::vector<Property> properties;
  Bytes value;
  static constexpr auto Fields() {
    return std::tuple{Member("key", &MetadataCollectionSet::key),
                      Member("modifiedAt", &MetadataCollectionSet::modified_at),
                      Member("properties", &MetadataCollectionSet::properties),
                      Member("value", &MetadataCollectionSet::value)};
  }
  friend bool operator==(const MetadataCollectionSet&, const MetadataCollectionSet&) = default;
};

// The body sent by MetadataApi::MetadataSetPost. It has the four fields of an entry itself and
// also a list of entries with the same four fields, and nothing here makes the two uses exclusive.
struct SetMetadataRequest {
  static constexpr std::string_view kName = "SetMetadataRequest";
  std::string key;
  std::vector<MetadataCollectionSet> metadata_collection;
  // Part of the JSON even when only the list is used. With two entries in metadata_collection,
  // "modifiedAt" occurs three times: once at the top and once in each entry.
  Time modified_at;
  std::vector<Property> properties;
  Bytes value;
  static constexpr auto Fields() {
    return std::tuple{Member("key", &SetMetadataRequest::key),
                      Member("metadataCollection", &SetMetadataRequest::metadata_collection),
                      Member("modifiedAt", &SetMetadataRequest::modified_at),
                      Member("properties", &SetMetadataRequest::properties),
                      Member("value", &SetMetadataRequest::value)};
  }
  friend bool operator==(const SetMetadataRequest&, const SetMetadataRequest&) = default;
};

// Has only the key and the time of an entry, without value or properties, so a caller that needs
// those afterwards must keep its request.
struct MetadataCollectionResponse {
  static constexpr std::string_view kName = "MetadataCollectionResponse";
  std::string key;
  Time modified_at;
  static constexpr auto Fields() {
    return std::tuple{Member("key", &MetadataCollectionResponse::key),
                      Member("modifiedAt", &MetadataCollectionResponse::modified_at)};
  }
  friend bool operator==(const MetadataCollectionResponse&, const MetadataCollectionResponse&) = default;
};

struct SetMetadataResponse {
  static constexpr std::string_view kName = "SetMetadataResponse";
  std::string key;
  // Nothing in the type ties the number or order of these entries to the list that was sent, so
  // they are to be matched by key and not by position.
  std::vector<MetadataCollectionResponse> metadata_collection;
  Time modified_at;
  static constexpr auto Fields() {
    return std::tuple{Member("key", &SetMetadataResponse::key),
                      Member("metadataCollection", &SetMetadataResponse::metadata_collection),
                      Member("modifiedAt", &SetMetadataResponse::modified_at)};
  }
  friend bool operator==(const SetMetadataResponse&, const SetMetadataResponse&) = default;
};

// A public key in team operations; unlike Key its times are plain text.
struct CryptoKey {
  static constexpr std::string_view kName = "CryptoKey";
  // Being text, an unset time is left out of the JSON, where Key would still write one. It is also
  // compared as text, so two spellings of the same instant make two keys unequal.
  std::string created_at;
  std::string description;
  std::string encoding;
  std::string expires_at;
  std::string fingerprint;
  std::string key;
  std::string key_id;
  std::string protocol;
  std::string subject;
  std::string usage;
  static constexpr auto Fields() {
    // The same ten fields as Key, with underscores in created_at, expires_at and key_id where
    // Key's table has createdAt, expiresAt and keyID. Converting between the two records means
    // converting the times as well.
    return std::tuple{Member("created_at", &CryptoKey::created_at),
                      Member("description", &CryptoKey::description), Member("encoding", &CryptoKey::encoding),
                      Member("expires_at", &CryptoKey::expires_at),
                      Member("fingerprint", &CryptoKey::fingerprint), Member("key", &CryptoKey::key),
                      Member("key_id", &CryptoKey::key_id), Member("protocol", &CryptoKey::protocol),
                      Member("subject", &CryptoKey::subject), Member("usage", &CryptoKey::usage)};
  }
  friend bool operator==(const CryptoKey&, const CryptoKey&) = default;
};

// A private key protected (encrypted) for the key named by the encryption_* fields.
struct CryptoProtectedKey {
  static constexpr std::string_view kName = "CryptoProtectedKey";
  std::string created_at;
  std::string description;
  std::string encoding;
  std::string encryption_encoding;
  // This id, key_id and protected_key_id are all strings, so mixing them up compiles. This one
  // belongs to the key that does the protecting, not to the key that is protected.
  std::string encryption_key_id;
  std::string encryption_protocol;
  std::string expires_at;
  std::string fingerprint;
  std::string key;
  std::string key_id;
  std::string protected_key_id;
  std::string protocol;
  // Not in CryptoKey. The other additions to that record's ten fields are the three encryption_*
  // fields and protected_key_id, and the remaining ones have the same names and keys in both.
  std::string status;
  std::string subject;
  std::string usage;
  static constexpr auto Fields() {
    return std::tuple{Member("created_at", &CryptoProtectedKey::created_at),
                      Member("description", &CryptoProtectedKey::description),
                      Member("encoding", &CryptoProtectedKey::encoding),
                      Member("encryption_encoding", &CryptoProtectedKey::encryption_encoding),
                      Member("encryption_key_id", &CryptoProtectedKey::encryption_key_id),
                      Member("encryption_protocol", &CryptoProtectedKey::encryption_protocol),
                      Member("expires_at", &CryptoProtectedKey::expires_at),
                      Member("fingerprint", &CryptoProtectedKey::fingerprint),
                      Member("key", &CryptoProtectedKey::key), Member("key_id", &CryptoProtectedKey::key_id),
                      Member("protected_key_id", &CryptoProtectedKey::protected_key_id),
                      Member("protocol", &CryptoProtectedKey::protocol),
                      Member("status", &CryptoProtectedKey::status),
                      Member("subject", &CryptoProtectedKey::subject),
                      Member("usage", &CryptoProtectedKey::usage)};
  }
  friend bool operator==(const CryptoProtectedKey&, const CryptoProtectedKey&) = default;
};

// The counterpart of KeyRing for keys whose times are text. It is nested in UsersUser, where a
// ring without keys is still written, as "key_ring":{}.
struct CryptoKeyRing {
  static constexpr std::string_view kName = "CryptoKeyRing";
  std::vector<CryptoKey> keys;
  static constexpr auto Fields() {
    return std::tuple{Member("keys", &CryptoKeyRing::keys)};
  }
  friend bool operator==(const CryptoKeyRing&, const CryptoKeyRing&) = default;
};

// The key is "teamID", while requests such as TeamsRevokeRequest write "team_id". The two do not
// match each other on decoding, so this record cannot take its id from their JSON.
struct TeamsId {
  static constexpr std::string_view kName = "TeamsId";
  std::string team_id;
  static constexpr auto Fields() {
    return std::tuple{Member("teamID", &TeamsId::team_id)};
  }
  friend bool operator==(const TeamsId&, const TeamsId&) = default;
};

// status is "nokeys" while the team has no team keys.
struct TeamsTeam {
  static constexpr std::string_view kName = "TeamsTeam";
  std::string created_at;
  std::string customer_id;
  std::string modified_at;
  std::vector<CryptoKey> public_keys;
  // Compare it with the exact text "nokeys": the tolerance for letter case applies to the keys of
  // an object, not to its values.
  std::string status;
  std::string team_id;
  std::string team_name;
  static constexpr auto Fields() {
    // Two spellings meet in this table: customer_id and public_keys are in snake case, the other
    // compound keys in camel case. TeamsMyTeam has the customer's id as "customerID", which would
    // not match "customer_id" here.
    return std::tuple{Member("createdAt", &TeamsTeam::created_at),
                      Member("customer_id", &TeamsTeam::customer_id),
                      Member("modifiedAt", &TeamsTeam::modified_at),
                      Member("public_keys", &TeamsTeam::public_keys), Member("status", &TeamsTeam::status),
                      Member("teamID", &TeamsTeam::team_id), Member("teamName", &TeamsTeam::team_name)};
  }
  friend bool operator==(const TeamsTeam&, const TeamsTeam&) = default;
};

// No fields: sent as "{}".
struct TeamsMyTeamsRequest {
  static constexpr std::string_view kName = "TeamsMyTeamsRequest";
  // The same empty table as in Empty, but in a type of its own, so a function that takes this
  // request does not accept an Empty in its place.
  static constexpr auto Fields() { return std::tuple{}; }
  friend bool operator==(const TeamsMyTeamsRequest&, const TeamsMyTeamsRequest&) = default;
};

// role is the caller's role in that team ("team:admin" for an administrator).
struct TeamsMyTeam {
  static constexpr std::string_view kName = "TeamsMyTeam";
  std::string customer_id;
  // Belongs to this one team. The same caller can have a different role in the next element of the
  // list, so a check for administrator rights has to look at the element with the right team_id.
  std::string role;
  std::string status;
  std::string team_id;
  std::string team_name;
  static constexpr auto Fields() {
    return std::tuple{Member("customerID", &TeamsMyTeam::customer_id), Member("role", &TeamsMyTeam::role),
                      Member("status", &TeamsMyTeam::status), Member("teamID", &TeamsMyTeam::team_id),
                      Member("teamName", &TeamsMyTeam::team_name)};
  }
  friend bool operator==(const TeamsMyTeam&, const TeamsMyTeam&) = default;
};

// An empty list is left out, so for a caller without teams this record is encoded as {} and not as
// {"teams":[]}. Whoever reads that JSON must treat the missing key as no teams.
struct TeamsMyTeamsResponse {
  static constexpr std::string_view kName = "TeamsMyTeamsResponse";
  std::vector<TeamsMyTeam> teams;
  static constexpr auto Fields() {
    return std::tuple{Member("teams", &TeamsMyTeamsResponse::teams)};
  }
  friend bool operator==(const TeamsMyTeamsResponse&, const TeamsMyTeamsResponse&) = default;
};

// An empty string is left out, so an empty team_name sends no "teamName" at all. The record
// therefore cannot ask for a blank name, only for a new one.
struct TeamsUpdateTeamRequest {
  static constexpr std::string_view kName = "TeamsUpdateTeamRequest";
  std::string team_id;
  std::string team_name;
  static constexpr auto Fields() {
    return std::tuple{Member("teamID", &TeamsUpdateTeamRequest::team_id),
                      Member("teamName", &TeamsUpdateTeamRequest::team_name)};
  }
  friend bool operator==(const TeamsUpdateTeamRequest&, const TeamsUpdateTeamRequest&) = default;
};

// The list is declared before the id, so positional initialization takes the status words first
// and the team second.
struct TeamsGetTeamMembersRequest {
  static constexpr std::string_view kName = "TeamsGetTeamMembersRequest";
  // Several words may be given. When there are none the key is absent from the JSON, so the
  // backend sees no "status" and not an empty array.
  std::vector<std::string> status;
  std::string team_id;
  static constexpr auto Fields() {
    return std::tuple{Member("status", &TeamsGetTeamMembersRequest::status),
                      Member("team_id", &TeamsGetTeamMembersRequest::team_id)};
  }
  friend bool operator==(const TeamsGetTeamMembersRequest&, const TeamsGetTeamMembersRequest&) = default;
};

// An element of TeamsTeamMember::pending_requests. It is an object with one field, so two of them
// are encoded as [{"type":"a"},{"type":"b"}] and not as a list of strings.
struct TeamsPendingRequest {
  static constexpr std::string_view kName = "TeamsPendingRequest";
  std::string type;
  static constexpr auto Fields() {
    return std::tuple{Member("type", &TeamsPendingRequest::type)};
  }
  friend bool operator==(const TeamsPendingRequest&, const TeamsPendingRequest&) = default;
};

// Has the same two fields and keys as Property, but is a separate type for team members, so a
// vector of one cannot be assigned to a vector of the other.
struct TeamsProperty {
  static constexpr std::string_view kName = "TeamsProperty";
  std::string name;
  std::string value;
  static constexpr auto Fields() {
    return std::tuple{Member("name", &TeamsProperty::name), Member("value", &TeamsProperty::value)};
  }
  friend bool operator==(const TeamsProperty&, const TeamsProperty&) = default;
};

// The counterpart of IdentityDetails in team data. "last_verified" does not match "lastVerified",
// so neither record takes the time from the other's JSON, although "discoverable" and "verified"
// are the same in both.
struct UsersIdentityDetails {
  static constexpr std::string_view kName = "UsersIdentityDetails";
  bool discoverable = false;
  std::string last_verified;
  bool verified = false;
  static constexpr auto Fields() {
    return std::tuple{Member("discoverable", &UsersIdentityDetails::discoverable),
                      Member("last_verified", &UsersIdentityDetails::last_verified),
                      Member("verified", &UsersIdentityDetails::verified)};
  }
  friend bool operator==(const UsersIdentityDetails&, const UsersIdentityDetails&) = default;
};

// The nested key is "identity_details" here and "details" in Email, so of an Email's JSON only the
// address matches this table.
struct UsersEmail {
  static constexpr std::string_view kName = "UsersEmail";
  std::string address;
  UsersIdentityDetails identity_details;
  static constexpr auto Fields() {
    return std::tuple{Member("address", &UsersEmail::address),
                      Member("identity_details", &UsersEmail::identity_details)};
  }
  friend bool operator==(const UsersEmail&, const UsersEmail&) = default;
};

// Has no counterpart to Phone::phone_verfied, so whether the number is verified can be told only
// from identity_details.verified.
struct UsersPhone {
  static constexpr std::string_view kName = "UsersPhone";
  UsersIdentityDetails identity_details;
  std::string phone;
  static constexpr auto Fields() {
    return std::tuple{Member("identity_details", &UsersPhone::identity_details),
                      Member("phone", &UsersPhone::phone)};
  }
  friend bool operator==(const UsersPhone&, const UsersPhone&) = default;
};

// The five fields of PublicKey with the times as text. An unset one is therefore written as {}
// inside UsersUser, whereas an unset PublicKey inside User still has its two times.
struct UsersPublicKey {
  static constexpr std::string_view kName = "UsersPublicKey";
  std::string created_at;
  std::string expires_at;
  std::string fingerprint;
  std::string key;
  std::string key_id;
  static constexpr auto Fields() {
    return std::tuple{Member("created_at", &UsersPublicKey::created_at),
                      Member("expires_at", &UsersPublicKey::expires_at),
                      Member("fingerprint", &UsersPublicKey::fingerprint), Member("key", &UsersPublicKey::key),
                      Member("key_id", &UsersPublicKey::key_id)};
  }
  friend bool operator==(const UsersPublicKey&, const UsersPublicKey&) = default;
};

// The user inside a team member (times as text, unlike User).
struct UsersUser {
  static constexpr std::string_view kName = "UsersUser";
  bool avatar_available = false;
  // "avatarEtag" is the one camel-case key in a table that otherwise uses snake case. Changing it
  // to "avatar_etag" for uniformity would stop it from matching.
  std::string avatar_etag;
  std::string created_at;
  std::string email;
  std::vector<UsersEmail> emails;
  std::string firstname;
  // A CryptoKeyRing, so the keys in it are CryptoKey records with text times, unlike those in
  // User::key_ring. Code that handles both kinds of user needs a separate path for the keys.
  CryptoKeyRing key_ring;
  std::string lastname;
  std::string locale;
  std::string modified_at;
  std::string nickname;
  bool no_newsletter = false;
  std::vector<UsersPhone> phones;
  UsersPublicKey public_key;
  std::string status;
  std::string title;
  bool toc_agreed = false;
  std::string toc_agreed_at;
  std::string user_id;
  // Has no counterpart in User. In the other direction, User's address, allow_discovery, paid_*
  // fields and quota_info have none here, so converting between the two loses data either way.
  std::string username;
  static constexpr auto Fields() {
    return std::tuple{Member("avatar_available", &UsersUser::avatar_available),
                      Member("avatarEtag", &UsersUser::avatar_etag),
                      Member("created_at", &UsersUser::created_at), Member("email", &UsersUser::email),
                      Member("emails", &UsersUser::emails), Member("firstname", &UsersUser::firstname),
                      Member("key_ring", &UsersUser::key_ring), Member("lastname", &UsersUser::lastname),
                      Member("locale", &UsersUser::locale), Member("modified_at", &UsersUser::modified_at),
                      Member("nickname", &UsersUser::nickname),
                      Member("no_newsletter", &UsersUser::no_newsletter), Member("phones", &UsersUser::phones),
                      Member("public_key", &UsersUser::public_key), Member("status", &UsersUser::status),
                      Member("title", &UsersUser::title), Member("toc_agreed", &UsersUser::toc_agreed),
                      Member("toc_agreed_at", &UsersUser::toc_agreed_at),
                      Member("user_id", &UsersUser::user_id), Member("username", &UsersUser::username)};
  }
  friend bool operator==(const UsersUser&, const UsersUser&) = default;
};

// archived_at holds nanoseconds since the Unix epoch as decimal text.
struct TeamsTeamMember {
  static constexpr std::string_view kName = "TeamsTeamMember";
  // Dividing by 1000000000 gives seconds: "1700000000000000000" is 1700000000 seconds. Parse it as
  // a 64-bit integer and not as a double, which cannot hold every integer above 2^53 and would
  // change the last digits. An empty string has no number to parse.
  std::string archived_at;
  std::string created_at;
  std::string modified_at;
  std::vector<TeamsPendingRequest> pending_requests;
  // A list in spite of the singular name, and the JSON key is singular too.
  std::vector<TeamsProperty> property;
  std::string role;
  // The status of the membership. The nested user has a status of its own, and the record does not
  // tie the two together.
  std::string status;
  std::string team_id;
  UsersUser user;
  // The same kind of id is also found in user.user_id. Nothing here keeps the two equal, and a
  // record that was filled only in part may have just one of them.
  std::string user_id;
  static constexpr auto Fields() {
    // "teamID" and "userID" stand among snake-case keys, while requests about a member, such as
    // TeamsRevokeRequest, write "team_id" and "user_id". The values can be copied across, but the
    // JSON cannot.
    return std::tuple{Member("archived_at", &TeamsTeamMember::archived_at),
                      Member("created_at", &TeamsTeamMember::created_at),
                      Member("modified_at", &TeamsTeamMember::modified_at),
                      Member("pending_requests", &TeamsTeamMember::pending_requests),
                      Member("property", &TeamsTeamMember::property), Member("role", &TeamsTeamMember::role),
                      Member("status", &TeamsTeamMember::status), Member("teamID", &TeamsTeamMember::team_id),
                      Member("user", &TeamsTeamMember::user), Member("userID", &TeamsTeamMember::user_id)};
  }
  friend bool operator==(const TeamsTeamMember&, const TeamsTeamMember&) = default;
};

// Holds all members at once, each with a whole UsersUser. The JSON {"members":[...]} also has the
// shape that JsonMemberListSplitter can take apart one element at a time.
struct TeamsGetTeamMembersResponse {
  static constexpr std::string_view kName = "TeamsGetTeamMembersResponse";
  std::vector<TeamsTeamMember> members;
  static constexpr auto Fields() {
    return std::tuple{Member("members", &TeamsGetTeamMembersResponse::members)};
  }
  friend bool operator==(const TeamsGetTeamMembersResponse&, const TeamsGetTeamMembersResponse&) = default;
};

// Identifies the person by email, as there is no user id in this request. The compound keys are in
// camel case, whereas TeamsUpdateUserNamesRequest writes "firstname", "lastname" and "team_id" for
// the same kind of data.
struct TeamsInviteTeamMemberRequest {
  static constexpr std::string_view kName = "TeamsInviteTeamMemberRequest";
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string locale;
  std::string role;
  std::string team_id;
  static constexpr auto Fields() {
    return std::tuple{Member("email", &TeamsInviteTeamMemberRequest::email),
                      Member("firstName", &TeamsInviteTeamMemberRequest::first_name),
                      Member("lastName", &TeamsInviteTeamMemberRequest::last_name),
                      Member("locale", &TeamsInviteTeamMemberRequest::locale),
                      Member("role", &TeamsInviteTeamMemberRequest::role),
                      Member("teamID", &TeamsInviteTeamMemberRequest::team_id)};
  }
  friend bool operator==(const TeamsInviteTeamMemberRequest&, const TeamsInviteTeamMemberRequest&) = default;
};

// Names the person by user id, where TeamsInviteTeamMemberRequest uses the email. Its JSON looks
// exactly like that of TeamsRevokeRequest; the separate types keep the compiler from accepting one
// for the other.
struct TeamsReinviteMemberRequest {
  static constexpr std::string_view kName = "TeamsReinviteMemberRequest";
  std::string team_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("team_id", &TeamsReinviteMemberRequest::team_id),
                      Member("user_id", &TeamsReinviteMemberRequest::user_id)};
  }
  friend bool operator==(const TeamsReinviteMemberRequest&, const TeamsReinviteMemberRequest&) = default;
};

// Both fields are strings, so a positional initializer with the two ids swapped compiles and names
// the wrong things. Setting the fields by name avoids that.
struct TeamsRevokeRequest {
  static constexpr std::string_view kName = "TeamsRevokeRequest";
  std::string team_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("team_id", &TeamsRevokeRequest::team_id),
                      Member("user_id", &TeamsRevokeRequest::user_id)};
  }
  friend bool operator==(const TeamsRevokeRequest&, const TeamsRevokeRequest&) = default;
};

// Has no fields, so a decoded answer tells nothing by itself. Whether the operation succeeded has
// to come from the error and the response, not from this value.
struct TeamsRevokeResponse {
  static constexpr std::string_view kName = "TeamsRevokeResponse";
  static constexpr auto Fields() { return std::tuple{}; }
  friend bool operator==(const TeamsRevokeResponse&, const TeamsRevokeResponse&) = default;
};

// Takes CryptoKey elements, whose unset times are left out. AddKeysRequest has the same key "keys"
// but holds Key elements, which send both times in any case.
struct TeamsAddTeamPublicKeysRequest {
  static constexpr std::string_view kName = "TeamsAddTeamPublicKeysRequest";
  std::vector<CryptoKey> keys;
  std::string team_id;
  static constexpr auto Fields() {
    return std::tuple{Member("keys", &TeamsAddTeamPublicKeysRequest::keys),
                      Member("team_id", &TeamsAddTeamPublicKeysRequest::team_id)};
  }
  friend bool operator==(const TeamsAddTeamPublicKeysRequest&, const TeamsAddTeamPublicKeysRequest&) = default;
};

// Alike in content to Empty and TeamsRevokeResponse, but the codec templates are instantiated per
// type, so it needs its own entry in the list at the end.
struct TeamsAddTeamPublicKeysResponse {
  static constexpr std::string_view kName = "TeamsAddTeamPublicKeysResponse";
  static constexpr auto Fields() { return std::tuple{}; }
  friend bool operator==(const TeamsAddTeamPublicKeysResponse&, const TeamsAddTeamPublicKeysResponse&) = default;
};

// Differs from TeamsAddTeamPublicKeysRequest in the element type alone. Both lists are sent under
// "keys", so the name of the member does not tell protected keys from public ones.
struct TeamsAddProtectedKeysRequest {
  static constexpr std::string_view kName = "TeamsAddProtectedKeysRequest";
  std::vector<CryptoProtectedKey> keys;
  std::string team_id;
  static constexpr auto Fields() {
    return std::tuple{Member("keys", &TeamsAddProtectedKeysRequest::keys),
                      Member("team_id", &TeamsAddProtectedKeysRequest::team_id)};
  }
  friend bool operator==(const TeamsAddProtectedKeysRequest&, const TeamsAddProtectedKeysRequest&) = default;
};

// Has no field that could report on single keys of the request, so a caller learns nothing from it
// about which of them were accepted.
struct TeamsAddProtectedKeysResponse {
  static constexpr std::string_view kName = "TeamsAddProtectedKeysResponse";
  static constexpr auto Fields() { return std::tuple{}; }
  friend bool operator==(const TeamsAddProtectedKeysResponse&, const TeamsAddProtectedKeysResponse&) = default;
};

// The id is sent as "subject_id", not as the "user_id" of the neighbouring requests. Renaming it
// to fit them would change the request.
struct TeamsGetProtectedKeysRequest {
  static constexpr std::string_view kName = "TeamsGetProtectedKeysRequest";
  std::string subject_id;
  std::string team_id;
  static constexpr auto Fields() {
    return std::tuple{Member("subject_id", &TeamsGetProtectedKeysRequest::subject_id),
                      Member("team_id", &TeamsGetProtectedKeysRequest::team_id)};
  }
  friend bool operator==(const TeamsGetProtectedKeysRequest&, const TeamsGetProtectedKeysRequest&) = default;
};

// The list is under "protected_keys" here and under "keys" in TeamsAddProtectedKeysRequest, though
// the elements have the same type. A list that was received can be moved into such a request, but
// its JSON cannot be passed on unchanged.
struct TeamsGetProtectedKeysResponse {
  static constexpr std::string_view kName = "TeamsGetProtectedKeysResponse";
  std::vector<CryptoProtectedKey> protected_keys;
  static constexpr auto Fields() {
    return std::tuple{Member("protected_keys", &TeamsGetProtectedKeysResponse::protected_keys)};
  }
  friend bool operator==(const TeamsGetProtectedKeysResponse&, const TeamsGetProtectedKeysResponse&) = default;
};

// The team's seat numbers.
struct TeamsLicenseInfo {
  static constexpr std::string_view kName = "TeamsLicenseInfo";
  // The number of seats in use is not part of the record and has to be derived: with 25 in total
  // and 5 free it is 20. The record does not enforce that free_seats stays within total_seats.
  int32_t free_seats = 0;
  std::string team_id;
  // 32 bits here and 64 bits in SubscriptionInfoResponse, so assigning that record's number to
  // this field narrows it.
  int32_t total_seats = 0;
  static constexpr auto Fields() {
    return std::tuple{Member("free_seats", &TeamsLicenseInfo::free_seats),
                      Member("team_id", &TeamsLicenseInfo::team_id),
                      Member("total_seats", &TeamsLicenseInfo::total_seats)};
  }
  friend bool operator==(const TeamsLicenseInfo&, const TeamsLicenseInfo&) = default;
};

// An empty name is left out and not sent as blank: with only firstname set, the JSON has
// "firstname" and the two ids, but no "lastname". This record alone therefore cannot ask for a
// name to be cleared.
struct TeamsUpdateUserNamesRequest {
  static constexpr std::string_view kName = "TeamsUpdateUserNamesRequest";
  std::string firstname;
  std::string lastname;
  std::string team_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("firstname", &TeamsUpdateUserNamesRequest::firstname),
                      Member("lastname", &TeamsUpdateUserNamesRequest::lastname),
                      Member("team_id", &TeamsUpdateUserNamesRequest::team_id),
                      Member("user_id", &TeamsUpdateUserNamesRequest::user_id)};
  }
  friend bool operator==(const TeamsUpdateUserNamesRequest&, const TeamsUpdateUserNamesRequest&) = default;
};

// Empty ids are left out, so with user_id unset the query names the team alone. The two keys are
// those of TeamsRevokeRequest, but the separate type keeps a query from being passed as a
// revocation.
struct TeamsGroupQuery {
  static constexpr std::string_view kName = "TeamsGroupQuery";
  std::string team_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("team_id", &TeamsGroupQuery::team_id),
                      Member("user_id", &TeamsGroupQuery::user_id)};
  }
  friend bool operator==(const TeamsGroupQuery&, const TeamsGroupQuery&) = default;
};

struct TeamsGroup {
  static constexpr std::string_view kName = "TeamsGroup";
  std::string group_id;
  // Text that this record does not restrict, so code that branches on it needs a case for values
  // it does not know.
  std::string group_type;
  std::string name;
  static constexpr auto Fields() {
    return std::tuple{Member("group_id", &TeamsGroup::group_id), Member("group_type", &TeamsGroup::group_type),
                      Member("name", &TeamsGroup::name)};
  }
  friend bool operator==(const TeamsGroup&, const TeamsGroup&) = default;
};

// The groups are found through the key "groups" of an object. A bare array of TeamsGroup elements
// is therefore not the JSON of this record.
struct TeamsGroupsResponse {
  static constexpr std::string_view kName = "TeamsGroupsResponse";
  std::vector<TeamsGroup> groups;
  static constexpr auto Fields() {
    return std::tuple{Member("groups", &TeamsGroupsResponse::groups)};
  }
  friend bool operator==(const TeamsGroupsResponse&, const TeamsGroupsResponse&) = default;
};

// Wraps one text in an object, because the requested permissions travel as objects and not as a
// list of strings.
struct TeamsPermission {
  static constexpr std::string_view kName = "TeamsPermission";
  std::string permission;
  static constexpr auto Fields() {
    return std::tuple{Member("permission", &TeamsPermission::permission)};
  }
  friend bool operator==(const TeamsPermission&, const TeamsPermission&) = default;
};

struct TeamsPermissionTokenRequest {
  static constexpr std::string_view kName = "TeamsPermissionTokenRequest";
  // Left out of the JSON when empty, so the request then names nobody on whose behalf the token is
  // wanted.
  std::string on_behalf_of;
  // Two entries "a" and "b" are sent as [{"permission":"a"},{"permission":"b"}]. An empty list is
  // not sent at all.
  std::vector<TeamsPermission> requested_permissions;
  std::string team_id;
  static constexpr auto Fields() {
    return std::tuple{Member("on_behalf_of", &TeamsPermissionTokenRequest::on_behalf_of),
                      Member("requested_permissions", &TeamsPermissionTokenRequest::requested_permissions),
                      Member("team_id", &TeamsPermissionTokenRequest::team_id)};
  }
  friend bool operator==(const TeamsPermissionTokenRequest&, const TeamsPermissionTokenRequest&) = default;
};

struct TeamsPermissionToken {
  static constexpr std::string_view kName = "TeamsPermissionToken";
  // A plain 32-bit number that cannot exceed 2147483647. It is a different field from the 64-bit
  // AccessToken::expires_in, and nothing here says that the two count the same thing, so code for
  // one must not be reused for the other unchecked.
  int32_t expires = 0;
  std::string token;
  static constexpr auto Fields() {
    return std::tuple{Member("expires", &TeamsPermissionToken::expires),
                      Member("token", &TeamsPermissionToken::token)};
  }
  friend bool operator==(const TeamsPermissionToken&, const TeamsPermissionToken&) = default;
};

// Carries the same single id as TeamsId, but under "team_id" instead of "teamID", so the two
// differ on the wire as well as in type.
struct TeamadminSubscriptionInfoRequest {
  static constexpr std::string_view kName = "TeamadminSubscriptionInfoRequest";
  std::string team_id;
  static constexpr auto Fields() {
    return std::tuple{Member("team_id", &TeamadminSubscriptionInfoRequest::team_id)};
  }
  friend bool operator==(const TeamadminSubscriptionInfoRequest&, const TeamadminSubscriptionInfoRequest&) = default;
};

// number and value are both text, so calculating with the value needs parsing first. With a
// reverse charge it is the customer and not the seller who accounts for the tax.
struct PurchaseBillingVat {
  static constexpr std::string_view kName = "PurchaseBillingVat";
  std::string number;
  bool reverse_charge = false;
  std::string value;
  static constexpr auto Fields() {
    return std::tuple{Member("number", &PurchaseBillingVat::number),
                      Member("reverse_charge", &PurchaseBillingVat::reverse_charge),
                      Member("value", &PurchaseBillingVat::value)};
  }
  friend bool operator==(const PurchaseBillingVat&, const PurchaseBillingVat&) = default;
};

struct SubscriptionProduct {
  static constexpr std::string_view kName = "SubscriptionProduct";
  std::string code;
  std::string name;
  std::string periodicity;
  // Whole cents avoid the rounding of a floating-point price: 1999 stands for 19.99. Widen it
  // before multiplying by a number of seats: 1999 times 2000000 is 3998000000, which no longer
  // fits in 32 bits.
  int32_t unit_price_in_cents = 0;
  static constexpr auto Fields() {
    return std::tuple{Member("code", &SubscriptionProduct::code), Member("name", &SubscriptionProduct::name),
                      Member("periodicity", &SubscriptionProduct::periodicity),
                      Member("unit_price_in_cents", &SubscriptionProduct::unit_price_in_cents)};
  }
  friend bool operator==(const SubscriptionProduct&, const SubscriptionProduct&) = default;
};

// Passed to the UI as received; its integer times are not interpreted here.
struct SubscriptionInfoResponse {
  static constexpr std::string_view kName = "SubscriptionInfoResponse";
  PurchaseBillingVat applied_vat;
  bool auto_renew = false;
  std::string contract_ref;
  std::string customer;
  // Like paid_until and server_time this is an integer and not a Time, so the codec handles it as
  // a number. Changing the type to Time would change the JSON that the UI receives.
  int64_t paid_from = 0;
  int64_t paid_until = 0;
  std::string payment_status;
  // Occurs a second time in product_info. The two texts come from separate keys, and the record
  // does not check that they agree.
  std::string periodicity;
  std::string product;
  // Written as an object even when the backend sent none, and so is applied_vat. Their presence in
  // the JSON therefore does not show that there is a product or a tax; look at the fields inside.
  SubscriptionProduct product_info;
  int64_t server_time = 0;
  std::string status;
  std::string team_id;
  int64_t total_seats = 0;
  static constexpr auto Fields() {
    return std::tuple{Member("applied_vat", &SubscriptionInfoResponse::applied_vat),
                      Member("auto_renew", &SubscriptionInfoResponse::auto_renew),
                      Member("contract_ref", &SubscriptionInfoResponse::contract_ref),
                      Member("customer", &SubscriptionInfoResponse::customer),
                      Member("paid_from", &SubscriptionInfoResponse::paid_from),
                      Member("paid_until", &SubscriptionInfoResponse::paid_until),
                      Member("payment_status", &SubscriptionInfoResponse::payment_status),
                      Member("periodicity", &SubscriptionInfoResponse::periodicity),
                      Member("product", &SubscriptionInfoResponse::product),
                      Member("product_info", &SubscriptionInfoResponse::product_info),
                      Member("server_time", &SubscriptionInfoResponse::server_time),
                      Member("status", &SubscriptionInfoResponse::status),
                      Member("team_id", &SubscriptionInfoResponse::team_id),
                      Member("total_seats", &SubscriptionInfoResponse::total_seats)};
  }
  friend bool operator==(const SubscriptionInfoResponse&, const SubscriptionInfoResponse&) = default;
};

// Names a member by team and user like TeamsRevokeRequest, but also carries a password, held as a
// Secret as in RegisterUserRequest.
struct TeamadminArchiveTeamMemberRequest {
  static constexpr std::string_view kName = "TeamadminArchiveTeamMemberRequest";
  Secret password;
  std::string team_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("password", &TeamadminArchiveTeamMemberRequest::password),
                      Member("team_id", &TeamadminArchiveTeamMemberRequest::team_id),
                      Member("user_id", &TeamadminArchiveTeamMemberRequest::user_id)};
  }
  friend bool operator==(const TeamadminArchiveTeamMemberRequest&, const TeamadminArchiveTeamMemberRequest&) = default;
};

// Selects the restoration request of one user in one team. It has no if_match: that value is the
// etag of a TeamsKeyRestoration, so a request has to be read before it can be confirmed or
// rejected.
struct TeamadminGetKeyRestorationRequest {
  static constexpr std::string_view kName = "TeamadminGetKeyRestorationRequest";
  std::string team_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("team_id", &TeamadminGetKeyRestorationRequest::team_id),
                      Member("user_id", &TeamadminGetKeyRestorationRequest::user_id)};
  }
  friend bool operator==(const TeamadminGetKeyRestorationRequest&, const TeamadminGetKeyRestorationRequest&) = default;
};

// data_messaging_key is always written, as an object, even when empty.
struct TeamsConfirmKeyRestorationRequest {
  static constexpr std::string_view kName = "TeamsConfirmKeyRestorationRequest";
  // A different id from user_id below. Both are strings, so swapping them compiles and is not
  // noticed here.
  std::string author_id;
  CryptoProtectedKey data_messaging_key;
  // Works like the If-Match condition of HTTP, but travels in the body: it lets the backend notice
  // that the request has changed since it was read. An empty value is left out, and the message
  // then carries no condition.
  std::string if_match;
  std::string team_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("author_id", &TeamsConfirmKeyRestorationRequest::author_id),
                      Member("data_messaging_key", &TeamsConfirmKeyRestorationRequest::data_messaging_key),
                      Member("if_match", &TeamsConfirmKeyRestorationRequest::if_match),
                      Member("team_id", &TeamsConfirmKeyRestorationRequest::team_id),
                      Member("user_id", &TeamsConfirmKeyRestorationRequest::user_id)};
  }
  friend bool operator==(const TeamsConfirmKeyRestorationRequest&, const TeamsConfirmKeyRestorationRequest&) = default;
};

// The confirmation without author_id and data_messaging_key, as a rejection hands over no key. A
// confirmation with an empty key cannot replace it, because that record writes the key object in
// any case.
struct TeamsRejectKeyRestorationRequest {
  static constexpr std::string_view kName = "TeamsRejectKeyRestorationRequest";
  std::string if_match;
  std::string team_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("if_match", &TeamsRejectKeyRestorationRequest::if_match),
                      Member("team_id", &TeamsRejectKeyRestorationRequest::team_id),
                      Member("user_id", &TeamsRejectKeyRestorationRequest::user_id)};
  }
  friend bool operator==(const TeamsRejectKeyRestorationRequest&, const TeamsRejectKeyRestorationRequest&) = default;
};

// A member's data-key restoration request; etag goes back as if_match.
struct TeamsKeyRestoration {
  static constexpr std::string_view kName = "TeamsKeyRestoration";
  std::string created_at;
  // Held by value, so it exists in every record, whether or not a key was sent. Test a field
  // inside it, such as key, to tell the two cases apart.
  CryptoProtectedKey data_messaging_key;
  std::string etag;
  std::string modified_at;
  // The key is "pub_keys" here, while TeamsTeam and CustomerCreateCustomerRequest have
  // "public_keys" for elements of the same type. The spellings do not match each other.
  std::vector<CryptoKey> pub_keys;
  std::string status;
  std::string team_id;
  std::string user_id;
  static constexpr auto Fields() {
    return std::tuple{Member("created_at", &TeamsKeyRestoration::created_at),
                      Member("data_messaging_key", &TeamsKeyRestoration::data_messaging_key),
                      Member("etag", &TeamsKeyRestoration::etag),
                      Member("modified_at", &TeamsKeyRestoration::modified_at),
                      Member("pub_keys", &TeamsKeyRestoration::pub_keys),
                      Member("status", &TeamsKeyRestoration::status),
                      Member("team_id", &TeamsKeyRestoration::team_id),
                      Member("user_id", &TeamsKeyRestoration::user_id)};
  }
  friend bool operator==(const TeamsKeyRestoration&, const TeamsKeyRestoration&) = default;
};

// planned_seats is a number written as text.
struct CustomerCreateCustomerRequest {
  static constexpr std::string_view kName = "CustomerCreateCustomerRequest";
  std::string company_name;
  std::string customer_ref;
  // Encoded in quotes, so 25 seats go out as "planned_seats":"25". The seat counts in
  // TeamsLicenseInfo and SubscriptionInfoResponse are integers and have to be converted to text
  // before they can be used here.
  std::string planned_seats;
  std::vector<CryptoKey> public_keys;
  std::string team_name;
  static constexpr auto Fields() {
    return std::tuple{Member("company_name", &CustomerCreateCustomerRequest::company_name),
                      Member("customer_ref", &CustomerCreateCustomerRequest::customer_ref),
                      Member("planned_seats", &CustomerCreateCustomerRequest::planned_seats),
                      Member("public_keys", &CustomerCreateCustomerRequest::public_keys),
                      Member("team_name", &CustomerCreateCustomerRequest::team_name)};
  }
  friend bool operator==(const CustomerCreateCustomerRequest&, const CustomerCreateCustomerRequest&) = default;
};

// The address form of the customer records. Only city and state have the same keys as in Address,
// which has "code" and "country" where this one has "post_code" and "country_code".
struct CustomerAddress {
  static constexpr std::string_view kName = "CustomerAddress";
  std::string city;
  std::string country_code;
  std::string extra;
  std::string post_code;
  std::string state;
  std::string street;
  static constexpr auto Fields() {
    return std::tuple{Member("city", &CustomerAddress::city),
                      Member("country_code", &CustomerAddress::country_code),
                      Member("extra", &CustomerAddress::extra),
                      Member("post_code", &CustomerAddress::post_code),
                      Member("state", &CustomerAddress::state), Member("street", &CustomerAddress::street)};
  }
  friend bool operator==(const CustomerAddress&, const CustomerAddress&) = default;
};

// Both addresses are nested records, so a billing address that was never filled is still written
// as {"address1":{},"address2":{}}. The presence of the object is no sign that one was given.
struct CustomerBillingAddress {
  static constexpr std::string_view kName = "CustomerBillingAddress";
  CustomerAddress address1;
  CustomerAddress address2;
  std::string company_name;
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string salutation;
  static constexpr auto Fields() {
    return std::tuple{Member("address1", &CustomerBillingAddress::address1),
                      Member("address2", &CustomerBillingAddress::address2),
                      Member("company_name", &CustomerBillingAddress::company_name),
                      Member("email", &CustomerBillingAddress::email),
                      Member("first_name", &CustomerBillingAddress::first_name),
                      Member("last_name", &CustomerBillingAddress::last_name),
                      Member("salutation", &CustomerBillingAddress::salutation)};
  }
  friend bool operator==(const CustomerBillingAddress&, const CustomerBillingAddress&) = default;
};

// Consists of text fields alone, so an unset contact person comes out as {} in CustomerCustomer.
// Four of its keys also occur in CustomerBillingAddress, but the two are filled independently.
struct CustomerContactPerson {
  static constexpr std::string_view kName = "CustomerContactPerson";
  std::string email;
  std::string first_name;
  std::string last_name;
  std::string phone;
  std::string salutation;
  static constexpr auto Fields() {
    return std::tuple{Member("email", &CustomerContactPerson::email),
                      Member("first_name", &CustomerContactPerson::first_name),
                      Member("last_name", &CustomerContactPerson::last_name),
                      Member("phone", &CustomerContactPerson::phone),
                      Member("salutation", &CustomerContactPerson::salutation)};
  }
  friend bool operator==(const CustomerContactPerson&, const CustomerContactPerson&) = default;
};

struct CustomerCreditCard {
  static constexpr std::string_view kName = "CustomerCreditCard";
  std::string card_type;
  // Text whose format the type does not fix, so comparing two of these strings does not tell in
  // general which date is earlier.
  std::string expire_date;
  std::string pseudo_card_pan;
  std::string truncated_card_pan;
  static constexpr auto Fields() {
    return std::tuple{Member("card_type", &CustomerCreditCard::card_type),
                      Member("expire_date", &CustomerCreditCard::expire_date),
                      Member("pseudo_card_pan", &CustomerCreditCard::pseudo_card_pan),
                      Member("truncated_card_pan", &CustomerCreditCard::truncated_card_pan)};
  }
  friend bool operator==(const CustomerCreditCard&, const CustomerCreditCard&) = default;
};

// Uses "key" and "value", where Property and TeamsProperty use "name" and "value". Of a Property's
// JSON only the value would match this table.
struct CustomerMarketingInfo {
  static constexpr std::string_view kName = "CustomerMarketingInfo";
  std::string key;
  std::string value;
  static constexpr auto Fields() {
    return std::tuple{Member("key", &CustomerMarketingInfo::key),
                      Member("value", &CustomerMarketingInfo::value)};
  }
  friend bool operator==(const CustomerMarketingInfo&, const CustomerMarketingInfo&) = default;
};

// team_id names the team created with the customer.
struct CustomerCustomer {
  static constexpr std::string_view kName = "CustomerCustomer";
  // In a record without data, five nested objects are still written: this one, address2,
  // billing_address, contact_person and credit_card. marketing_infos is not among them, because it
  // is a list and is left out when empty.
  CustomerAddress address1;
  CustomerAddress address2;
  CustomerBillingAddress billing_address;
  std::string company_name;
  CustomerContactPerson contact_person;
  std::string created_at;
  CustomerCreditCard credit_card;
  std::string customer_id;
  std::string customer_ref;
  std::vector<CustomerMarketingInfo> marketing_infos;
  std::string modified_at;
  std::string team_id;
  std::string vat_number;
  static constexpr auto Fields() {
    // "address1" and "address2" occur here and again inside billing_address. They do not collide,
    // because each table is applied to its own level of the JSON.
    return std::tuple{Member("address1", &CustomerCustomer::address1),
                      Member("address2", &CustomerCustomer::address2),
                      Member("billing_address", &CustomerCustomer::billing_address),
                      Member("company_name", &CustomerCustomer::company_name),
                      Member("contact_person", &CustomerCustomer::contact_person),
                      Member("created_at", &CustomerCustomer::created_at),
                      Member("credit_card", &CustomerCustomer::credit_card),
                      Member("customer_id", &CustomerCustomer::customer_id),
                      Member("customer_ref", &CustomerCustomer::customer_ref),
                      Member("marketing_infos", &CustomerCustomer::marketing_infos),
                      Member("modified_at", &CustomerCustomer::modified_at),
                      Member("team_id", &CustomerCustomer::team_id),
                      Member("vat_number", &CustomerCustomer::vat_number)};
  }
  friend bool operator==(const CustomerCustomer&, const CustomerCustomer&) = default;
};

// Every record above, for code that does the same for each of them.
#define QUORK_BACKEND_RECORDS(X) \
  X(Empty) X(AccessToken) X(Address) X(IdentityDetails) X(Email) X(Key) X(KeyRing) X(Phone) X(PublicKey) \
  X(QuotaInfo) X(User) X(AddKeysRequest) X(RegisterUserRequest) X(RegisterUserResponse) \
  X(RegisterSendPinRequest) X(RegisterStatusResponse) X(Property) X(GetMetadataResponse) \
  X(MetadataCollectionSet) X(SetMetadataRequest) X(MetadataCollectionResponse) X(SetMetadataResponse) \
  X(CryptoKey) X(CryptoProtectedKey) X(CryptoKeyRing) X(TeamsId) X(TeamsTeam) X(TeamsMyTeamsRequest) \
  X(TeamsMyTeam) X(TeamsMyTeamsResponse) X(TeamsUpdateTeamRequest) X(TeamsGetTeamMembersRequest) \
  X(TeamsPendingRequest) X(TeamsProperty) X(UsersIdentityDetails) X(UsersEmail) X(UsersPhone) \
  X(UsersPublicKey) X(UsersUser) X(TeamsTeamMember) X(TeamsGetTeamMembersResponse) \
  X(TeamsInviteTeamMemberRequest) X(TeamsReinviteMemberRequest) X(TeamsRevokeRequest) \
  X(TeamsRevokeResponse) X(TeamsAddTeamPublicKeysRequest) X(TeamsAddTeamPublicKeysResponse) \
  X(TeamsAddProtectedKeysRequest) X(TeamsAddProtectedKeysResponse) X(TeamsGetProtectedKeysRequest) \
  X(TeamsGetProtectedKeysResponse) X(TeamsLicenseInfo) X(TeamsUpdateUserNamesRequest) X(TeamsGroupQuery) \
  X(TeamsGroup) X(TeamsGroupsResponse) X(TeamsPermission) X(TeamsPermissionTokenRequest) \
  X(TeamsPermissionToken) X(TeamadminSubscriptionInfoRequest) X(PurchaseBillingVat) X(SubscriptionProduct) \
  X(SubscriptionInfoResponse) X(TeamadminArchiveTeamMemberRequest) X(TeamadminGetKeyRestorationRequest) \
  X(TeamsConfirmKeyRestorationRequest) X(TeamsRejectKeyRestorationRequest) X(TeamsKeyRestoration) \
  X(CustomerCreateCustomerRequest) X(CustomerAddress) X(CustomerBillingAddress) X(CustomerContactPerson) \
  X(CustomerCreditCard) X(CustomerMarketingInfo) X(CustomerCustomer)

// The codec of each record above is compiled once, in records.cpp; every other file calls that copy
// instead of compiling its own (they were a large share of the build's time).
#define QUORK_BACKEND_EXTERN_CODEC(R)                       \
  extern template Json ToJson<R>(const R&);                 \
  extern template std::string Encode<R>(const R&);          \
  extern template Result<R> FromJson<R>(const Json&);       \
  extern template Result<R> Decode<R>(std::string_view);
// For each name this declares four instances, for Key for example ToJson<Key>, Encode<Key>,
// FromJson<Key> and Decode<Key>. records.cpp defines them from the same list, so a declaration
// cannot lack its definition, which would fail at link time. A new record must be added to the
// list to share in this, and must be declared above it.
QUORK_BACKEND_RECORDS(QUORK_BACKEND_EXTERN_CODEC)
#undef QUORK_BACKEND_EXTERN_CODEC

}  // namespace quork::backend
