/*
 * Stores secret bytes and zeroes them before they are freed. New content enters through Take, and
 * Clear scrubs and releases it. The shared counter held follows the non-empty buffers: Take adds
 * one, Clear subtracts one, and a move hands the buffer over with the count unchanged.
 */
#include "frame/secret.h"

#include <atomic>
#include <cstring>

namespace quork {
namespace {

std::atomic<int64_t> held{0};

}  // namespace

void ScrubMemory(void* data, size_t size) {
  if (data == nullptr || size == 0) return;
  std::memset(data, 0, size);
  // The compiler must assume the zeroed bytes are read here, so the memset stays.
  asm volatile("" : : "r"(data) : "memory");
}

Secret::Secret(std::string&& text) {
  std::vector<uint8_t> bytes(text.begin(), text.end());
  ScrubMemory(text.data(), text.size());
  text.clear();
  text.shrink_to_fit();
  Take(std::move(bytes));
}

Secret::Secret(std::vector<uint8_t>&& bytes) { Take(std::move(bytes)); }

Secret Secret::CopyOf(std::string_view text) {
  return Secret(std::vector<uint8_t>(text.begin(), text.end()));
}

Secret Secret::CopyOf(std::span<const uint8_t> bytes) { return Secret(std::vector<uint8_t>(bytes.begin(), bytes.end())); }

Secret Secret::Zeros(size_t size) { return Secret(std::vector<uint8_t>(size)); }

Secret::Secret(Secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

Secret& Secret::operator=(Secret&& other) noexcept {
  if (this != &other) {
    Clear();
    bytes_ = std::move(other.bytes_);
    other.bytes_.clear();
  }
  return *this;
}


Secret::~Secret() { Clear(); }

void Secret::Take(std::vector<uint8_t>&& bytes) {
  Clear();
  bytes_ = std::move(bytes);
  if (!bytes_.empty()) held.fetch_add(1, std::memory_order_relaxed);
}

void Secret::Clear() {
  if (bytes_.empty() && bytes_.capacity() == 0) return;
  // Must run before the resize below, which would make an empty vector with spare capacity look
  // like counted content.
  if (!bytes_.empty()) held.fetch_sub(1, std::memory_order_relaxed);
  // The spare capacity may hold bytes of an earlier, longer content.
  bytes_.resize(bytes_.capacity());
  ScrubMemory(bytes_.data(), bytes_.size());
  // Swapping with an empty vector frees the buffer; clear() would keep its capacity allocated.
  std::vector<uint8_t>().swap(bytes_);
}

void Secret::Shrink(size_t size) {
  if (size >= bytes_.size()) return;
  ScrubMemory(bytes_.data() + size, bytes_.size() - size);
  // Clear must still see the old size here: after a resize to zero it would skip the decrement,
  // and held would stay one too high.
  if (size == 0) {
    Clear();
    return;
  }
  bytes_.resize(size);
}

int64_t Secret::HeldForTest() { return held.load(std::memory_order_relaxed); }

}  // namespace quork
