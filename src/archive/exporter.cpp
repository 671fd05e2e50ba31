#include "archive/exporter.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_set>

#include <fmt/format.h>

#include "archive/jsonl.h"
#include "archive/open_queue.h"
#include "archive/spill.h"
#include "frame/path.h"

namespace quork::archive {
namespace {

constexpr int kMaxNumberedName = 10000;
constexpr std::string_view kTranscriptName = "messages.txt";

constexpr size_t kMaxFileNameBytes = 255;  // of one name part, on ext4 and most other file systems

// True when something exists at `path` (a dangling link counts); false when nothing does or when the
// path cannot be looked at (a name too long, say), which no other name of the
// same length fixes.
bool Taken(const std::filesystem::path& path) {
  Result<bool> nothing = NothingAt(path);
  return nothing && !*nothing;
}

// `text` cut to at most `max` bytes, not inside a UTF-8 sequence.
std::string_view CutUtf8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string_view WithoutGidPrefix(std::string_view id) {
  if (id.starts_with("gid:")) id.remove_prefix(4);
  return id;
}

Status RetryOnce(const std::function<Status()>& attempt) { return attempt(); }

}  // namespace

std::string safeFileName(std::string_view name) {
  std::string out(name);
  for (char c : {'<', '>', ':', '"', '/', '\\', '|', '?', '*'}) {
    for (char& ch : out) {
      if (ch == c) ch = '_';
    }
  }
  return out;
}

bool WindowsReservedName(std::string_view name) {
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();  // "CON .txt" is a device too
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

namespace {

// The length of the character at the start of `s` that a name part must not
// hold, else 0: C0 controls (NUL included) and DEL, C1 controls (U+0080 to
// U+009F) and the bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069), which make a shown name differ from the file it
// names ("\u202etxt.exe"). By bytes of UTF-8; invalid UTF-8 is left as it is.
size_t UnsafeCharacterLength(std::string_view s) {
  const auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (at(0) < 0x20 || at(0) == 0x7F) return 1;
  if (s.size() >= 2 && at(0) == 0xC2 && at(1) >= 0x80 && at(1) <= 0x9F) return 2;
  if (s.size() >= 3 && at(0) == 0xE2) {
    if (at(1) == 0x80 && at(2) >= 0xAA && at(2) <= 0xAE) return 3;
    if (at(1) == 0x81 && at(2) >= 0xA6 && at(2) <= 0xA9) return 3;
  }
  return 0;
}

}  // namespace

std::string safePathPart(std::string_view name) {
  const std::string cleaned = safeFileName(name);
  std::string out;
  out.reserve(cleaned.size());
  for (size_t i = 0; i < cleaned.size();) {
    const size_t unsafe = UnsafeCharacterLength(std::string_view(cleaned).substr(i));
    if (unsafe == 0) {
      out += cleaned[i++];
      continue;
    }
    out += '_';
    i += unsafe;
  }
  if (out.empty() || out == ".") return "_";
  if (out == "..") return "__";
  // Names Windows would take for a device or cut short: the same name on
  // every platform, so exports made on Linux and on Windows agree.
  const bool trailing = out.back() == '.' || out.back() == ' ';
  if (trailing || WindowsReservedName(out)) {
    for (size_t i = out.size(); i > 0 && (out[i - 1] == '.' || out[i - 1] == ' '); --i) out[i - 1] = '_';
    out.insert(out.begin(), '_');
  }
  return out;
}

std::filesystem::path uniquePath(const std::filesystem::path& path) {
  if (!Taken(path)) return path;
  std::filesystem::path candidate;
  for (int i = 1; i <= kMaxNumberedName; ++i) {
    candidate = Utf8Path(fmt::format("{}({})", PathText(path), i));
    if (!Taken(candidate)) return candidate;
  }
  return candidate;
}

std::string NumberedFileName(std::string_view name, int n) {
  size_t dot = name.rfind('.');
  bool has_extension = dot != std::string_view::npos && dot != 0;
  std::string_view stem = has_extension ? name.substr(0, dot) : name;
  std::string_view extension = has_extension ? name.substr(dot) : std::string_view();
  std::string number = n == 0 ? "" : fmt::format("({})", n);
  // An extension that leaves no room for a name is part of the name.
  if (extension.size() + number.size() >= kMaxFileNameBytes / 2) {
    stem = name;
    extension = {};
  }
  // Too long for the file system: the stem gives way, the number and the
  // extension stay. Cleaning may lengthen a name by a little, so measure the
  // cleaned form.
  size_t room = kMaxFileNameBytes - number.size() - extension.size();
  for (;;) {
    std::string out = fmt::format("{}{}{}", CutUtf8(stem, room), number, extension);
    size_t cleaned = safePathPart(out).size();
    if (cleaned <= kMaxFileNameBytes || room == 0) return out;
    room -= std::min(room, cleaned - kMaxFileNameBytes);
  }
}

Result<std::filesystem::path> composePath(const std::filesystem::path& base, std::string_view label,
                                          const FSExporterOptions& options) {
  const std::string clean_label = safePathPart(label);
  std::filesystem::path full;
  auto attempt = [&]() -> Status {
    Time now = options.env->Now();
    std::string name = fmt::format("{}_{}.{:03}", clean_label, now.Format("%Y-%m-%dT%H%M%S"), now.Millis());
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(base, ec);
    if (ec) return std::unexpected(Error(fmt::format("abs {}: {}", PathText(base), ec.message())));
    full = absolute / Utf8Path(name);
    if (Status parents = MakeFolders(full.parent_path()); !parents) return parents;
    // Exclusive: of two exports that chose the same name, one gets the folder
    // and the other waits for another time.
    return MakeNewFolder(full);
  };
  const auto& retry = options.retry ? options.retry : RetryOnce;
  if (Status made = retry(attempt); !made) return std::unexpected(made.error());
  return full;
}

Result<std::unique_ptr<FSExporter>> NewFSExporter(const std::filesystem::path& path, std::string_view label,
                                                  std::shared_ptr<ShareDownloader> downloader, bool export_shares,
                                                  FSExporterOptions options) {
  Result<std::filesystem::path> folder = composePath(path, label, options);
  if (!folder) return std::unexpected(folder.error());
  return std::unique_ptr<FSExporter>(
      new FSExporter(std::move(*folder), std::move(downloader), export_shares, options.cache, options.jsonl));
}

FSExporter::FSExporter(std::filesystem::path path, std::shared_ptr<ShareDownloader> downloader, bool export_shares,
                       crypto::saltpack::SharedSecretCache* cache, bool jsonl)
    : path_(std::move(path)),
      share_downloader_(std::move(downloader)),
      export_shares_(export_shares),
      cache_(cache),
      jsonl_(jsonl) {}

void FSExporter::BindExportWriter(MessageType type, std::shared_ptr<const ExportWriter> writer) {
  type_fmts_[type] = std::move(writer);
}

void FSExporter::Settle(size_t order) {
  std::lock_guard lock(folders_mu_);
  SettleLocked(order);
}

void FSExporter::SettleLocked(size_t order) {
  if (order < settled_below_) return;
  const size_t before = settled_below_;
  settled_above_.insert(order);
  for (;;) {
    if (auto waiting = choices_.find(settled_below_); waiting != choices_.end()) {
      // Its turn: chosen here, and settled as Begin settles its own (also
      // when its task settled it already, having handed its Finish on).
      const std::shared_ptr<Choice> choice = std::move(waiting->second);
      choices_.erase(waiting);
      settled_above_.erase(settled_below_);
      ChooseLocked(*choice, settled_below_);
      if (choice->ready) {
        std::function<void()> ready = std::move(choice->ready);
        ready();
      }
      choice->cv.notify_one();
    } else if (!settled_above_.empty() && *settled_above_.begin() == settled_below_) {
      settled_above_.erase(settled_above_.begin());
    } else {
      break;
    }
    ++settled_below_;
  }
  // The waiters of conversationFile whose turn came now.
  const auto from = turn_waiters_.upper_bound(before), to = turn_waiters_.upper_bound(settled_below_);
  for (auto waiter = from; waiter != to; ++waiter) waiter->second->notify_one();
}

void FSExporter::ChooseLocked(Choice& choice, size_t order) {
  choice.folder = ReserveFolder(choice.kind, choice.plain);
  if (export_shares_) {
    std::vector<size_t>& users = attachment_folders_[path_ / Utf8Path(choice.kind) / Utf8Path(choice.plain)];
    choice.before = users;  // folders are chosen in list order: every one listed comes earlier
    users.push_back(order);
    choice.shares_folder = true;  // let go by Written, also when no folder is made
  }
  choice.made = true;
}

void FSExporter::AwaitTurn(std::unique_lock<std::mutex>& lock, size_t order) {
  if (settled_below_ >= order) return;
  std::condition_variable turn;
  const auto waiter = turn_waiters_.emplace(order, &turn);
  turn.wait(lock, [&] { return settled_below_ >= order; });
  turn_waiters_.erase(waiter);
}

std::string FSExporter::ReserveFolder(const std::string& kind, const std::string& name) {
  std::unordered_set<std::string>& taken = reserved_.try_emplace(kind).first->second;
  std::string candidate = name;
  for (int i = 1; !taken.insert(candidate).second && i <= kMaxNumberedName; ++i) {
    candidate = fmt::format("{}({})", name, i);
  }
  return candidate;
}

Result<std::unique_ptr<ExportFile>> FSExporter::CreateTranscript(const std::string& kind, const std::string& plain,
                                                                 std::string name) {
  const std::filesystem::path kind_folder = path_ / Utf8Path(kind);
  if (Status made = MakeFolders(kind_folder); !made) return std::unexpected(made.error());
  for (int attempt = 0;; ++attempt) {
    const std::filesystem::path folder = kind_folder / Utf8Path(name);
    Status made = MakeNewFolder(folder);
    if (made) return ExportFile::CreateNew(folder / kTranscriptName, manifest());
    if (attempt >= kMaxNumberedName || !Taken(folder)) return std::unexpected(made.error());
    std::lock_guard lock(folders_mu_);
    name = ReserveFolder(kind, plain);
  }
}

Result<std::unique_ptr<ExportFile>> FSExporter::conversationFile(std::string_view kind, std::string_view name,
                                                                 size_t order) {
  const std::string clean_kind = safePathPart(kind), clean_name = safePathPart(name);
  std::string folder;
  {
    std::unique_lock lock(folders_mu_);
    AwaitTurn(lock, order);
    folder = ReserveFolder(clean_kind, clean_name);
  }
  return CreateTranscript(clean_kind, clean_name, std::move(folder));
}

Result<ShareFiles::Opened> FSExporter::shareFile(std::string_view kind, std::string_view name,
                                                 std::string_view file_name) {
  std::filesystem::path folder = path_ / Utf8Path(safePathPart(kind)) / Utf8Path(safePathPart(name));
  if (Status made = MakeFolders(folder); !made) return std::unexpected(made.error());
  // Exclusive creation settles which writer owns a name, so attachments never
  // replace each other or a transcript, whichever task comes first.
  Error last("no free file name");
  for (int n = 0; n <= kMaxNumberedName; ++n) {
    std::string shown = NumberedFileName(file_name, n);
    Result<std::unique_ptr<ExportFile>> file = ExportFile::CreateNew(folder / Utf8Path(safePathPart(shown)), manifest());
    if (file) return Opened{std::move(*file), std::move(shown)};
    last = file.error();
    if (!Taken(folder / Utf8Path(safePathPart(shown)))) break;  // failed for another reason than a taken name
  }
  return std::unexpected(last);
}

std::shared_ptr<FSExporter::Choice> FSExporter::Propose(const Conversation& conversation) {
  auto choice = std::make_shared<Choice>();
  choice->kind = safePathPart(conversation.kind);
  choice->plain = safePathPart(conversation.name);
  std::lock_guard lock(folders_mu_);
  if (settled_below_ >= conversation.order) {
    ChooseLocked(*choice, conversation.order);
    choice->at_once = true;
    // The name is taken: the next conversations of the list may choose
    // theirs (those waiting are chosen now) while this one makes its folder.
    SettleLocked(conversation.order);
  } else {
    choices_.emplace(conversation.order, choice);
  }
  return choice;
}

void FSExporter::AwaitChoice(Choice& choice) {
  std::unique_lock lock(folders_mu_);
  // Woken under the lock by the thread that makes it.
  choice.cv.wait(lock, [&] { return choice.made; });
}

bool FSExporter::ParkUntilChosen(Choice& choice, std::function<void()> ready) {
  std::lock_guard lock(folders_mu_);
  if (choice.made) return false;
  choice.ready = std::move(ready);
  return true;
}

FSExporter::Begun FSExporter::Create(Choice& choice, const Conversation& conversation) {
  Begun begun;
  begun.before = std::move(choice.before);
  begun.shares_folder = choice.shares_folder;
  begun.file = CreateTranscript(choice.kind, choice.plain, std::move(choice.folder));
  if (!begun.file) {
    const std::string by_id = safePathPart(WithoutGidPrefix(conversation.id));
    std::string folder;
    {
      std::lock_guard lock(folders_mu_);
      folder = ReserveFolder(choice.kind, by_id);
    }
    begun.file = CreateTranscript(choice.kind, by_id, std::move(folder));
  }
  return begun;
}

FSExporter::Begun FSExporter::Begin(const Conversation& conversation) {
  std::shared_ptr<Choice> choice = Propose(conversation);
  AwaitChoice(*choice);
  return Create(*choice, conversation);
}

void FSExporter::Written(Begun& begun, size_t order) {
  if (!begun.shares_folder || begun.written) return;
  begun.written = true;
  {
    std::lock_guard lock(folders_mu_);
    written_.insert(order);
  }
  settled_cv_.notify_all();
}

Status FSExporter::Complete(Begun& begun, const Conversation& conversation, const crypto::Key& key,
                            const RecordWalk& records, const std::function<bool(std::string_view)>& duplicate) {
  if (!begun.file) {
    Written(begun, conversation.order);
    return std::unexpected(begun.file.error().Wrap("Could not create file for export"));
  }
  // Their attachments take the free names first, as they do when the
  // conversations are written one after the other.
  if (!begun.before.empty()) {
    std::unique_lock lock(folders_mu_);
    settled_cv_.wait(lock, [&] {
      return std::all_of(begun.before.begin(), begun.before.end(),
                         [&](size_t order) { return written_.contains(order); });
    });
  }
  Status written;
  std::unique_ptr<ExportFile> jsonl;
  if (jsonl_) {
    Result<std::unique_ptr<ExportFile>> opened =
        ExportFile::CreateNew((*begun.file)->path().parent_path() / kRecordsJsonlName, manifest());
    if (opened) {
      jsonl = std::move(*opened);
    } else {
      written = std::unexpected(opened.error().Wrap("Could not create file for export"));
    }
  }
  // The file objects close themselves on every way out; only a failure to
  // get the buffered tail onto the disk is reported (by WriteRecords).
  if (written) written = WriteRecords(conversation, key, **begun.file, jsonl.get(), records, duplicate);
  Written(begun, conversation.order);
  return written;
}

Status FSExporter::ExportConversation(const Conversation& conversation, const crypto::Key& key) {
  Begun begun = Begin(conversation);
  std::unordered_set<std::string> seen;
  std::string encoded;
  return Complete(
      begun, conversation, key,
      [&](const std::function<Status(std::string_view)>& each) -> Status {
        for (auto it = conversation.messages.rbegin(); it != conversation.messages.rend(); ++it) {
          encoded.clear();
          EncodeRecord(encoded, *it);
          // Without the length that leads it.
          if (Status s = each(std::string_view(encoded).substr(sizeof(uint32_t))); !s) return s;
        }
        return {};
      },
      [&](std::string_view id) { return !seen.insert(std::string(id)).second; });
}

namespace {

// The transcript of a conversation whose list is still arriving: its folder
// and transcript file are made at the start (the first message), its records
// kept aside until Finish writes them.
class SpilledTranscript : public TranscriptSink {
 public:
  SpilledTranscript(FSExporter& exporter, Conversation header, std::shared_ptr<FSExporter::Choice> choice)
      : exporter_(exporter), header_(std::move(header)), choice_(std::move(choice)), spill_(exporter.GetPath()) {}
  // A transcript never finished still lets the same-named conversations
  // after it write (once its choice, which registers it with them, is made).
  ~SpilledTranscript() override {
    if (!begun_) {
      exporter_.AwaitChoice(*choice_);
      begun_.emplace();
      begun_->shares_folder = choice_->shares_folder;
    }
    exporter_.Written(*begun_, header_.order);
  }

  bool Park(std::function<void()> ready) override {
    // With attachments, Finish may wait for the same-named conversations
    // before it to be written: it stays on its own thread.
    if (exporter_.export_shares()) return false;
    return exporter_.ParkUntilChosen(*choice_, std::move(ready));
  }

  Status Add(const Export& record) override {
    fingerprints_.push_back(std::hash<std::string_view>{}(record.message_id));
    return spill_.Append(record);
  }

  // The folder and the transcript made: at the start when its choice was
  // made at once, else in Finish, once the conversations before it in the
  // list have chosen theirs.
  void Begin() {
    exporter_.AwaitChoice(*choice_);
    begun_ = exporter_.Create(*choice_, header_);
  }

  Status Finish(const crypto::Key& key) override {
    if (!begun_) Begin();
    // The message ids written more than once share a fingerprint; only the
    // records with such a fingerprint are compared by their ids.
    std::sort(fingerprints_.begin(), fingerprints_.end());
    std::vector<uint64_t> repeated;
    for (size_t i = 1; i < fingerprints_.size(); ++i) {
      if (fingerprints_[i] == fingerprints_[i - 1] && (repeated.empty() || repeated.back() != fingerprints_[i])) {
        repeated.push_back(fingerprints_[i]);
      }
    }
    fingerprints_ = {};
    std::unordered_set<std::string> seen;  // ids of the records with a repeated fingerprint
    auto duplicate = [&](std::string_view id) {
      const uint64_t print = std::hash<std::string_view>{}(id);
      if (!std::binary_search(repeated.begin(), repeated.end(), print)) return false;
      return !seen.insert(std::string(id)).second;
    };
    return exporter_.Complete(
        *begun_, header_, key,
        [this](const std::function<Status(std::string_view)>& each) { return spill_.ReadBackwardsEncoded(each); },
        duplicate);
  }

 private:
  FSExporter& exporter_;
  const Conversation header_;
  const std::shared_ptr<FSExporter::Choice> choice_;
  std::optional<FSExporter::Begun> begun_;  // from Finish on
  RecordSpill spill_;
  std::vector<uint64_t> fingerprints_;  // of every record's message id, in arrival order
};

}  // namespace

std::unique_ptr<TranscriptSink> FSExporter::StartTranscript(const Conversation& conversation) {
  std::shared_ptr<Choice> choice = Propose(conversation);
  const bool at_once = choice->at_once;
  auto transcript = std::make_unique<SpilledTranscript>(*this, conversation, std::move(choice));
  if (at_once) transcript->Begin();
  return transcript;
}

namespace {

// Appends to a string that can be cut back.
class AppendOutput : public Output {
 public:
  explicit AppendOutput(std::string& text) : text_(text) {}
  Status Write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }

 private:
  std::string& text_;
};

// Consecutive records of a transcript, in writing order, as the spill keeps
// them, read and formatted apart from the writing: the text (and
// messages.jsonl line) of every record that needs nothing but itself.
// Attachments, whose names depend on the ones written before, and records
// without a template are kept whole for the writer, which writes them as they
// come; so are the ids the writer needs to tell repeated messages.
class FormatPiece : public OpenQueue::Batch {
 public:
  static constexpr size_t kRecords = 256;
  static constexpr size_t kBytes = 512 << 10;

  FormatPiece(const std::map<MessageType, std::shared_ptr<const ExportWriter>>& writers, bool jsonl)
      : writers_(writers), jsonl_(jsonl) {}

  void Add(std::string_view encoded) {
    spans_.emplace_back(raw_.size(), encoded.size());
    raw_.append(encoded);
  }
  bool full() const { return spans_.size() >= kRecords || raw_.size() >= kBytes; }

  void Run() override {
    entries.reserve(spans_.size());
    AppendOutput out(text), out_jsonl(jsonl);
    Export record;  // its buffers reused while it is not kept
    for (const auto& [at, length] : spans_) {
      Entry& e = entries.emplace_back();
      if (!DecodeRecord(std::string_view(raw_).substr(at, length), record)) {
        e.damaged = true;
        break;
      }
      e.id = Keep(record.message_id);
      e.sender = Keep(record.sender_id);
      e.timestamp = record.timestamp;
      const size_t text_mark = text.size(), jsonl_mark = jsonl.size();
      bool formatted = false;
      if (record.type != MessageType::kShare && record.filename.empty()) {
        auto writer = writers_.find(record.type);
        formatted = writer != writers_.end() && writer->second->Execute(out, &record) &&
                    (!jsonl_ || RecordJsonl(out_jsonl).Write(record));
      }
      if (!formatted) {
        text.resize(text_mark);
        jsonl.resize(jsonl_mark);
        e.whole = whole.size();
        whole.push_back(std::move(record));
        record = Export();
      }
      e.text = text.size();
      e.jsonl = jsonl.size();
    }
    raw_ = {};
  }

  struct Span {
    size_t at = 0, size = 0;
  };
  struct Entry {
    bool damaged = false;  // cannot be read back; nothing after it was read
    size_t whole = SIZE_MAX;  // its place in `whole` when the writer writes it itself
    size_t text = 0, jsonl = 0;  // its end in `text` and `jsonl`
    Span id, sender;             // in `ids`
    int64_t timestamp = 0;
  };
  std::string_view Id(const Span& span) const { return std::string_view(ids).substr(span.at, span.size); }

  std::vector<Entry> entries;  // one per record read, once run
  std::vector<Export> whole;
  std::string text, jsonl, ids;

 private:
  Span Keep(std::string_view value) {
    Span span{ids.size(), value.size()};
    ids.append(value);
    return span;
  }

  const std::map<MessageType, std::shared_ptr<const ExportWriter>>& writers_;
  const bool jsonl_;
  std::string raw_;
  std::vector<std::pair<size_t, size_t>> spans_;
};

// Pieces a transcript has out at once (formatted or being formatted, not yet
// written).
constexpr size_t kFormatWindow = 8;

}  // namespace

Status FSExporter::WriteRecords(const Conversation& conversation, const crypto::Key& key, ExportFile& file,
                                ExportFile* jsonl, const RecordWalk& records,
                                const std::function<bool(std::string_view)>& duplicate) {
  if (auto header = type_fmts_.find(MessageType::kConversationName); header != type_fmts_.end()) {
    if (Status written = header->second->Execute(file, std::string_view(conversation.name)); !written) {
      return std::unexpected(written.error().Wrap("Could write conversation header"));
    }
  }
  // One record as the writer writes it itself: attachments downloaded in
  // transcript order.
  auto write = [&](const Export& each) -> Status {
    const Export* record = &each;
    Export with_file;
    if (export_shares_ && record->type == MessageType::kShare) {
      if (!share_downloader_) return std::unexpected(Error("no attachment provider").Wrap("Could not download share"));
      ShareJob job{conversation.kind, conversation.name, conversation.id, conversation.team_id,
                   conversation.user_id, record, &key, cache_, run_ != nullptr ? run_->cancel_flag() : nullptr};
      Result<std::string> name = share_downloader_->DownloadShare(job, *this);
      if (!name) return std::unexpected(name.error().Wrap("Could not download share"));
      with_file = *record;
      with_file.filename = std::move(*name);
      record = &with_file;
      if (run_ != nullptr) run_->attachments_written.fetch_add(1, std::memory_order_relaxed);
    }
    auto writer = type_fmts_.find(record->type);
    if (writer == type_fmts_.end()) {
      return std::unexpected(Error("conversation could not be exported, no template available for message type"));
    }
    if (Status written = writer->second->Execute(file, record); !written) {
      return std::unexpected(written.error().Wrap("Could not export message"));
    }
    if (jsonl != nullptr) {
      std::string digest;
      if (!record->filename.empty() && manifest() != nullptr) {
        digest = manifest()->Digest(path_ / Utf8Path(safePathPart(conversation.kind)) /
                                    Utf8Path(safePathPart(conversation.name)) / Utf8Path(safePathPart(record->filename)));
      }
      if (Status written = RecordJsonl(*jsonl).Write(*record, digest); !written) {
        return std::unexpected(written.error().Wrap("Could not export message"));
      }
    }
    return {};
  };

  // The records go out in pieces that the export's threads format (or this
  // one, without them) while this thread writes the pieces before, in order.
  OpenQueue* queue = format_queue_;
  std::deque<std::unique_ptr<FormatPiece>> out;  // queued, formatting or formatted; in writing order
  std::unique_ptr<FormatPiece> filling;
  struct Drain {  // a piece still out is not freed while a thread formats it
    OpenQueue* queue;
    std::deque<std::unique_ptr<FormatPiece>>& out;
    ~Drain() {
      if (queue == nullptr) return;
      for (const std::unique_ptr<FormatPiece>& piece : out) queue->Await(*piece);
    }
  } drain{queue, out};
  auto write_front = [&]() -> Status {
    std::unique_ptr<FormatPiece> piece = std::move(out.front());
    out.pop_front();
    if (queue != nullptr) {
      queue->Await(*piece);
    } else {
      piece->Run();
    }
    size_t text_at = 0, jsonl_at = 0;
    for (const FormatPiece::Entry& e : piece->entries) {
      if (cancelled()) return std::unexpected(Error(std::string(kCancelledText)));
      if (e.damaged) return std::unexpected(Error(std::string(kSpillDamaged)));
      const std::string_view id = piece->Id(e.id);
      if (duplicate(id)) {
        if (run_ != nullptr) {
          run_->LeaveOut(SkippedMessage{conversation.id, std::string(id), e.timestamp,
                                        std::string(piece->Id(e.sender)), skip::kDuplicateID});
        }
      } else {
        if (e.whole != SIZE_MAX) {
          if (Status written = write(piece->whole[e.whole]); !written) return written;
        } else {
          Status written = file.Write(std::string_view(piece->text).substr(text_at, e.text - text_at));
          if (written && jsonl != nullptr) {
            written = jsonl->Write(std::string_view(piece->jsonl).substr(jsonl_at, e.jsonl - jsonl_at));
          }
          if (!written) return std::unexpected(written.error().Wrap("Could not export message"));
        }
        if (run_ != nullptr) run_->messages_written.fetch_add(1, std::memory_order_relaxed);
      }
      text_at = e.text;
      jsonl_at = e.jsonl;
    }
    return {};
  };
  auto send = [&] {
    if (queue != nullptr) queue->Push(*filling);
    out.push_back(std::move(filling));
  };
  Status walked = records([&](std::string_view encoded) -> Status {
    if (cancelled()) return std::unexpected(Error(std::string(kCancelledText)));
    if (!filling) filling = std::make_unique<FormatPiece>(type_fmts_, jsonl != nullptr);
    filling->Add(encoded);
    if (!filling->full()) return {};
    send();
    while (!out.empty() && (queue == nullptr || out.size() > kFormatWindow || queue->Done(*out.front()))) {
      if (Status written = write_front(); !written) return written;
    }
    return {};
  });
  if (!walked) return walked;
  if (filling) send();
  while (!out.empty()) {
    if (Status written = write_front(); !written) return written;
  }
  if (Status closed = file.Close(); !closed) return std::unexpected(closed.error().Wrap("Could not export message"));
  if (jsonl != nullptr) {
    if (Status closed = jsonl->Close(); !closed) return std::unexpected(closed.error().Wrap("Could not export message"));
  }
  return {};
}

Status FSExporter::Wipe() {
  if (Status removed = RemoveTree(path_); !removed) {
    return std::unexpected(removed.error().Wrap("could not wipe (rollback) export folder"));
  }
  return {};
}

}  // namespace quork::archive
