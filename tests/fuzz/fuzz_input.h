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

// A large JSON text made from a short recipe, for the shapes a coverage-guided run never grows on
// its own from small seeds: deep nesting, long strings, long arrays and objects. An input (or the
// part of one a target reads as JSON) that begins with kGeneratorMark is such a recipe:
//   byte 0: the shape (modulo 6): 0 nested arrays, 1 nested objects {"a":...,"b":1}, 2 objects and
//           arrays in turn, 3 a long string of plain letters, 4 a long string of escapes, 5 a long
//           array of numbers and a long object of distinct keys
//   bytes 1, 2: the size n (big-endian): 2 * n levels (up to 131,070) for shapes 0 to 2, n times 16
//           letters or five escapes (up to 1.4 MiB) for 3 and 4, 4 * n members each for 5
//   then two length-prefixed texts put before and after the value (a record or stream around it)
//   and a byte whose value, when 1, leaves the nesting unclosed.
// `depth` is the nesting of the value itself (0 for a string), whatever surrounds it.
inline constexpr std::string_view kGeneratorMark = "GEN:";

struct GeneratedJson {
  std::string text;   // before + value + after
  std::string value;  // the value alone
  size_t depth = 0;
  size_t members = 0;     // of its widest object
  bool complete = true;  // the value is valid JSON
};

inline GeneratedJson GenerateJson(FuzzInput& in) {
  GeneratedJson g;
  const size_t shape = in.Pick(6);
  const size_t high = in.Byte();
  const size_t n = high << 8 | in.Byte();
  const std::string_view before = in.Text();
  const std::string_view after = in.Text();
  const bool unclosed = in.Byte() == 1;
  g.complete = !unclosed;
  std::string& v = g.value;
  switch (shape) {
    case 0:
    case 1:
    case 2: {
      g.depth = 2 * n;
      g.members = shape == 0 ? 0 : 2;
      for (size_t i = 0; i < g.depth; ++i) v += (shape == 0 || (shape == 2 && i % 2 == 1)) ? "[" : "{\"a\":";
      v += "0";
      if (!unclosed) {
        for (size_t i = g.depth; i > 0; --i) v += (shape == 0 || (shape == 2 && (i - 1) % 2 == 1)) ? "]" : ",\"b\":1}";
      }
      break;
    }
    case 3:
    case 4:
      v += '"';
      for (size_t i = 0; i < n; ++i) v += shape == 3 ? "abcdefghijklmnop" : "\\n\\\"\\u00e9\\ud83d\\ude00";
      if (!unclosed) v += '"';
      break;
    default:
      g.depth = 2;
      g.members = 4 * n;
      g.complete = true;
      v += "[[";
      for (size_t i = 0; i < 4 * n; ++i) v += (i ? ",-" : "") + std::to_string(i);
      v += "],{";
      for (size_t i = 0; i < 4 * n; ++i) v += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":true";
      v += "}]";
      break;
  }
  g.text = std::string(before) + v + std::string(after);
  return g;
}

// `text` itself, or, when it is a recipe, the text it makes (kept in `made`).
inline std::string_view MaybeGenerated(std::string_view text, std::string& made) {
  if (!text.starts_with(kGeneratorMark)) return text;
  FuzzInput recipe(reinterpret_cast<const uint8_t*>(text.data() + kGeneratorMark.size()),
                   text.size() - kGeneratorMark.size());
  made = GenerateJson(recipe).text;
  return made;
}

}  // namespace quork::fuzz

// A property every input must keep; a break ends the run like a crash.
#define FUZZ_CHECK(condition)                                                                     \
  do {                                                                                            \
    if (!(condition)) {                                                                           \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #condition);       \
      std::abort();                                                                               \
    }                                                                                             \
  } while (false)
