/*
 * Creates, checks, compares and converts the key records of an identity: single keys, protected
 * keys and keyrings. New pairs come from libsodium and go through one builder that derives the id
 * and the Base64 texts. Field tables drive the JSON in both directions, so one entry serves
 * encoder and decoder. The text functions wrap the JSON trees of private keys in a wiping holder.
 * Decoding checks JSON types and time syntax only; the rules on protocol, usage and encryption are
 * applied by the Validate methods.
 */
#include "crypto/keys.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "crypto/digest.h"
#include "crypto/protect.h"
#include "frame/json_escape.h"
#include "frame/json_parse.h"
#include "frame/unicode.h"

namespace quork::crypto {
namespace {

// Field tables: one entry per JSON member, in the order the members are written.
template <typename Record, typename Text = std::string>
struct TextField {
  const char* name;
  // Used as record.*member, so the same entry reads the field when encoding and writes it when
  // decoding.
  Text Record::*member;
};

// The TextOf and SetText overloads let the templates below treat std::string and Secret members
// alike. TextOf returns a view into the field, so it must not outlive the field or a change to it.
std::string_view TextOf(const std::string& text) { return text; }
std::string_view TextOf(const Secret& text) { return text.view(); }
void SetText(std::string& field, std::string text) { field = std::move(text); }
void SetText(Secret& field, std::string text) { field = Secret(std::move(text)); }

// Zeroes every string below `value` (a JSON form of private keys) before it
// is freed.
template <typename Json>
void ScrubStrings(Json& value) {
  if (value.is_string()) {
    // get_ref yields the string stored in the node itself; get would return a copy, and wiping
    // that would leave the original in memory.
    auto& text = value.template get_ref<std::string&>();
    ScrubMemory(text.data(), text.size());
  } else if (value.is_structured()) {
    // Iterating an object visits its values and not its member names, so the names are left as
    // they are.
    for (auto& item : value) ScrubStrings(item);
  }
}

// Lets WipedJson hold the outcome of a parse as well as a plain JSON value. A failed parse has no
// tree to wipe.
template <typename Json>
void ScrubStrings(Result<Json>& value) {
  if (value) ScrubStrings(*value);
}
// A JSON value holding key material, wiped when it goes.
template <typename Json>
struct WipedJson {
  Json value;
  WipedJson() = default;
  // A copy would put the key text in a second tree, so the holder cannot be copied. Users create
  // it empty and then assign value.
  WipedJson(const WipedJson&) = delete;
  WipedJson& operator=(const WipedJson&) = delete;
  // Running in the destructor covers early error returns as well as the normal end of a function.
  ~WipedJson() { ScrubStrings(value); }
};
template <typename Record>
struct TimeField {
  const char* name;
  Time Record::*member;
};

// Declared without a body, so encoding or decoding a record type that has no tables fails to
// compile.
template <typename Record>
struct Fields;

template <>
struct Fields<Key> {
  // JSON members are written in the order kHead, kTimes, kTail, and in table order within each.
  // Moving an entry changes the encoded text.
  static constexpr std::array<TextField<Key>, 7> kHead = {{{"KeyID", &Key::key_id},
                                                           {"Encoding", &Key::encoding},
                                                           {"Description", &Key::description},
                                                           {"Subject", &Key::subject},
                                                           {"Fingerprint", &Key::fingerprint},
                                                           {"Protocol", &Key::protocol},
                                                           {"Usage", &Key::usage}}};
  static constexpr std::array<TimeField<Key>, 2> kTimes = {{{"CreatedAt", &Key::created_at},
                                                            {"ExpiresAt", &Key::expires_at}}};
  // An array holds one element type, so the Secret member cannot sit in kHead with the std::string
  // members.
  static constexpr std::array<TextField<Key, Secret>, 1> kTail = {{{"Key", &Key::key}}};
};

template <>
struct Fields<ProtectedKey> {
  using P = ProtectedKey;
  static constexpr std::array<TextField<P>, 7> kHead = {{{"KeyID", &P::key_id},
                                                         {"Encoding", &P::encoding},
                                                         {"Description", &P::description},
                                                         {"Subject", &P::subject},
                                                         {"Fingerprint", &P::fingerprint},
                                                         {"Protocol", &P::protocol},
                                                         {"Usage", &P::usage}}};
  static constexpr std::array<TimeField<P>, 2> kTimes = {{{"CreatedAt", &P::created_at},
                                                          {"ExpiresAt", &P::expires_at}}};
  // The key is a std::string in this record, so it can share a table with the encryption members.
  static constexpr std::array<TextField<P>, 6> kTail = {{{"Key", &P::key},
                                                         {"EncryptionProtocol", &P::encryption_protocol},
                                                         {"EncryptionEncoding", &P::encryption_encoding},
                                                         {"EncryptionKeyID", &P::encryption_key_id},
                                                         {"Status", &P::status},
                                                         {"ProtectedKeyID", &P::protected_key_id}}};
};

template <typename Record>
nlohmann::ordered_json EncodeRecord(const Record& record) {
  using F = Fields<Record>;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // Empty fields are written too, as "", so the set of members does not depend on the record's
  // contents.
  for (const auto& f : F::kHead) out[f.name] = record.*f.member;
  // Converting to UTC first gives the same instant the same text whatever its zone: 02:00 at
  // +02:00 is written as 00:00 UTC.
  for (const auto& f : F::kTimes) out[f.name] = (record.*f.member).UTC().RFC3339Nano();
  // This copies a private key out of its Secret into the JSON tree. EncodeJson therefore wipes the
  // tree; other users of ToJson have to see to that themselves.
  for (const auto& f : F::kTail) out[f.name] = std::string(TextOf(record.*f.member));
  return out;
}

// Names the JSON type for error messages. The callers here deal with null beforehand, so the last
// line is reached only for strings.
std::string_view TypeName(const nlohmann::json& v) {
  if (v.is_boolean()) return "bool";
  if (v.is_number()) return "number";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "string";
}

// Member names match exactly, else case-insensitively, like the other clients' decoders.
template <typename Record>
Status DecodeMember(Record& record, std::string_view record_name, const std::string& name,
                    const nlohmann::json& value) {
  using F = Fields<Record>;
  // Null leaves the field unchanged. Other types are refused and not converted: the number 5 for
  // KeyID gives "json: cannot unmarshal number into field Key.KeyID of type string".
  auto apply_text = [&](const auto& f) -> Status {
    if (value.is_null()) return {};
    if (!value.is_string()) {
      return Errorf("json: cannot unmarshal {} into field {}.{} of type string", TypeName(value), record_name,
                    f.name);
    }
    SetText(record.*f.member, value.template get<std::string>());
    return {};
  };
  auto apply_time = [&](const TimeField<Record>& f) -> Status {
    if (value.is_null()) return {};
    if (!value.is_string()) {
      return Errorf("json: cannot unmarshal {} into field {}.{} of type time", TypeName(value), record_name, f.name);
    }
    // A string that does not parse as a time returns the parser's own error, without the field
    // name.
    Result<Time> t = Time::ParseRFC3339(value.get<std::string>());
    if (!t) return std::unexpected(t.error());
    record.*f.member = *t;
    return {};
  };
  // Pass 0 tries the exact name in all three tables before pass 1 ignores case. "keyid" matches
  // nothing in pass 0 and reaches KeyID in pass 1.
  for (int pass = 0; pass < 2; ++pass) {
    auto match = [&](const char* field) { return pass == 0 ? name == field : unicode::EqualFoldAscii(name, field); };
    for (const auto& f : F::kHead)
      if (match(f.name)) return apply_text(f);
    for (const auto& f : F::kTimes)
      if (match(f.name)) return apply_time(f);
    for (const auto& f : F::kTail)
      if (match(f.name)) return apply_text(f);
  }
  return {};  // unknown members are ignored
}

template <typename Record>
Result<Record> DecodeRecord(const nlohmann::json& value, std::string_view record_name) {
  // Members absent from the JSON keep their defaults, and null as a whole gives a default record
  // without an error.
  Record record;
  if (value.is_null()) return record;
  if (!value.is_object()) {
    return Errorf("json: cannot unmarshal {} into value of type {}", TypeName(value), record_name);
  }
  for (const auto& [name, member] : value.items()) {
    // The first bad member ends the decoding. nlohmann::json keeps its members sorted by name, so
    // of two bad members the one that sorts first is reported, wherever it stood in the text.
    if (Status s = DecodeMember(record, record_name, name, member); !s) return std::unexpected(s.error());
  }
  return record;
}

Result<nlohmann::json> Parse(std::string_view text) { return ParseJson(text); }

// Writes JSON the way the other clients do: invalid UTF-8 becomes U+FFFD, and
// <, >, & and the line/paragraph separators are escaped. They can only occur
// inside strings, so replacing them in the finished text is safe.
std::string Dump(const nlohmann::ordered_json& value) {
  // The text may carry private keys: the first form is wiped, and the second
  // is reserved at its worst-case size so that growing it leaves no copy.
  const Secret raw(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  const std::string_view text = raw.view();
  std::string out;
  out.reserve(text.size() * 6);
  AppendHtmlEscapedJson(text, out);
  return out;
}

template <typename Record>
Status ValidateCommon(const Record& key) {
  // Checks run in a fixed order and the first failure is returned. Subject, encoding and the times
  // are not checked here.
  if (key.key.empty()) return Errorf("key must not be empty");
  if (key.key_id.empty()) return Errorf("key id must not be empty");
  // Protocol and usage have to fit together: saltpack takes the two encryption usages, Ed25519
  // only identity signing. A signing key marked as saltpack is refused with "cannot use [...]".
  if (key.protocol == kProtocolSaltpack) {
    if (key.usage != kUsageIdentityEncryption && key.usage != kUsageMessagingEncryption) {
      return Errorf("cannot use [{}] inside [{}] protocol", key.usage, key.protocol);
    }
  } else if (key.protocol == kProtocolEd25519) {
    if (key.usage != kUsageIdentitySigning) {
      return Errorf("cannot use [{}] inside [{}] protocol", key.usage, key.protocol);
    }
  } else {
    return Errorf("unsupported protocol[{}]", key.protocol);
  }
  return {};
}

KeyPair BuildPair(std::string_view subject, std::string_view usage, std::string_view protocol,
                  std::string_view private_description, std::string_view public_description, ByteView private_key,
                  ByteView public_key, Time created_at) {
  Key priv;
  // Both halves get their id from the raw public key, so the private and the public record can be
  // matched by key_id.
  priv.key_id = KeyIDFor(public_key);
  priv.encoding = kEncodingBase64;
  priv.subject = subject;
  priv.protocol = protocol;
  priv.usage = usage;
  priv.created_at = created_at.UTC();  // both halves carry the same instant
  // The copy is taken after the shared fields are set and before the private key is. Setting
  // priv.key earlier would clone the private text into the public record.
  Key pub = priv;
  priv.description = private_description;
  priv.key = Base64Encode(private_key);  // the text is moved in and zeroed
  pub.description = public_description;
  pub.key = Base64Encode(public_key);
  return {std::move(priv), std::move(pub)};
}

Status InitSodium() {
  // sodium_init returns 0 the first time, 1 when the library is already initialised and -1 on
  // failure. Calling it before every key creation is therefore harmless, and only a negative
  // result counts as an error.
  if (sodium_init() < 0) {
    return std::unexpected(Error("libsodium initialisation failed").Wrap("unable to read random bytes"));
  }
  return {};
}

Result<KeyPair> CreateBoxPair(std::string_view subject, std::string_view usage, std::string_view private_description,
                              std::string_view public_description, Time created_at) {
  if (Status s = InitSodium(); !s) return std::unexpected(s.error());
  // The raw secret key stays in this holder; BuildPair gets a view of it and stores only the
  // Base64 text.
  Wiped<std::array<uint8_t, crypto_box_SECRETKEYBYTES>> sk;
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> pk{};
  crypto_box_keypair(pk.data(), sk.data());
  return BuildPair(subject, usage, kProtocolSaltpack, private_description, public_description, sk.value, pk,
                   created_at);
}

}  // namespace

// Written out by hand because the Secret member is copied through Clone. A field added to Key has
// to be added here as well, or copies will silently carry its default.
Key::Key(const Key& other)
    : key_id(other.key_id),
      encoding(other.encoding),
      description(other.description),
      subject(other.subject),
      fingerprint(other.fingerprint),
      protocol(other.protocol),
      usage(other.usage),
      created_at(other.created_at),
      expires_at(other.expires_at),
      key(other.key.Clone()) {}

Key& Key::operator=(const Key& other) {
  // The copy is finished before this object is touched, then moved in. The temporary needs a move
  // assignment to bind to; without one this line would call itself without end.
  if (this != &other) *this = Key(other);
  return *this;
}

Status Key::Validate() const { return ValidateCommon(*this); }

// created_at and expires_at are left out, so records that differ only in their times count as
// equal. AddKey depends on this when it decides whether a key is already there.
bool Key::Equals(const Key& o) const {
  return key == o.key && key_id == o.key_id && encoding == o.encoding && description == o.description &&
         subject == o.subject && fingerprint == o.fingerprint && protocol == o.protocol && usage == o.usage;
}

Result<Secret> Key::GetRawKey() const {
  // Only Base64 is decoded here; another encoding is refused by name before the text is looked at.
  if (encoding != kEncodingBase64) return Errorf("unsupported encoding[{}]", encoding);
  Result<Bytes> raw = Base64Decode(key);
  if (!raw) return std::unexpected(raw.error());
  return Secret(std::move(*raw));
}

// The resulting keyring contains this one key and nothing else from the KeyRing it may have come
// from.
Result<saltpack::Keyring> Key::SaltpackKeyring() const {
  Result<RawSecretKey> raw = SaltpackSecretKeyRaw(key, encoding);
  if (!raw) return std::unexpected(raw.error());
  return saltpack::Keyring({*raw});
}

Status ProtectedKey::Validate() const {
  // The rules shared with Key come first, so an empty key or a wrong usage is reported before any
  // problem with the encryption fields.
  if (Status s = ValidateCommon(*this); !s) return s;
  // Encryption protocol and encoding are checked independently, so each of the four combinations
  // passes. The status and protected key id are not checked.
  if (encryption_protocol != kProtocolSaltpack && encryption_protocol != kProtocolAesGcm) {
    return Errorf("unsupported encryption protocol[{}]", encryption_protocol);
  }
  if (encryption_encoding != kEncodingBase64 && encryption_encoding != kEncodingBase85) {
    return Errorf("unsupported encryption encoding[{}]", encryption_encoding);
  }
  if (encryption_key_id.empty()) return Errorf("encryption key id must not be empty");
  return {};
}

// The pointer forms turn null into the error "key is nil", where calling Validate directly would
// need an object.
Status ValidateKey(const Key* key) {
  if (key == nullptr) return Errorf("key is nil");
  return key->Validate();
}

Status ValidateProtectedKey(const ProtectedKey* key) {
  if (key == nullptr) return Errorf("key is nil");
  return key->Validate();
}

// Null equals nothing, not even another null: KeysEqual(nullptr, nullptr) is false.
bool KeysEqual(const Key* a, const Key* b) { return a != nullptr && b != nullptr && a->Equals(*b); }

// Returns a copy of the first match in ring order, so changing the result does not change the
// ring. Both usage and subject have to match.
Result<Key> KeyRing::GetKey(std::string_view usage, std::string_view subject) const {
  for (const Key& k : keys) {
    if (k.usage == usage && k.subject == subject) return k;
  }
  return std::unexpected(ErrNotFound());
}

// Looks at the usage alone, so it can be true where GetKey with another subject finds nothing.
bool KeyRing::HasKey(std::string_view usage) const {
  return std::any_of(keys.begin(), keys.end(), [&](const Key& k) { return k.usage == usage; });
}

// Keeps a ring at one key per usage, whatever the subject. Adding an equal key again succeeds
// without a change; a different key of the same usage is an error, and replacing it is the job of
// ReplaceIdentityKeys.
Status KeyRing::AddKey(const Key& key) {
  for (const Key& k : keys) {
    if (k.usage != key.usage) continue;
    if (k.Equals(key)) return {};
    return std::unexpected(records::KeyAlreadyExistsError());
  }
  keys.push_back(key);
  return {};
}

// Overwrites keys in place by usage, so the ring keeps its size and order. A replacement whose
// usage is absent from the ring is skipped and not added. Messaging keys are refused, and each
// replacement must pass Validate before it is stored.
Status KeyRing::ReplaceIdentityKeys(const KeyRing& identity_keys) {
  if (identity_keys.keys.empty()) return Errorf("no keys in the new keyring");
  for (const Key& replacement : identity_keys.keys) {
    if (replacement.usage == kUsageMessagingEncryption) return Errorf("messaging key cannot be rotated");
    if (Status s = replacement.Validate(); !s) return s;
    for (Key& k : keys) {
      if (k.usage == replacement.usage) k = replacement;
    }
  }
  return {};
}

// Does not go through CreateBoxPair, since Ed25519 has its own libsodium generator and key sizes;
// from BuildPair on, the path is the same.
Result<KeyPair> CreateIdentitySigningKey(std::string_view subject, Time created_at) {
  if (Status s = InitSodium(); !s) return std::unexpected(s.error());
  Wiped<std::array<uint8_t, crypto_sign_SECRETKEYBYTES>> sk;  // seed || public key
  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
  crypto_sign_keypair(pk.data(), sk.data());
  return BuildPair(subject, kUsageIdentitySigning, kProtocolEd25519, "IdentitySigningPrivateKey",
                   "IdentitySigningPublicKey", sk.value, pk, created_at);
}

Result<KeyPair> CreateIdentityEncryptionKey(std::string_view subject, Time created_at) {
  return CreateBoxPair(subject, kUsageIdentityEncryption, "IdentityEncryptionPrivateKey",
                       "IdentityEncryptionPublicKey", created_at);
}

Result<KeyPair> CreateMessagingEncryptionKey(std::string_view subject, Time created_at) {
  return CreateBoxPair(subject, kUsageMessagingEncryption, "MessagingEncryptionPrivateKey",
                       "MessagingEncryptionPublicKey", created_at);
}

// The forms without a time stamp the pair with the current time and otherwise do the same.
Result<KeyPair> CreateIdentitySigningKey(std::string_view subject) {
  return CreateIdentitySigningKey(subject, Time::Now());
}
Result<KeyPair> CreateIdentityEncryptionKey(std::string_view subject) {
  return CreateIdentityEncryptionKey(subject, Time::Now());
}
Result<KeyPair> CreateMessagingEncryptionKey(std::string_view subject) {
  return CreateMessagingEncryptionKey(subject, Time::Now());
}

// Hashes the raw key bytes and not their Base64 text, so the id does not depend on the record's
// encoding. The 32 hash bytes give an id of 44 characters.
std::string KeyIDFor(ByteView raw_public_key) { return Base64Encode(Sha256(raw_public_key)); }

nlohmann::ordered_json ToJson(const Key& key) { return EncodeRecord(key); }
nlohmann::ordered_json ToJson(const ProtectedKey& key) { return EncodeRecord(key); }
nlohmann::ordered_json ToJson(const KeyRing& ring) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  // An empty ring becomes {} with no Keys member, which KeyRingFromJson reads back as an empty
  // ring.
  if (!ring.keys.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const Key& k : ring.keys) list.push_back(EncodeRecord(k));
    out["Keys"] = std::move(list);
  }
  return out;
}

