// Cipher benchmarks. Every figure is reported next to this machine's own
// ceiling, measured in the same run, as a ratio:
//   - streaming decryption vs raw EVP AES-256-CBC decryption + HMAC-SHA-256
//     over the same bytes (goal: ratio >= 0.8);
//   - opening a 200-byte Saltpack message for one of three recipients vs raw
//     X25519 scalar multiplications (goal: ratio >= 0.5);
//   - one identity-package read vs one raw PBKDF2-HMAC-SHA-512 of 50,000
//     iterations (goal: ratio >= 0.95);
//   - peak resident memory while streaming 64 MiB and 1 GiB (must not grow).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <chrono>
#include <fstream>
#include <string>

#include "crypto/aes_cbc.h"
#include "crypto/digest.h"
#include "crypto/identity_package.h"
#include "crypto/random.h"
#include "crypto/saltpack.h"

namespace {

using namespace quork::crypto;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

constexpr size_t kMiB = 1 << 20;
constexpr size_t kFeedPiece = 16 * 1024;  // what curl's write callback typically hands over

// HMAC-SHA-256 on EVP_MAC (the deprecated HMAC_CTX is avoided).
class Hmac {
 public:
  // The parameter array only points at the digest name, so both stay in local storage until
  // EVP_MAC_init has read them.
  explicit Hmac(const uint8_t* key, size_t size) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx_, key, size, params);
  }
  ~Hmac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  void Update(const uint8_t* data, size_t size) { EVP_MAC_update(ctx_, data, size); }
  // `out` must have room for 32 bytes. Nothing restarts the context afterwards, so one object
  // authenticates one message.
  void Final(uint8_t* out) {
    size_t len = 0;
    EVP_MAC_final(ctx_, out, &len, 32);
  }

 private:
  EVP_MAC* mac_;
  EVP_MAC_CTX* ctx_;
};

// Raw ceiling: AES-256-CBC decryption and HMAC-SHA-256 over `sealed`, in
// 64 KiB steps, with no framing, padding or sink.
double RawCbcHmacSeconds(const Bytes& key, const Bytes& sealed, Bytes& scratch) {
  const auto start = Clock::now();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The 64-byte key is split in two: AES takes the first 32 bytes here and the MAC the last 32.
  // The IV is read from the first 16 bytes of `sealed`.
  EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), sealed.data());
  // Without padding every full block comes out of the update call at once, so no final call is
  // needed and the PKCS#7 bytes are decrypted like data.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Hmac mac(key.data() + 32, 32);
  // The tag covers the IV as well as the ciphertext, so the IV goes in first.
  mac.Update(sealed.data(), 16);
  // Leaves out the 32-byte tag at the end. For the 256 MiB run `sealed` has 268,435,504 bytes, so
  // the loop covers offsets 16 to 268,435,472 in 4,096 steps.
  const size_t end = sealed.size() - 32;
  for (size_t pos = 16; pos < end; pos += 64 * 1024) {
    const size_t n = std::min<size_t>(64 * 1024, end - pos);
    int len = 0;
    mac.Update(sealed.data() + pos, n);
    EVP_DecryptUpdate(ctx, scratch.data(), &len, sealed.data() + pos, static_cast<int>(n));
    benchmark::DoNotOptimize(scratch.data());
  }
  uint8_t tag[32];
  mac.Final(tag);
  benchmark::DoNotOptimize(tag);
  EVP_CIPHER_CTX_free(ctx);
  return Seconds(Clock::now() - start);
}

// Times the whole life of one decryption, from making the decryptor to Finish(), whose failure
// aborts the program. The sink only counts bytes, so no cost of storing plaintext enters the
// figure.
double StreamSeconds(const Bytes& key, const Bytes& sealed) {
  const auto start = Clock::now();
  uint64_t delivered = 0;
  auto d = AesCBCStreamDecryption{quork::Secret::CopyOf(key)}.Decrypt(sealed.size(), [&](ByteView piece) -> quork::Status {
    delivered += piece.size();
    benchmark::DoNotOptimize(piece.data());
    return {};
  });
  // For the 256 MiB run this makes 16,384 full pieces and a last one of 48 bytes, so the pieces
  // are not aligned with the IV, ciphertext and tag.
  for (size_t pos = 0; pos < sealed.size(); pos += kFeedPiece) {
    (void)d->Feed(ByteView(sealed).subspan(pos, std::min(kFeedPiece, sealed.size() - pos)));
  }
  if (!d->Finish()) std::abort();
  benchmark::DoNotOptimize(delivered);
  return Seconds(Clock::now() - start);
}

