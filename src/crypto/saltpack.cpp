/*
 * Writes and reads saltpack encryption messages of major versions 1 and 2, using libsodium for the
 * cryptography and msgpack for the encoding. Seal boxes a payload key for each recipient, hashes
 * the finished header, derives one MAC key per recipient from that hash, then writes authenticated
 * chunks. Open goes the other way through ReadHeader, FindRecipient, OpenSender, RecipientMacKey
 * and ReadPayload, and each step needs what the one before it produced. Both directions share the
 * nonce, MAC key and digest helpers, so a change to one of those changes the format on both sides.
 * While reading, decoded fields point into the message, which must stay alive and unchanged until
 * Open returns.
 */
#include "crypto/saltpack.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string_view>

#include <msgpack.hpp>

namespace quork::crypto::saltpack {
namespace {

using quork::Wiped;

using Key32 = std::array<uint8_t, 32>;
using Nonce = std::array<uint8_t, crypto_box_NONCEBYTES>;
using Hash = std::array<uint8_t, crypto_hash_sha512_BYTES>;

// These texts are part of the wire format. The two full nonces are exactly 24 characters, while
// the two prefixes are 16 and leave 8 bytes for a counter.
constexpr std::string_view kFormatName = "saltpack";
constexpr std::string_view kSenderKeyNonce = "saltpack_sender_key_sbox";
constexpr std::string_view kPayloadKeyNonceV1 = "saltpack_payload_key_box";
constexpr std::string_view kPayloadKeyNoncePrefixV2 = "saltpack_recipsb";
constexpr std::string_view kPayloadNoncePrefix = "saltpack_ploadsb";
constexpr size_t kBoxSize = 32 + crypto_box_MACBYTES;  // a boxed 32-byte key

// The code below writes bytes 16 to 23 of a nonce and copies 32-byte keys by literal size, so it
// relies on these library constants.
static_assert(crypto_box_NONCEBYTES == 24 && crypto_secretbox_NONCEBYTES == 24);
static_assert(crypto_box_BEFORENMBYTES == 32 && crypto_secretbox_KEYBYTES == 32);

// Copies 24 bytes whatever the length of the text, so the text must have at least that many.
Nonce FixedNonce(std::string_view text) {
  Nonce n{};
  std::memcpy(n.data(), text.data(), n.size());
  return n;
}

// 16 bytes of prefix, then the counter as 8 big-endian bytes.
Nonce CounterNonce(std::string_view prefix16, uint64_t counter) {
  Nonce n{};
  std::memcpy(n.data(), prefix16.data(), 16);
  for (int i = 0; i < 8; ++i) n[16 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
  return n;
}

// Version 1 uses one nonce for all entries and relies on each having its own box key. Version 2
// adds the entry's index, so a key box moved to another position no longer opens.
Nonce PayloadKeyNonce(int major, uint64_t index) {
  return major == 1 ? FixedNonce(kPayloadKeyNonceV1) : CounterNonce(kPayloadKeyNoncePrefixV2, index);
}

// T(k, n): the last 32 bytes of the combined box of 32 zero bytes under the
// precomputed box key k.
Key32 BoxTail(const Key32& box_key, const Nonce& nonce) {
  std::array<uint8_t, 32> zeros{};
  Wiped<std::array<uint8_t, kBoxSize>> box;
  // The output is a 16-byte tag followed by the 32 encrypted zeros. Only the latter are kept, and
  // they depend on both the key and the nonce.
  crypto_box_easy_afternm(box.data(), zeros.data(), zeros.size(), nonce.data(), box_key.data());
  Key32 tail{};
  std::memcpy(tail.data(), box.data() + crypto_box_MACBYTES, tail.size());
  return tail;
}

// The MAC key of recipient `index`. `long_term` is the box key between the
// sender's long-term key and the recipient; `ephemeral` the one between the
// ephemeral key and the recipient (v2 only).
Key32 MacKey(int major, const Hash& header_hash, uint64_t index, const Key32& long_term, const Key32& ephemeral) {
  // Version 1 takes the nonce from the first 24 bytes of the header hash and uses neither the
  // index nor the ephemeral key.
  if (major == 1) {
    Nonce n{};
    std::memcpy(n.data(), header_hash.data(), n.size());
    return BoxTail(long_term, n);
  }
  // Version 2 combines 16 hash bytes with the recipient index, then uses the lowest bit of byte 15
  // to separate the two halves. If that byte is 0x5B, the long-term half uses 0x5A and the
  // ephemeral half 0x5B.
  Nonce n{};
  std::memcpy(n.data(), header_hash.data(), 16);
  for (int i = 0; i < 8; ++i) n[16 + i] = static_cast<uint8_t>(index >> (56 - 8 * i));
  n[15] &= 0xFE;
  Wiped<std::array<uint8_t, 64>> both;
  Wiped<Key32> a;
  a.value = BoxTail(long_term, n);
  n[15] |= 0x01;
  Wiped<Key32> b;
  b.value = BoxTail(ephemeral, n);
  // The long-term half must come first, since swapping the halves gives another digest and so
  // another MAC key. The key is the first 32 of the digest's 64 bytes.
  std::memcpy(both.data(), a.data(), 32);
  std::memcpy(both.data() + 32, b.data(), 32);
  Wiped<Hash> digest;
  crypto_hash_sha512(digest.data(), both.data(), both.value.size());
  Key32 mac{};
  std::memcpy(mac.data(), digest.data(), mac.size());
  return mac;
}

// D = SHA512(HH || nonce || [final flag, v2 only] || secretbox).
Hash PayloadHash(int major, const Hash& header_hash, const Nonce& nonce, bool final, const uint8_t* box, size_t size) {
  crypto_hash_sha512_state st;
  crypto_hash_sha512_init(&st);
  crypto_hash_sha512_update(&st, header_hash.data(), header_hash.size());
  crypto_hash_sha512_update(&st, nonce.data(), nonce.size());
  // Hashing the flag ties the end of a version 2 message to the authenticators: changing false to
  // true on a packet makes its check fail. Version 1 marks its end by an empty chunk instead.
  if (major == 2) {
    const uint8_t flag = final ? 1 : 0;
    crypto_hash_sha512_update(&st, &flag, 1);
  }
  crypto_hash_sha512_update(&st, box, size);
  Hash out{};
  crypto_hash_sha512_final(&st, out.data());
  return out;
}

// Appends packed bytes to a Bytes buffer.
struct ByteWriter {
  // Held by reference, so the buffer must outlive the writer and the packer built on it.
  Bytes& out;
  void write(const char* data, size_t size) { out.insert(out.end(), data, data + size); }
};

// ---- reading ----

// Byte fields of a decoded object point into the message itself.
bool ReferenceEverything(msgpack::type::object_type, std::size_t, void*) { return true; }

// A cursor over borrowed bytes. Each successful Next moves the offset past one object, which is
// how the header and then the packets are read in turn.
struct Reader {
  const char* data;
  size_t size;
  size_t offset = 0;

  // The next object, or an error text. Bounds keep a hostile length prefix
  // from allocating more than the message could hold.
  Result<msgpack::object_handle> Next() {
    // An array element or a body byte takes at least one byte of input, so no valid count can
    // exceed what is left. Extension objects with a body are refused and nesting is limited to 16
    // levels.
    const size_t left = size - offset;
    msgpack::unpack_limit limit(left, left, left, left, 0, 16);
    bool referenced = false;
    try {
      return msgpack::unpack(data, size, offset, referenced, ReferenceEverything, nullptr, limit);
    } catch (const msgpack::insufficient_bytes&) {
      // This more specific exception has to be caught first, so that input which merely ends early
      // is told apart from input that is malformed.
      return Errorf("unexpected EOF");
    } catch (const std::exception& e) {
      return Errorf("malformed message: {}", e.what());
    }
  }
};

bool IsBin(const msgpack::object& o) { return o.type == msgpack::type::BIN; }
bool IsBin(const msgpack::object& o, size_t size) { return IsBin(o) && o.via.bin.size == size; }
// Checks a minimum, not an exact length, so arrays with extra trailing items are accepted and the
// extras ignored.
bool IsArray(const msgpack::object& o, size_t min_size) {
  return o.type == msgpack::type::ARRAY && o.via.array.size >= min_size;
}
bool IsInt(const msgpack::object& o) {
  return o.type == msgpack::type::POSITIVE_INTEGER || o.type == msgpack::type::NEGATIVE_INTEGER;
}
int64_t IntValue(const msgpack::object& o) {
  // An unsigned value above INT64_MAX is clamped rather than wrapped: 2^64 - 1 becomes INT64_MAX
  // instead of -1.
  return o.type == msgpack::type::POSITIVE_INTEGER ? static_cast<int64_t>(std::min<uint64_t>(o.via.u64, INT64_MAX))
                                                   : o.via.i64;
}
const uint8_t* BinData(const msgpack::object& o) { return reinterpret_cast<const uint8_t*>(o.via.bin.ptr); }

// One recipient entry of the header. Both pointers are borrowed, so a Pair is usable only while
// the header handle and the message live.
struct Pair {
  bool anonymous;
  const uint8_t* public_key;  // null when anonymous
  size_t public_key_size;
  const msgpack::object* box;
};

std::unexpected<Error> Refuse(std::string_view text) { return std::unexpected(Error(std::string(text))); }

}  // namespace

SecretKey SecretKey::FromPrivate(const SecretKeyBytes& private_key) {
  SecretKey key;
  key.private_key = private_key;
  crypto_scalarmult_base(key.public_key.data(), key.private_key.data());
  return key;
}

// Looks up the box key by the pair of public keys and computes it on a miss. The lock is not held
// during the curve operation, so two threads may both compute the same entry; they get the same
// value, and the second store changes nothing.
Status SharedSecretCache::Get(const PublicKey& sender, const SecretKey& recipient, std::array<uint8_t, 32>& out) {
  const auto id = std::make_pair(sender, recipient.public_key);
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
      out = it->second.value;
      return {};
    }
  }
  // This fails for a sender key that yields no usable shared secret. The return comes before the
  // insertion, so failures are not cached.
  if (crypto_box_beforenm(out.data(), sender.data(), recipient.private_key.data()) != 0) {
    return Errorf("invalid sender public key");
  }
  std::lock_guard lock(mu_);
  // A full cache is emptied as a whole instead of evicting single entries. Dropped keys are simply
  // computed again at their next use.
  if (entries_.size() >= max_entries_) entries_.clear();  // each entry zeroes itself
  entries_.try_emplace(id).first->second.value = out;
  return {};
}

