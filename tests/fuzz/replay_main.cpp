// The regression check of the fuzz targets, built by the ordinary compiler
// into the normal builds: runs a target over its seed corpus (every input
// that ever crashed it stays there), then over a few seconds of inputs made
// by mutating the corpus, so that CI needs no fuzzing engine.
//
//   fuzz_regression TARGET [-seconds=N] [-seed=N] [-dict=FILE] PATH...
//
// PATH is a file or a folder of inputs. An input that crashes the target is
// written to "crash-TARGET-<seed>" in the working folder before the process
// dies; `fuzz_regression TARGET that-file` runs it again.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_targets.h"

extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

using Input = std::vector<uint8_t>;

constexpr size_t kMaxMutatedSize = 8192;

// The input being run, for the crash handlers.
const Input* g_current = nullptr;
char g_crash_path[256] = "crash";

void WriteCurrentInput() {
  static bool written = false;
  if (written || g_current == nullptr) return;
  written = true;
  const int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return;
  const uint8_t* p = g_current->data();
  size_t left = g_current->size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);
  const char note[] = "fuzz_regression: the input that crashed the target was written to ";
  (void)!::write(2, note, sizeof note - 1);
  (void)!::write(2, g_crash_path, std::strlen(g_crash_path));
  (void)!::write(2, "\n", 1);
}

void OnFatalSignal(int sig) {
  WriteCurrentInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// libFuzzer's dictionary format: one token per line, `name="text"` or
// `"text"`, with \\, \" and \xNN escapes; '#' starts a comment.
std::vector<std::string> ReadDictionary(const std::string& path) {
  std::vector<std::string> tokens;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const size_t open = line.find('"');
    const size_t close = line.rfind('"');
    if (line.starts_with('#') || open == std::string::npos || close <= open) continue;
    std::string token;
    for (size_t i = open + 1; i < close; ++i) {
      if (line[i] != '\\' || i + 1 >= close) {
        token += line[i];
      } else if (line[i + 1] == 'x' && i + 3 < close) {
        token += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        token += line[++i];
      }
    }
    if (!token.empty()) tokens.push_back(token);
  }
  return tokens;
}