void BM_StreamDecrypt256MiB(benchmark::State& state) {
  const Bytes key = *GetRandomBytes(64);
  // One byte short of a full block: PKCS#7 adds a single byte and the ciphertext is exactly 256
  // MiB.
  Bytes plain(256 * kMiB - 1, 0x5a);
  const Bytes sealed = *AesCBCEncryption{quork::Secret::CopyOf(key)}.Encrypt(plain);
  // The plaintext is not needed once sealed.
  plain = Bytes();
  Bytes scratch(64 * 1024 + 16);
  double ours = 0, raw = 0;
  for (auto _ : state) {
    // The ceiling runs inside the same iteration as our own pass, so both meet similar machine
    // conditions. Only our time is handed to the library as the iteration time.
    raw += RawCbcHmacSeconds(key, sealed, scratch);
    const double t = StreamSeconds(key, sealed);
    ours += t;
    state.SetIterationTime(t);
  }
  const double mib = static_cast<double>(sealed.size()) / kMiB * static_cast<double>(state.iterations());
  state.counters["MiB/s"] = mib / ours;
  state.counters["ceiling_MiB/s"] = mib / raw;
  // Both sums cover the same bytes, so their quotient is the share of the ceiling reached: 0.40 s
  // raw against 0.50 s ours gives 0.8.
  state.counters["ratio"] = raw / ours;  // goal >= 0.8
  state.SetBytesProcessed(static_cast<int64_t>(sealed.size()) * state.iterations());
}
BENCHMARK(BM_StreamDecrypt256MiB)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_SaltpackOpen200Bytes(benchmark::State& state) {
  const bool cached = state.range(0) != 0;
  saltpack::SecretKeyBytes sender_secret{};
  randombytes_buf(sender_secret.data(), sender_secret.size());
  const saltpack::SecretKey sender = saltpack::SecretKey::FromPrivate(sender_secret);
  std::vector<saltpack::SecretKey> recipients;
  std::vector<saltpack::PublicKey> publics;
  for (int i = 0; i < 3; ++i) {
    saltpack::SecretKeyBytes k{};
    randombytes_buf(k.data(), k.size());
    recipients.push_back(saltpack::SecretKey::FromPrivate(k));
    publics.push_back(recipients.back().public_key);
  }
  const Bytes plain(200, 'x');
  const Bytes message = *saltpack::Seal(plain, sender, publics);
  // Only the third recipient's key is in the ring, so opening has to work with a message that also
  // carries entries for two others.
  const saltpack::Keyring keyring({recipients[2]});
  // Lives across all batches of a run, so secrets kept by one open can serve the later ones; with
  // argument 0 it is never passed on.
  saltpack::SharedSecretCache cache;

  constexpr int kBatch = 200;
  double ours = 0, raw = 0;
  int64_t opens = 0;
  std::array<uint8_t, 32> q{};
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      // Pairs each secret key with the next recipient's public key, wrapping around: i = 2 uses
      // secret 2 with public 0. A non-zero return means libsodium rejected the result.
      if (crypto_scalarmult(q.data(), recipients[i % 3].private_key.data(), publics[(i + 1) % 3].data()) != 0) {
        std::abort();
      }
      benchmark::DoNotOptimize(q);
    }
    raw += Seconds(Clock::now() - start);
    start = Clock::now();
    for (int i = 0; i < kBatch; ++i) {
      auto opened = saltpack::Open(message, keyring, cached ? &cache : nullptr);
      if (!opened) std::abort();
      benchmark::DoNotOptimize(opened->plaintext.data());
    }
    const double t = Seconds(Clock::now() - start);
    ours += t;
    // The reported time is for a batch of 200 opens; the per-open speed is in the opens/s counter.
    state.SetIterationTime(t);
    opens += kBatch;
  }
  state.counters["opens/s"] = static_cast<double>(opens) / ours;
  state.counters["ceiling_x25519/s"] = static_cast<double>(opens) / raw;
  // One scalar multiplication is timed per open, so 0.5 means that an open costs as much as two of
  // them.
  state.counters["ratio"] = raw / ours;  // goal >= 0.5
}
BENCHMARK(BM_SaltpackOpen200Bytes)->Arg(1)->Arg(0)->ArgName("sender_cache")->UseManualTime()->Unit(
    benchmark::kMicrosecond);