size_t SharedSecretCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

// The order of the stages is fixed: key boxes go into the header, the header hash goes into the
// MAC keys, and the MAC keys authenticate the packets. Returns an error, and no partial message,
// on a bad version, no recipients or an unusable recipient key.
Result<Bytes> Seal(ByteView plaintext, const SecretKey& sender, std::span<const PublicKey> recipients,
                   const SealOptions& options) {
  const int major = options.major_version;
  if (major != 1 && major != 2) return Refuse("unsupported version");
  if (recipients.empty()) return Refuse("no recipients");
  if (sodium_init() < 0) return Refuse("libsodium initialisation failed");

  Wiped<SecretKeyBytes> e_sk;
  PublicKey e_pk{};
  // With both the ephemeral secret and the payload key supplied, nothing random is left and equal
  // inputs give equal bytes. Otherwise each call draws new ones, which the fixed nonces below
  // depend on.
  if (options.ephemeral_secret) {
    e_sk.value = *options.ephemeral_secret;
    crypto_scalarmult_base(e_pk.data(), e_sk.data());
  } else {
    crypto_box_keypair(e_pk.data(), e_sk.data());
  }
  Wiped<Key32> payload_key;
  if (options.payload_key) {
    payload_key.value = *options.payload_key;
  } else {
    randombytes_buf(payload_key.data(), payload_key.value.size());
  }

  std::array<uint8_t, 32 + crypto_secretbox_MACBYTES> sender_box{};
  const Nonce sender_nonce = FixedNonce(kSenderKeyNonce);
  // Encrypted under the payload key, so whoever can open a key box can also learn the sender's
  // public key, and others cannot read it from the header.
  crypto_secretbox_easy(sender_box.data(), sender.public_key.data(), 32, sender_nonce.data(), payload_key.data());

  // Per recipient: the ephemeral box key (for the payload key box and v2's
  // MAC half) and the long-term box key (MAC key).
  const size_t n = recipients.size();
  Wiped<std::vector<Key32>> ephemeral_keys(n), long_term_keys(n), mac_keys(n);
  std::vector<std::array<uint8_t, kBoxSize>> key_boxes(n);
  for (size_t i = 0; i < n; ++i) {
    // Both shared keys are computed from the recipient's public key and one of our secrets. The
    // reader reaches the same values from its own secret and the matching public key.
    if (crypto_box_beforenm(ephemeral_keys[i].data(), recipients[i].data(), e_sk.data()) != 0 ||
        crypto_box_beforenm(long_term_keys[i].data(), recipients[i].data(), sender.private_key.data()) != 0) {
      return Refuse("invalid recipient public key");
    }
    const Nonce nonce = PayloadKeyNonce(major, i);
    crypto_box_easy_afternm(key_boxes[i].data(), payload_key.data(), 32, nonce.data(), ephemeral_keys[i].data());
  }

  Bytes header;
  {
    ByteWriter w{header};
    msgpack::packer<ByteWriter> pk(w);
    // Six items in the order ReadHeader expects: format name, version pair, mode, ephemeral public
    // key, sender box, recipients.
    pk.pack_array(6);
    pk.pack_str(kFormatName.size());
    pk.pack_str_body(kFormatName.data(), kFormatName.size());
    pk.pack_array(2);
    pk.pack_uint8(static_cast<uint8_t>(major));
    pk.pack_uint8(0);
    pk.pack_uint8(0);  // mode: encryption
    pk.pack_bin(32);
    pk.pack_bin_body(reinterpret_cast<const char*>(e_pk.data()), 32);
    pk.pack_bin(sender_box.size());
    pk.pack_bin_body(reinterpret_cast<const char*>(sender_box.data()), sender_box.size());
    pk.pack_array(static_cast<uint32_t>(n));
    for (size_t i = 0; i < n; ++i) {
      pk.pack_array(2);
      // A nil in place of the key hides who the recipient is. The reader then has to try its keys
      // on the entry.
      if (options.hide_recipients) {
        pk.pack_nil();
      } else {
        pk.pack_bin(32);
        pk.pack_bin_body(reinterpret_cast<const char*>(recipients[i].data()), 32);
      }
      pk.pack_bin(kBoxSize);
      pk.pack_bin_body(reinterpret_cast<const char*>(key_boxes[i].data()), kBoxSize);
    }
  }
  Hash header_hash{};
  // Must run once the header is complete, because the hash covers the key boxes too. It covers the
  // header array without the bin wrapper added later, which is also what ReadHeader hashes.
  crypto_hash_sha512(header_hash.data(), header.data(), header.size());
  for (size_t i = 0; i < n; ++i) {
    mac_keys[i] = MacKey(major, header_hash, i, long_term_keys[i], ephemeral_keys[i]);
  }

  // Rounds up: one byte more than kChunkSize makes 2 chunks, hence 3 packets in version 1 and 2 in
  // version 2. An empty plaintext has 0 chunks and gives a single packet in either version.
  const size_t chunks = (plaintext.size() + kChunkSize - 1) / kChunkSize;
  // v1 always closes with an empty packet; v2 flags its last data packet.
  const size_t packets = major == 1 ? chunks + 1 : std::max<size_t>(1, chunks);
  Bytes out;
  // Only an estimate to avoid regrowth. The 5 is the largest bin prefix, and 34 is a 32-byte
  // authenticator with its 2-byte prefix.
  out.reserve(header.size() + 5 + plaintext.size() + packets * (32 + 8 + n * 34));
  ByteWriter w{out};
  msgpack::packer<ByteWriter> pk(w);
  // The encoded header is packed a second time as a bin, so a reader can hash the exact bytes it
  // received without encoding anything again.
  pk.pack_bin(static_cast<uint32_t>(header.size()));
  pk.pack_bin_body(reinterpret_cast<const char*>(header.data()), header.size());

  Bytes box;
  std::vector<Key32> authenticators(n);
  for (size_t k = 0; k < packets; ++k) {
    // Clamping both ends gives the closing packet of version 1 an empty range: for a plaintext of
    // exactly one chunk, k = 1 yields begin = end = size and a box holding just the 16-byte tag.
    const size_t begin = std::min(plaintext.size(), k * kChunkSize);
    const size_t end = std::min(plaintext.size(), begin + kChunkSize);
    const bool final = k + 1 == packets;
    const Nonce nonce = CounterNonce(kPayloadNoncePrefix, k);
    box.resize(end - begin + crypto_secretbox_MACBYTES);
    crypto_secretbox_easy(box.data(), plaintext.data() + begin, end - begin, nonce.data(), payload_key.data());
    const Hash digest = PayloadHash(major, header_hash, nonce, final, box.data(), box.size());
    // All recipients authenticate the same digest, each with its own key. The order must match the
    // header's recipient list, because the reader picks its authenticator by index.
    for (size_t i = 0; i < n; ++i) {
      crypto_auth_hmacsha512256(authenticators[i].data(), digest.data(), digest.size(), mac_keys[i].data());
    }
    if (major == 2) {
      pk.pack_array(3);
      final ? pk.pack_true() : pk.pack_false();
    } else {
      pk.pack_array(2);
    }
    pk.pack_array(static_cast<uint32_t>(n));
    for (const Key32& a : authenticators) {
      pk.pack_bin(32);
      pk.pack_bin_body(reinterpret_cast<const char*>(a.data()), 32);
    }
    pk.pack_bin(static_cast<uint32_t>(box.size()));
    pk.pack_bin_body(reinterpret_cast<const char*>(box.data()), box.size());
  }
  return out;
}

