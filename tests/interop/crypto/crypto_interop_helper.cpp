// Command-line access to our ciphers for the Node interop tests
// (crypto_interop.mjs). Binary data travels in files; keys and small values
// as hex arguments. Prints results on standard output; on failure prints the
// error text on standard error and exits 1.
//
//   seal VERSION SENDER_SK_HEX RECIPIENT_PK_HEX[,..] IN OUT
//   open RECIPIENT_SK_HEX IN OUT           -> {"sender":hex,"index":n,"version":v}
//   cbc-seal KEY_HEX IN OUT
//   cbc-open KEY_HEX IN OUT
//   cbc-stream KEY_HEX IN OUT              (fed in 16 KiB pieces, like a download)
//   pbkdf2 PASSPHRASE SALT_HEX ITERATIONS LENGTH sha256|sha512   -> hex
//   hmac SECRET MESSAGE                    -> Base64
//   idpkg-seal PASSPHRASE USER_ID KEYRING_JSON_FILE              -> package text
//   idpkg-open PASSPHRASE PACKAGE_FILE     -> {"uid":..., "keyring":...}
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "crypto/aes_cbc.h"
#include "crypto/digest.h"
#include "crypto/identity_package.h"
#include "crypto/saltpack.h"

namespace {

using namespace quork;
using namespace quork::crypto;

// Carries an error message from wherever a command fails to main, which prints it and exits 1. It
// does not derive from std::exception, so main needs a separate handler for it.
struct Failure {
  std::string text;
};

// Turns an error result into a thrown Failure, so calls can be nested in one expression and the
// first error ends the command. On success the value is moved out to the caller.
template <typename T>
T Must(Result<T> r) {
  if (!r) throw Failure{r.error().text()};
  return std::move(*r);
}
// A Status has no value to hand back, so this overload only throws on an error.
void Must(Status s) {
  if (!s) throw Failure{s.error().text()};
}

// Stream-buffer iterators copy each byte as it is, whitespace included; an empty file gives empty
// Bytes, not a failure.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{"cannot read " + path};
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, ByteView data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  // One check after the write also covers a file that could not be opened, because writing to an
  // unopened stream sets its error state.
  if (!out) throw Failure{"cannot write " + path};
}

// Accepts exactly 64 hex digits; checking the size before the copy keeps it within the fixed
// 32-byte array.
std::array<uint8_t, 32> Key32(const std::string& hex) {
  Bytes b = Must(HexDecode(hex));
  if (b.size() != 32) throw Failure{"a key must have 32 bytes"};
  std::array<uint8_t, 32> out{};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

int Run(const std::vector<std::string>& a) {
  if (a.empty()) throw Failure{"no command"};
  const std::string& cmd = a[0];
  auto need = [&](size_t n) {
    // The command name is a[0], so a command with n arguments needs n + 1 entries: seal takes 5
    // and requires a size of 6. Each branch calls this before it indexes into a.
    if (a.size() != n + 1) throw Failure{cmd + ": wrong number of arguments"};
  };
  if (cmd == "seal") {
    need(5);
    std::vector<saltpack::PublicKey> recipients;
    std::stringstream list(a[3]);
    // Splits the list at commas and keeps its order. An empty item, as in "k1,,k2", is no 32-byte
    // key and fails the command.
    for (std::string item; std::getline(list, item, ',');) recipients.push_back(Key32(item));
    saltpack::SealOptions options{.major_version = std::stoi(a[1])};
    // Sealing finishes before WriteFile opens the output, so a failed seal leaves an existing file
    // untouched.
    WriteFile(a[5], Must(saltpack::Seal(ReadFile(a[4]), saltpack::SecretKey::FromPrivate(Key32(a[2])), recipients,
                                        options)));
  } else if (cmd == "open") {
    need(3);
    saltpack::Opened opened =
        Must(saltpack::Open(ReadFile(a[2]), saltpack::Keyring({saltpack::SecretKey::FromPrivate(Key32(a[1]))})));
    WriteFile(a[3], opened.plaintext);
    std::cout << nlohmann::json{{"sender", HexEncode(opened.info.sender)},
                                {"index", opened.info.receiver_index},
                                {"version", opened.info.major_version}}
                     .dump()
              << "\n";
  } else if (cmd == "cbc-seal") {
    need(3);
    WriteFile(a[3], Must(AesCBCEncryption{Must(HexDecode(a[1]))}.Encrypt(ReadFile(a[2]))));
  } else if (cmd == "cbc-open") {
    need(3);
    WriteFile(a[3], Must(AesCBCEncryption{Must(HexDecode(a[1]))}.Decrypt(ReadFile(a[2]))));
  } else if (cmd == "cbc-stream") {
    need(3);
    const Bytes sealed = ReadFile(a[2]);
    // Unlike the other file commands, this opens the output before decrypting, so a failure midway
    // can leave a partial file.
    std::ofstream out(a[3], std::ios::binary | std::ios::trunc);
    auto d = Must(AesCBCStreamDecryption{Must(HexDecode(a[1]))}.Decrypt(sealed.size(), [&](ByteView piece) -> Status {
      out.write(reinterpret_cast<const char*>(piece.data()), static_cast<std::streamsize>(piece.size()));
      if (!out) return std::unexpected(Error("write failed"));
      return {};
    }));
    // The last piece is cut to what remains: 40000 bytes are fed as 16384, 16384 and 7232.
    for (size_t pos = 0; pos < sealed.size(); pos += 16384) {
      if (!d.Feed(ByteView(sealed).subspan(pos, std::min<size_t>(16384, sealed.size() - pos)))) break;
    }
    // Reached after a refused piece too; the Status from Finish decides whether the command fails.
    Must(d.Finish());
  } else if (cmd == "pbkdf2") {
    need(5);
    const HashFunction hash = a[5] == "sha512" ? HashFunction::kSha512 : HashFunction::kSha256;
    std::cout << HexEncode(GetPBKDF2AesKey(a[1], Must(HexDecode(a[2])), std::stoi(a[3]), std::stoul(a[4]), hash))
              << "\n";
  } else if (cmd == "hmac") {
    need(2);
    // The message goes first here, the reverse of the command line's order.
    std::cout << Must(GetHmac256(a[2], a[1])) << "\n";
  } else if (cmd == "idpkg-seal") {
    need(3);
    const Bytes json = ReadFile(a[3]);
    KeyRing ring = Must(DecodeKeyRingJson(std::string_view(reinterpret_cast<const char*>(json.data()), json.size())));
    std::cout << Must(IdentityPackageSeal(ring, a[2], a[1])) << "\n";
  } else if (cmd == "idpkg-open") {
    need(2);
    const Bytes text = ReadFile(a[2]);
    UnpackedIdentity id = Must(IdentityPackageUnpack(ToString(text), a[1]));
    // The encoded keyring is parsed again so that it is nested as JSON rather than printed as an
    // escaped string.
    std::cout << nlohmann::json{{"uid", id.user_id}, {"keyring", nlohmann::json::parse(EncodeJson(id.keyring))}}.dump()
              << "\n";
  } else {
    throw Failure{"unknown command " + cmd};
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Failure& f) {
    std::cerr << f.text << "\n";
    return 1;
  } catch (const std::exception& e) {
    // Library exceptions, such as std::stoi on a non-numeric argument, exit 2, which sets them
    // apart from a Failure.
    std::cerr << e.what() << "\n";
    return 2;
  }
}
