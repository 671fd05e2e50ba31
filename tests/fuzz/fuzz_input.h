// Splits one fuzz input into the pieces a target needs: selector bytes,
// small integers, and texts. Every read is defined for every input (reads
// past the end give zeros and empty texts), so a target never has to check
// the length itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quork::fuzz {

class FuzzInput {
 public:
  FuzzInput(const uint8_t* data, size_t size) : data_(reinterpret_cast<const char*>(data)), size_(size) {}

  uint8_t Byte() { return pos_ < size_ ? static_cast<uint8_t>(data_[pos_++]) : 0; }
  // A value in [0, n) (n > 0) from one byte.
  size_t Pick(size_t n) { return Byte() % n; }
  // A length-prefixed text (one length byte, at most 255 bytes).
  std::string_view Text() { return Take(Byte()); }
  // Text up to the next 0x00 byte (excluded) or the end.
  std::string_view Field() {
    const size_t start = pos_;
    while (pos_ < size_ && data_[pos_] != '\0') ++pos_;
    std::string_view out(data_ + start, pos_ - start);
    if (pos_ < size_) ++pos_;
    return out;
  }
  std::string_view Take(size_t n) {
    n = n < size_ - pos_ ? n : size_ - pos_;
    std::string_view out(data_ + pos_, n);
    pos_ += n;
    return out;
  }
  // Everything not read yet.
  std::string_view Rest() { return Take(size_ - pos_); }
  bool empty() const { return pos_ >= size_; }

 private:
  const char* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace quork::fuzz

// A property every input must keep; a break ends the run like a crash.
#define FUZZ_CHECK(condition)                                                                     \
  do {                                                                                            \
    if (!(condition)) {                                                                           \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);       \
      std::abort();                                                                               \
    }                                                                                             \
  } while (false)