void BM_IdentityPackageRead(benchmark::State& state) {
  const quork::crypto::KeyRing ring{{CreateIdentitySigningKey("uid:a")->private_key,
                                     CreateIdentityEncryptionKey("uid:a")->private_key,
                                     CreateMessagingEncryptionKey("uid:a")->private_key}};
  const std::string package = *IdentityPackageSeal(ring, "uid:a", "passphrase");
  const Bytes salt = *GetRandomBytes(64);
  double ours = 0, raw = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    // The 64 bytes asked for are exactly one SHA-512 output block, so the 50,000 iterations run
    // once. A larger key would repeat them for each further block.
    Bytes k = GetPBKDF2AesKey("passphrase", salt, 50000, 64, HashFunction::kSha512);
    benchmark::DoNotOptimize(k.data());
    raw += Seconds(Clock::now() - start);
    start = Clock::now();
    auto unpacked = IdentityPackageUnpack(package, "passphrase");
    if (!unpacked) std::abort();
    const double t = Seconds(Clock::now() - start);
    ours += t;
    state.SetIterationTime(t);
  }
  state.counters["reads/s"] = static_cast<double>(state.iterations()) / ours;
  state.counters["ceiling_pbkdf2/s"] = static_cast<double>(state.iterations()) / raw;
  state.counters["ratio"] = raw / ours;  // goal >= 0.95
}
BENCHMARK(BM_IdentityPackageRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Peak resident set (VmHWM) in KiB; ResetPeak() restarts it from the current size.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    // rfind at position 0 tests for a prefix. stol then skips the blanks after the label and stops
    // before the unit.
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}
// The temporary stream is flushed and closed at the end of the statement, so the reset has been
// written before the next measurement.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Streams `total` plaintext bytes: encrypted on the fly, piece by piece, so
// that only the decryptor's own buffers grow with the data, if anything does.
void StreamGenerated(uint64_t plaintext_size) {
  const Bytes key = *GetRandomBytes(64);
  const Bytes iv = *GetRandomBytes(16);
  // IV, padded ciphertext and tag. Padding always adds 1 to 16 bytes, so 64 MiB (67,108,864 bytes)
  // gives 67,108,928 in total.
  const uint64_t total = 16 + (plaintext_size / 16 + 1) * 16 + 32;
  uint64_t delivered = 0;
  auto d = AesCBCStreamDecryption{quork::Secret::CopyOf(key)}.Decrypt(total, [&](ByteView piece) -> quork::Status {
    delivered += piece.size();
    return {};
  });
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(enc, EVP_aes_256_cbc(), nullptr, key.data(), iv.data());
  Hmac mac(key.data() + 32, 32);
  mac.Update(iv.data(), iv.size());
  (void)d->Feed(iv);
  // An encrypt update can return up to a block more than it was given, hence the spare room in
  // `cipher`.
  Bytes plain(kFeedPiece, 0x33), cipher(kFeedPiece + 32);
  for (uint64_t done = 0; done < plaintext_size; done += kFeedPiece) {
    const int n = static_cast<int>(std::min<uint64_t>(kFeedPiece, plaintext_size - done));
    int len = 0;
    EVP_EncryptUpdate(enc, cipher.data(), &len, plain.data(), n);
    mac.Update(cipher.data(), static_cast<size_t>(len));
    (void)d->Feed(ByteView(cipher.data(), static_cast<size_t>(len)));
  }
  int len = 0;
  EVP_EncryptFinal_ex(enc, cipher.data(), &len);  // the PKCS#7 block
  mac.Update(cipher.data(), static_cast<size_t>(len));
  (void)d->Feed(ByteView(cipher.data(), static_cast<size_t>(len)));
  uint8_t tag[32];
  mac.Final(tag);
  (void)d->Feed(ByteView(tag, 32));
  // Checks the byte count as well as Finish(), so a run that lost output cannot pass as a memory
  // figure.
  if (!d->Finish() || delivered != plaintext_size) std::abort();
  EVP_CIPHER_CTX_free(enc);
}

void BM_StreamPeakMemory(benchmark::State& state) {
  long peak_small = 0, peak_large = 0, base = 0;
  for (auto _ : state) {
    ResetPeak();
    base = PeakKiB();
    StreamGenerated(64 * kMiB);
    peak_small = PeakKiB();
    // Without this second reset the large run would inherit the peak of the small one.
    ResetPeak();
    StreamGenerated(1024 * kMiB);
    peak_large = PeakKiB();
  }
  state.counters["base_KiB"] = static_cast<double>(base);
  state.counters["peak_64MiB_KiB"] = static_cast<double>(peak_small);
  state.counters["peak_1GiB_KiB"] = static_cast<double>(peak_large);
  // A decryptor that held the whole message would show about 983,040 KiB here, the difference
  // between 1 GiB and 64 MiB.
  state.counters["growth_KiB"] = static_cast<double>(peak_large - peak_small);  // goal: about 0
}
BENCHMARK(BM_StreamPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
