/*
 * Encrypts short texts with a per-user key kept in a file, using libsodium's secretbox. Protecting
 * reads the key, or makes it on first use, and returns a prefix followed by the Base64 of nonce,
 * authentication tag and ciphertext. Unprotecting reverses this but never makes a key, and hands
 * back text without the prefix unchanged. The key file is never replaced, because what was sealed
 * with it could not be opened afterwards.
 */
#include "platform/data_protection.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "frame/secret.h"
#include "platform/credential_store.h"

namespace quork::platform {

const std::string_view kProtectedPrefix = "protected:v1:";

namespace {

// The data protection key; every copy zeroes itself when it goes.
struct Key {
  std::array<unsigned char, crypto_secretbox_KEYBYTES> bytes{};
  ~Key() { ScrubMemory(bytes.data(), bytes.size()); }
  unsigned char* data() { return bytes.data(); }
  const unsigned char* data() const { return bytes.data(); }
  static constexpr size_t size() { return crypto_secretbox_KEYBYTES; }
};

Error SysError(std::string_view what, const std::filesystem::path& path, int err) {
  return Error(fmt::format("{} {}: {}", what, path.string(), std::strerror(err)));
}

Status EnsureKeyDirectory(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) {
    std::filesystem::create_directories(dir.parent_path(), ec);
    if (ec) return std::unexpected(Error(fmt::format("mkdir {}: {}", dir.parent_path().string(), ec.message())));
  }
  // An existing directory is accepted with the mode it has; 0700 applies to one made here.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(SysError("mkdir", dir, errno));
  return {};
}

// Reads the key; ErrNotFound() when the file does not exist.
Result<Key> ReadKey(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(ErrNotFound());
    return std::unexpected(SysError("open", path, errno));
  }
  Key key{};
  // One byte longer than a key, so an oversized file is noticed: with a 32-byte key, a longer file
  // gives 33 and fails the size check below.
  Wiped<std::array<unsigned char, crypto_secretbox_KEYBYTES + 1>> buf;
  size_t got = 0;
  while (got < buf.value.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.value.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return std::unexpected(SysError("read", path, err));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A short or long file is an error of its own and not "not found", which keeps Protect from
  // making a new key over it.
  if (got != key.size()) return Errorf("data protection key {} is damaged", path.string());
  std::memcpy(key.data(), buf.data(), key.size());
  return key;
}

// Makes the key file without ever replacing an existing one: the new key is
// written to a private temporary file and linked into place, which fails when
// another thread or process got there first; then that key is used.
Result<Key> CreateKey(const std::filesystem::path& dir, const std::filesystem::path& path) {
  if (Status s = EnsureKeyDirectory(dir); !s) return std::unexpected(s.error());
  Key key{};
  randombytes_buf(key.data(), key.size());
  std::string tmp = (dir / ".data-protection.key.XXXXXX").string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return std::unexpected(SysError("create", dir, errno));
  ::fchmod(fd, 0600);
  size_t put = 0;
  while (put < key.size()) {
    ssize_t n = ::write(fd, key.data() + put, key.size() - put);
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 is treated as a failure too, since repeating it could loop without end.
    if (n <= 0) {
      int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(SysError("write", tmp, err));
    }
    put += static_cast<size_t>(n);
  }
  // The key is forced to disk before it gets its final name, so other users of the directory find
  // a complete key there.
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (!synced) {
    int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(SysError("sync", tmp, err));
  }
  int linked = ::link(tmp.c_str(), path.c_str());
  // Saved at once because the unlink below may change errno. After a successful link the unlink
  // drops just the temporary name, and the file lives on under `path`.
  int link_err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return key;
  if (link_err != EEXIST) return std::unexpected(SysError("link", path, link_err));
  // The other side won: the key made here was never used, and using the winner's keeps both able
  // to open each other's texts.
  return ReadKey(path);
}

}  // namespace

DataProtection::DataProtection(std::filesystem::path directory) : directory_(std::move(directory)) {
  // sodium_init returns 1 when it has run before, so creating several objects is fine and only a
  // negative result stops the program.
  if (sodium_init() < 0) std::abort();  // no secure random source: nothing here can work
}

// Without a fixed directory the environment is read again on each call, so the key location
// follows later changes to it.
Result<std::filesystem::path> DataProtection::Directory() const {
  if (directory_) return *directory_;
  return CredentialDirectory();
}

Result<std::filesystem::path> DataProtection::KeyPath() const {
  Result<std::filesystem::path> dir = Directory();
  if (!dir) return dir;
  return *dir / kDataProtectionKeyFile;
}

Result<std::string> DataProtection::Protect(std::string_view plain) const {
  Result<std::filesystem::path> dir = Directory();
  if (!dir) return std::unexpected(dir.error().Wrap("cannot get data protection key"));
  const std::filesystem::path path = *dir / kDataProtectionKeyFile;
  Result<Key> key = ReadKey(path);
  // A key is made only when the file is missing. A damaged or unreadable one is passed on as an
  // error, since a new key could not open the texts sealed so far.
  if (!key && key.error().RootIs(ErrNotFound())) key = CreateKey(*dir, path);
  if (!key) return std::unexpected(key.error().Wrap("cannot get data protection key"));
  // Layout: 24 bytes of nonce, 16 of tag, then as many bytes as the plain text. One plain byte
  // gives 41 bytes, which is 56 Base64 characters.
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  // A fresh nonce for each call is required, as using one twice with the same key breaks the
  // encryption. It is not secret and travels in front.
  randombytes_buf(sealed.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(sealed.data() + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), sealed.data(),
                        key->data());
  std::string b64(sodium_base64_ENCODED_LEN(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(b64.data(), b64.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length includes the terminating zero, which must not end up in the returned
  // string.
  b64.resize(std::strlen(b64.c_str()));
  return std::string(kProtectedPrefix) + b64;
}

Result<std::string> DataProtection::Unprotect(std::string_view text) const {
  if (!IsProtected(text)) return std::string(text);
  std::string_view b64 = text.substr(kProtectedPrefix.size());
  // Base64 decodes to fewer bytes than it has characters, so the text's own length is enough room.
  std::vector<unsigned char> sealed(b64.size());
  size_t len = 0;
  // With no end pointer passed, characters left over after the Base64 make the call fail instead
  // of being ignored.
  if (sodium_base642bin(sealed.data(), sealed.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Errorf("protected text is not valid Base64");
  }
  // Also guards the subtractions below, which are unsigned and would wrap. "AAAA" decodes to 3
  // bytes and stops here; exactly 40 bytes stand for an empty text.
  if (len < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return Errorf("protected text is too short");
  Result<std::filesystem::path> path = KeyPath();
  if (!path) return std::unexpected(path.error().Wrap("cannot get data protection key"));
  Result<Key> key = ReadKey(*path);
  if (!key && key.error().RootIs(ErrNotFound())) {
    // Not the shared not-found value: callers treat that as "no such record".
    return Errorf("cannot get data protection key: {} does not exist", path->string());
  }
  if (!key) return std::unexpected(key.error().Wrap("cannot get data protection key"));
  std::string plain(len - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  // The tag is checked before anything is decrypted, so changed text and a wrong key end in the
  // same error.
  int opened = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                          sealed.data() + crypto_secretbox_NONCEBYTES,
                                          len - crypto_secretbox_NONCEBYTES, sealed.data(), key->data());
  if (opened != 0) return Errorf("protected text does not open with this user's key");
  return plain;
}

}  // namespace quork::platform