namespace {

// The header as read: its hash, version, ephemeral key, sender box and
// recipient pairs. The pairs and the sender box point into `handle` and into
// the message.
struct Header {
  msgpack::object_handle handle;
  Hash hash{};
  int major = 0;
  PublicKey ephemeral{};
  const msgpack::object* sender_box = nullptr;
  std::vector<Pair> pairs;
};

// The recipient entry that opened: our key, its index, the box key between
// the ephemeral key and ours, and the payload key.
struct Recipient {
  const SecretKey* key = nullptr;
  size_t index = 0;
  Wiped<Key32> ephemeral_key;
  Wiped<Key32> payload_key;
};

// Reads the header (a bin holding the once-encoded header array; its bytes
// are hashed as received) and checks its shape.
Status ReadHeader(Reader& reader, Header& header) {
  // This outer handle goes away on return, yet the header bytes remain valid because they lie in
  // the message and not in the handle.
  Result<msgpack::object_handle> outer = reader.Next();
  if (!outer) return std::unexpected(outer.error().Wrap("cannot read header"));
  const msgpack::object& wrapped = outer->get();
  if (!IsBin(wrapped)) return Refuse("malformed header: not a bin object");
  const char* header_bytes = wrapped.via.bin.ptr;
  const size_t header_size = wrapped.via.bin.size;
  crypto_hash_sha512(header.hash.data(), reinterpret_cast<const uint8_t*>(header_bytes), header_size);

  Reader header_reader{header_bytes, header_size};
  Result<msgpack::object_handle> inner = header_reader.Next();
  if (!inner) return std::unexpected(inner.error().Wrap("malformed header"));
  // The hash covers the whole bin, so bytes behind the array would be hashed but never
  // interpreted; they are refused instead.
  if (header_reader.offset != header_size) return Refuse("malformed header: trailing bytes");
  // The handle moves to its final owner before any pointer into it is taken, because sender_box
  // and the pairs are used after this function returns.
  header.handle = std::move(*inner);
  const msgpack::object& h = header.handle.get();
  if (!IsArray(h, 6)) return Refuse("malformed header: not an array of six items");
  const msgpack::object* items = h.via.array.ptr;
  if (items[0].type != msgpack::type::STR ||
      std::string_view(items[0].via.str.ptr, items[0].via.str.size) != kFormatName) {
    return Refuse("wrong format name");
  }
  if (!IsArray(items[1], 2) || !IsInt(items[1].via.array.ptr[0]) || !IsInt(items[1].via.array.ptr[1])) {
    return Refuse("malformed header: bad version");
  }
  const int64_t major64 = IntValue(items[1].via.array.ptr[0]);
  // Compared as 64 bits before narrowing. A version of 4294967297 would otherwise turn into 1 in a
  // 32-bit int and be accepted.
  if (major64 != 1 && major64 != 2) return Refuse("unsupported version");
  header.major = static_cast<int>(major64);
  if (!IsInt(items[2])) return Refuse("malformed header: bad mode");
  if (IntValue(items[2]) != 0) return Refuse("not an encryption message");
  if (!IsBin(items[3], 32)) return Refuse("malformed header: bad ephemeral key");
  if (!IsBin(items[4])) return Refuse("malformed header: bad sender secretbox");
  if (items[5].type != msgpack::type::ARRAY) return Refuse("malformed header: bad recipients");
  std::memcpy(header.ephemeral.data(), items[3].via.bin.ptr, 32);
  header.sender_box = &items[4];

  header.pairs.reserve(items[5].via.array.size);
  for (uint32_t i = 0; i < items[5].via.array.size; ++i) {
    const msgpack::object& p = items[5].via.array.ptr[i];
    if (!IsArray(p, 2)) return Refuse("malformed header: bad recipient pair");
    const msgpack::object& pk = p.via.array.ptr[0];
    // An empty bin counts as hidden, just like nil. A visible key of some other length than 32 is
    // not an error here; FindRecipient passes over it.
    const bool anonymous = pk.type == msgpack::type::NIL || (IsBin(pk) && pk.via.bin.size == 0);
    if (!anonymous && !IsBin(pk)) return Refuse("malformed header: bad recipient key");
    if (!IsBin(p.via.array.ptr[1])) return Refuse("malformed header: bad payload key box");
    header.pairs.push_back(
        {anonymous, anonymous ? nullptr : BinData(pk), anonymous ? 0 : pk.via.bin.size, &p.via.array.ptr[1]});
  }
  return {};
}

// Finds our entry: a visible match first (and only it), else any anonymous
// pair that opens; opens its payload key box.
Status FindRecipient(const Header& header, const Keyring& keyring, Recipient& me) {
  for (size_t i = 0; i < header.pairs.size() && me.key == nullptr; ++i) {
    // The length test comes first because the comparison below reads 32 bytes from the message.
    if (header.pairs[i].anonymous || header.pairs[i].public_key_size != 32) continue;
    for (const SecretKey& k : keyring.keys()) {
      if (sodium_memcmp(header.pairs[i].public_key, k.public_key.data(), 32) == 0) {
        me.key = &k;
        me.index = i;
        break;
      }
    }
  }
  auto open_key_box = [&](const Key32& box_key, size_t i) {
    const msgpack::object& box = *header.pairs[i].box;
    // The open call is told to read kBoxSize bytes, so a box of another size has to be turned away
    // first.
    if (box.via.bin.size != kBoxSize) return false;
    const Nonce nonce = PayloadKeyNonce(header.major, i);
    return crypto_box_open_easy_afternm(me.payload_key.data(), BinData(box), kBoxSize, nonce.data(),
                                        box_key.data()) == 0;
  };
  // Once a visible entry names one of our keys, a failure on it is final and the anonymous entries
  // are not tried.
  if (me.key != nullptr) {
    if (crypto_box_beforenm(me.ephemeral_key.data(), header.ephemeral.data(), me.key->private_key.data()) != 0) {
      return Refuse("invalid ephemeral key");
    }
    if (!open_key_box(me.ephemeral_key.value, me.index)) return Refuse("cannot open payload key box");
    return {};
  }
  // The box key depends on our key but not on the entry, so it is computed once per key. With 3
  // keys and 10 hidden entries that is 3 curve operations instead of 30.
  Wiped<std::vector<Key32>> box_keys(keyring.keys().size());
  std::vector<bool> usable(box_keys.size());
  for (size_t j = 0; j < box_keys.size(); ++j) {
    // A key that gives no shared secret is marked and skipped, so it cannot stop the other keys
    // from being tried.
    usable[j] =
        crypto_box_beforenm(box_keys[j].data(), header.ephemeral.data(), keyring.keys()[j].private_key.data()) == 0;
  }
  for (size_t i = 0; i < header.pairs.size() && me.key == nullptr; ++i) {
    if (!header.pairs[i].anonymous) continue;
    for (size_t j = 0; j < box_keys.size(); ++j) {
      // Nothing in a hidden entry says whom it is for, so a key box that authenticates is the
      // proof of a match. The index passed here matters in version 2, where it is part of the
      // nonce.
      if (usable[j] && open_key_box(box_keys[j], i)) {
        me.key = &keyring.keys()[j];
        me.index = i;
        // Kept because the version 2 MAC key needs this box key again.
        me.ephemeral_key.value = box_keys[j];
        break;
      }
    }
  }
  if (me.key == nullptr) return Refuse("not addressed to this key");
  return {};
}

// The sender's long-term public key, from the sender secretbox.
Status OpenSender(const Header& header, const Recipient& me, PublicKey& sender) {
  const msgpack::object& sender_box = *header.sender_box;
  // The output holds 32 bytes, so the box must be exactly 48 bytes with its tag before it is
  // opened into it.
  if (sender_box.via.bin.size != 32 + crypto_secretbox_MACBYTES) return Refuse("cannot open sender secretbox");
  const Nonce sender_nonce = FixedNonce(kSenderKeyNonce);
  if (crypto_secretbox_open_easy(sender.data(), BinData(sender_box), sender_box.via.bin.size, sender_nonce.data(),
                                 me.payload_key.data()) != 0) {
    return Refuse("cannot open sender secretbox");
  }
  return {};
}

// The MAC key of our entry: from the box key between the sender's key and
// ours (the ephemeral one for an anonymous sender, through the cache when
// there is one).
Status RecipientMacKey(const Header& header, const Recipient& me, const PublicKey& sender, bool anonymous_sender,
                       SharedSecretCache* cache, Wiped<Key32>& mac_key) {
  Wiped<Key32> long_term_key;
  // An anonymous sender uses the ephemeral key as its long-term key, so the shared key is the one
  // already computed. The cache is bypassed here.
  if (anonymous_sender) {
    long_term_key.value = me.ephemeral_key.value;
  } else if (cache != nullptr) {
    if (Status got = cache->Get(sender, *me.key, long_term_key.value); !got) return std::unexpected(got.error());
  } else if (crypto_box_beforenm(long_term_key.data(), sender.data(), me.key->private_key.data()) != 0) {
    return Refuse("invalid sender public key");
  }
  // Uses the index of our entry in the header, the same one Seal used, because it is part of the
  // version 2 nonce.
  mac_key.value = MacKey(header.major, header.hash, me.index, long_term_key.value, me.ephemeral_key.value);
  return {};
}

// Reads the payload packets up to the final one, checking our authenticator
// of each before opening it.
Status ReadPayload(Reader& reader, const Header& header, const Recipient& me, const Wiped<Key32>& mac_key,
                   Bytes& plaintext) {
  const int major = header.major;
  // The packet number is not stored in the message but counted here. A swapped, dropped or
  // repeated packet therefore meets the wrong nonce and fails its authenticator.
  for (uint64_t k = 0;; ++k) {
    // Reaching the end of the input before a final packet is an error, so a message cut off
    // between two packets is not taken as complete.
    if (reader.offset >= reader.size) return Refuse("truncated: no final packet");
    Result<msgpack::object_handle> packet = reader.Next();
    if (!packet) return std::unexpected(packet.error().Wrap(fmt::format("cannot read payload packet {}", k)));
    const msgpack::object& p = packet->get();
    bool final = false;
    const msgpack::object* auths = nullptr;
    const msgpack::object* box = nullptr;
    if (major == 1) {
      if (!IsArray(p, 2)) return Refuse("malformed payload packet");
      auths = &p.via.array.ptr[0];
      box = &p.via.array.ptr[1];
    } else {
      if (!IsArray(p, 3) || p.via.array.ptr[0].type != msgpack::type::BOOLEAN) {
        return Refuse("malformed payload packet");
      }
      final = p.via.array.ptr[0].via.boolean;
      auths = &p.via.array.ptr[1];
      box = &p.via.array.ptr[2];
    }
    if (auths->type != msgpack::type::ARRAY || !IsBin(*box)) return Refuse("malformed payload packet");
    // Keeps the subtraction of the tag size further down from wrapping below zero.
    if (box->via.bin.size < crypto_secretbox_MACBYTES) return Refuse("malformed payload packet");
    // In version 1 a box of exactly 16 bytes, a tag with no content, marks the end.
    if (major == 1) final = box->via.bin.size == crypto_secretbox_MACBYTES;
    // The authenticator list may be shorter than the header's recipient list, so the index is
    // checked before use.
    if (me.index >= auths->via.array.size || !IsBin(auths->via.array.ptr[me.index], 32)) {
      return Refuse("malformed payload packet: no authenticator for this recipient");
    }
    const Nonce nonce = CounterNonce(kPayloadNoncePrefix, k);
    const Hash digest = PayloadHash(major, header.hash, nonce, final, BinData(*box), box->via.bin.size);
    if (crypto_auth_hmacsha512256_verify(BinData(auths->via.array.ptr[me.index]), digest.data(), digest.size(),
                                         mac_key.data()) != 0) {
      return Refuse("authenticator mismatch");
    }
    const size_t chunk = box->via.bin.size - crypto_secretbox_MACBYTES;
    // Version 2 permits an empty chunk only as the sole packet of an empty message. An empty final
    // packet after a data packet, at k = 1 for example, is refused.
    if (major == 2 && chunk == 0 && !(k == 0 && final)) return Refuse("empty payload packet");
    const size_t at = plaintext.size();
    // The chunk is decrypted straight into the grown buffer. After an error the buffer may hold
    // earlier chunks, and Open then drops it with its unreturned result.
    plaintext.resize(at + chunk);
    if (crypto_secretbox_open_easy(plaintext.data() + at, BinData(*box), box->via.bin.size, nonce.data(),
                                   me.payload_key.data()) != 0) {
      return Refuse("cannot open payload secretbox");
    }
    if (final) return {};
  }
}

}  // namespace