void Collect(const std::filesystem::path& path, std::vector<Input>& inputs) {
  if (std::filesystem::is_directory(path)) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    for (const auto& file : files) Collect(file, inputs);
    return;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "fuzz_regression: cannot read %s\n", path.c_str());
    std::exit(2);
  }
  inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Mutator {
 public:
  Mutator(uint64_t seed, const std::vector<Input>& corpus, std::vector<std::string> dictionary)
      : rng_(seed), corpus_(corpus), dictionary_(std::move(dictionary)) {}

  Input Next() {
    Input out = corpus_.empty() ? Input{} : corpus_[Below(corpus_.size())];
    const size_t rounds = 1 + Below(4);
    for (size_t i = 0; i < rounds; ++i) MutateOnce(out);
    if (out.size() > kMaxMutatedSize) out.resize(kMaxMutatedSize);
    return out;
  }

 private:
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(rng_() % n); }

  void MutateOnce(Input& in) {
    switch (Below(9)) {
      case 0:  // flip one bit
        if (!in.empty()) in[Below(in.size())] ^= static_cast<uint8_t>(1u << Below(8));
        break;
      case 1:  // one random byte
        if (!in.empty()) in[Below(in.size())] = static_cast<uint8_t>(rng_());
        break;
      case 2:  // insert random bytes
        in.insert(in.begin() + static_cast<ptrdiff_t>(Below(in.size() + 1)), 1 + Below(4),
                  static_cast<uint8_t>(rng_()));
        break;
      case 3: {  // erase a range
        if (in.empty()) break;
        const size_t at = Below(in.size());
        const size_t n = 1 + Below(std::min<size_t>(in.size() - at, 16));
        in.erase(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + n));
        break;
      }
      case 4: {  // duplicate a range
        if (in.empty()) break;
        const size_t at = Below(in.size());
        const size_t n = 1 + Below(std::min<size_t>(in.size() - at, 64));
        Input piece(in.begin() + static_cast<ptrdiff_t>(at), in.begin() + static_cast<ptrdiff_t>(at + n));
        in.insert(in.begin() + static_cast<ptrdiff_t>(Below(in.size() + 1)), piece.begin(), piece.end());
        break;
      }
      case 5:
      case 6: {  // insert or overwrite with a dictionary token
        if (dictionary_.empty()) break;
        const std::string& token = dictionary_[Below(dictionary_.size())];
        const size_t at = Below(in.size() + 1);
        if (Below(2) == 0 || at + token.size() > in.size()) {
          in.insert(in.begin() + static_cast<ptrdiff_t>(at), token.begin(), token.end());
        } else {
          std::copy(token.begin(), token.end(), in.begin() + static_cast<ptrdiff_t>(at));
        }
        break;
      }
      case 7: {  // splice with another corpus input
        if (corpus_.empty()) break;
        const Input& other = corpus_[Below(corpus_.size())];
        const size_t keep = Below(in.size() + 1);
        const size_t from = Below(other.size() + 1);
        in.resize(keep);
        in.insert(in.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
        break;
      }
      default: {  // an interesting number over one to four bytes
        static constexpr uint32_t kInteresting[] = {0, 1, 0x7f, 0x80, 0xff, 0x7fff, 0xffff, 0x7fffffff, 0xffffffff};
        if (in.empty()) break;
        uint32_t v = kInteresting[Below(std::size(kInteresting))];
        const size_t at = Below(in.size());
        for (size_t i = at; i < in.size() && i < at + 1 + Below(4); ++i, v >>= 8) in[i] = static_cast<uint8_t>(v);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  const std::vector<Input>& corpus_;
  std::vector<std::string> dictionary_;
};

void Run(quork::fuzz::TargetFunction target, const Input& input) {
  // An exact-size copy, so that a read past the end is caught by the sanitizer.
  Input copy(input);
  g_current = &copy;
  target(copy.empty() ? nullptr : copy.data(), copy.size());
  g_current = nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: fuzz_regression TARGET [-seconds=N] [-seed=N] [-dict=FILE] PATH...\ntargets:");
    for (const auto& t : quork::fuzz::kTargets) std::fprintf(stderr, " %s", t.name);
    std::fprintf(stderr, "\n");
    return 2;
  }
  const std::string_view name = argv[1];
  quork::fuzz::TargetFunction target = nullptr;
  for (const auto& t : quork::fuzz::kTargets) {
    if (name == t.name) target = t.function;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "fuzz_regression: no target %s\n", argv[1]);
    return 2;
  }

  double seconds = 0;
  uint64_t seed = std::random_device{}();
  std::vector<std::string> dictionary;
  std::vector<Input> corpus;
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("-seconds=")) {
      seconds = std::atof(argv[i] + 9);
    } else if (arg.starts_with("-seed=")) {
      seed = std::strtoull(argv[i] + 6, nullptr, 10);
    } else if (arg.starts_with("-dict=")) {
      dictionary = ReadDictionary(argv[i] + 6);
    } else {
      Collect(argv[i], corpus);
    }
  }

  std::snprintf(g_crash_path, sizeof g_crash_path, "crash-%s-%llu", argv[1], static_cast<unsigned long long>(seed));
  if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(WriteCurrentInput);
  for (int sig : {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL}) ::signal(sig, OnFatalSignal);

  for (const Input& input : corpus) Run(target, input);

  size_t mutated = 0;
  Mutator mutator(seed, corpus, std::move(dictionary));
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() - start < budget) {
    Run(target, mutator.Next());
    ++mutated;
  }
  std::printf("fuzz_regression: %s: %zu corpus inputs and %zu mutated inputs passed (seed %llu)\n", argv[1],
              corpus.size(), mutated, static_cast<unsigned long long>(seed));
  return 0;
}
