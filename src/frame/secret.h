// Secrets that wipe themselves: private keys, keyrings, passphrases and
// passwords, and the buffers they pass through.
//
// Secret owns one heap buffer of bytes (read as bytes or as text). It is
// move-only; a move hands the buffer over, so no copy of the bytes is left
// behind, and every buffer is overwritten with zeros before it is freed (on
// destruction, assignment and Clear). A copy is made only on purpose, with
// Clone(). Taking a std::string or a byte vector moves its buffer in where
// the type allows (vectors) and otherwise copies it and zeroes the source.
//
// Wiped<T> does the same for a fixed-size value (a key array, a digest).
//
// Thread-safety: a Secret is a plain value (const use from many threads is
// safe); the test hook's count is atomic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quork {

// Overwrites `size` bytes at `data` with zeros in a way the compiler does
// not remove. The one place that zeroes memory; Secret and Wiped use it.
void ScrubMemory(void* data, size_t size);

class Secret {
 public:
  Secret() = default;
  // Takes the text; `text` is left empty and its former bytes zeroed.
  Secret(std::string&& text);  // NOLINT: implicit, a string moved in becomes secret
  // A copy of a literal (tests, fixed texts).
  Secret(const char* text) : Secret(CopyOf(text)) {}  // NOLINT: implicit, for literals
  // Takes the vector's buffer as it is.
  Secret(std::vector<uint8_t>&& bytes);  // NOLINT: implicit, a vector moved in becomes secret
  // A copy of bytes that are not owned here (a literal, a view into a
  // buffer the caller wipes).
  static Secret CopyOf(std::string_view text);
  static Secret CopyOf(std::span<const uint8_t> bytes);
  // `size` zero bytes, to be written through data().
  static Secret Zeros(size_t size);

  Secret(Secret&& other) noexcept;
  Secret& operator=(Secret&& other) noexcept;
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret();

  Secret Clone() const { return CopyOf(bytes()); }
  // Zeroes and frees the buffer.
  void Clear();
  // Keeps the first `size` bytes (no reallocation; the rest is zeroed).
  void Shrink(size_t size);

  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::span<const uint8_t> bytes() const { return bytes_; }
  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  operator std::string_view() const { return view(); }  // NOLINT: reads as the text it holds

  friend bool operator==(const Secret& a, std::string_view b) { return a.view() == b; }

  // For tests: how many Secret buffers exist now that hold at least one
  // byte. A request that wiped everything it held leaves it where it was.
  static int64_t HeldForTest();

 private:
  void Take(std::vector<uint8_t>&& bytes);

  std::vector<uint8_t> bytes_;  // never grown in place: a reallocation would leave a copy
};

// A text buffer that is not a Secret's but holds one for a while (a request
// body the HTTP server hands in, opened in place by the UI channel): its
// bytes are zeroed and the text emptied when the scope ends. Declare it
// right after the buffer, so that every way out of the scope wipes.
class ScrubOnExit {
 public:
  explicit ScrubOnExit(std::string& text) : text_(text) {}
  ScrubOnExit(const ScrubOnExit&) = delete;
  ScrubOnExit& operator=(const ScrubOnExit&) = delete;
  ~ScrubOnExit() {
    ScrubMemory(text_.data(), text_.size());
    text_.clear();
  }

 private:
  std::string& text_;
};

template <typename T>
struct Wiped {
  T value{};
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { ScrubMemory(&value, sizeof value); }
  auto* data() { return value.data(); }
  const auto* data() const { return value.data(); }
};

// A list of fixed-size values (box keys, say), every element zeroed when the
// list goes. Sized once: it is never grown, so no copy is left behind.
template <typename T>
struct Wiped<std::vector<T>> {
  std::vector<T> value;
  explicit Wiped(size_t n) : value(n) {}
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() { ScrubMemory(value.data(), value.size() * sizeof(T)); }
  T& operator[](size_t i) { return value[i]; }
  const T& operator[](size_t i) const { return value[i]; }
  size_t size() const { return value.size(); }
};

}  // namespace quork