// Returns the plaintext only when the whole message has been checked; any failure gives an error
// without partial output. The cache may be null, in which case the long-term key is computed on
// each call.
Result<Opened> Open(ByteView message, const Keyring& keyring, SharedSecretCache* cache) {
  if (keyring.empty()) return Refuse("no decryption keys");
  if (sodium_init() < 0) return Refuse("libsodium initialisation failed");
  Reader reader{reinterpret_cast<const char*>(message.data()), message.size()};
  if (message.empty()) return Refuse("unexpected EOF");

  Header header;
  if (Status read = ReadHeader(reader, header); !read) return std::unexpected(read.error());
  Recipient me;
  if (Status found = FindRecipient(header, keyring, me); !found) return std::unexpected(found.error());
  PublicKey sender{};
  if (Status opened = OpenSender(header, me, sender); !opened) return std::unexpected(opened.error());
  // A sender who wishes to stay anonymous puts the ephemeral public key in the sender box, so
  // equality of the two is the marker.
  const bool anonymous_sender = sodium_memcmp(sender.data(), header.ephemeral.data(), 32) == 0;
  Wiped<Key32> mac_key;
  if (Status mac = RecipientMacKey(header, me, sender, anonymous_sender, cache, mac_key); !mac) {
    return std::unexpected(mac.error());
  }

  Opened result;
  // The key pointer is set here, because FindRecipient returns success only after finding an
  // entry.
  result.info = MessageInfo{header.major, sender, anonymous_sender, me.key->public_key, me.index};
  if (Status payload = ReadPayload(reader, header, me, mac_key, result.plaintext); !payload) {
    return std::unexpected(payload.error());
  }
  // Bytes behind the final packet are covered by no authenticator, so the message has to end
  // exactly there.
  if (reader.offset != reader.size) return Refuse("data after final packet");
  return result;
}

}  // namespace quork::crypto::saltpack