std::string EncodeJson(const Key& key) {
  // The tree is wiped once Dump has made the text. The returned string still holds the private key
  // in the clear, so the caller has to guard it, as IdentityPackage::SetKeyring does with a
  // Secret.
  WipedJson<nlohmann::ordered_json> json;
  json.value = ToJson(key);
  return Dump(json.value);
}
std::string EncodeJson(const ProtectedKey& key) { return Dump(ToJson(key)); }
std::string EncodeJson(const KeyRing& ring) {
  WipedJson<nlohmann::ordered_json> json;
  json.value = ToJson(ring);
  return Dump(json.value);
}

Result<Key> KeyFromJson(const nlohmann::json& value) { return DecodeRecord<Key>(value, "Key"); }
Result<ProtectedKey> ProtectedKeyFromJson(const nlohmann::json& value) {
  return DecodeRecord<ProtectedKey>(value, "ProtectedKey");
}

Result<KeyRing> KeyRingFromJson(const nlohmann::json& value) {
  KeyRing ring;
  if (value.is_null()) return ring;
  if (!value.is_object()) return Errorf("json: cannot unmarshal {} into value of type KeyRing", TypeName(value));
  const nlohmann::json* list = nullptr;
  // An exact "Keys" wins over other spellings; the loop below runs only when it is absent.
  auto exact = value.find("Keys");
  if (exact != value.end()) {
    list = &*exact;
  } else {
    for (const auto& [name, member] : value.items()) {
      if (unicode::EqualFoldAscii(name, "Keys")) list = &member;  // the last one wins, like a repeated member
    }
  }
  // No Keys member and a null one both mean an empty ring and not an error.
  if (list == nullptr || list->is_null()) return ring;
  if (!list->is_array()) return Errorf("json: cannot unmarshal {} into field KeyRing.Keys", TypeName(*list));
  for (const nlohmann::json& item : *list) {
    // One bad key fails the whole ring. A null item is no error: it decodes to a Key with default
    // fields.
    Result<Key> key = KeyFromJson(item);
    if (!key) return std::unexpected(key.error());
    // Appends directly and not through AddKey, so several keys of one usage are kept in the order
    // of the text.
    ring.keys.push_back(std::move(*key));
  }
  return ring;
}

Result<Key> DecodeKeyJson(std::string_view text) {
  // Declared before the parse so that it outlives the conversion: the record is built first, then
  // the parsed tree is wiped on return.
  WipedJson<Result<nlohmann::json>> v;
  v.value = Parse(text);
  if (!v.value) return std::unexpected(v.value.error());
  return KeyFromJson(*v.value);
}

Result<ProtectedKey> DecodeProtectedKeyJson(std::string_view text) {
  Result<nlohmann::json> v = Parse(text);
  if (!v) return std::unexpected(v.error());
  return ProtectedKeyFromJson(*v);
}

Result<KeyRing> DecodeKeyRingJson(std::string_view text) {
  // The parsed tree holds every private key of the ring, so it is wiped like the one in
  // DecodeKeyJson. The caller's text is not touched and remains the caller's to protect.
  WipedJson<Result<nlohmann::json>> v;
  v.value = Parse(text);
  if (!v.value) return std::unexpected(v.value.error());
  return KeyRingFromJson(*v.value);
}

}  // namespace quork::crypto
