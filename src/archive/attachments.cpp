#include "archive/attachments.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "archive/share_head.h"
#include "crypto/aes_cbc.h"
#include "crypto/bytes.h"
#include "frame/log.h"
#include "frame/url.h"

namespace quork::archive {
namespace {

constexpr int kMaxRedirects = 10;
constexpr std::string_view kSharesRead = "shares:read";

// Cancels `scope` when the limit passes before the object goes away.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, backend::CancelScope& scope)
      : thread_([this, limit, &scope] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            scope.Cancel();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() const { return fired_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;  // guarded by mu_
  std::atomic<bool> fired_ = false;
  std::thread thread_;  // last: started once the members above exist
};

std::string_view WithoutGid(std::string_view id) {
  if (id.starts_with("gid:")) id.remove_prefix(4);
  return id;
}

// scheme://host[:port] of an absolute URL, "" when it has none.
std::string Origin(const URL& url) { return url.host.empty() ? "" : url.scheme + "://" + url.host; }

// The target of a redirect from `base` to `location`.
Result<std::string> ResolveLocation(std::string_view base, std::string_view location) {
  Result<URL> loc = ParseURL(location);
  if (!loc) return std::unexpected(loc.error());
  if (!loc->scheme.empty()) return std::string(location);
  Result<URL> from = ParseURL(base);
  if (!from) return std::unexpected(from.error());
  std::string origin = Origin(*from);
  if (location.starts_with("//")) return from->scheme + ":" + std::string(location);
  if (location.starts_with("/")) return origin + std::string(location);
  std::string dir = from->EscapedPath();
  dir = dir.substr(0, dir.rfind('/') + 1);
  if (dir.empty()) dir = "/";
  return origin + dir + std::string(location);
}

bool SameOrigin(std::string_view a, std::string_view b) {
  Result<URL> ua = ParseURL(a);
  Result<URL> ub = ParseURL(b);
  return ua && ub && Origin(*ua) == Origin(*ub);
}

// Writes plaintext pieces to a file on a thread of its own and, when the file
// is hashed for the manifest, takes their SHA-256 on another, so that the disk
// and the digest work beside each other while the next piece is decrypted.
// Pieces change hands without a copy: Take keeps the full buffer and gives
// back an empty one; a piece is reused once both threads are done with it. At
// most kDepth pieces wait, so memory stays a few pieces per download.
class OverlappedWriter {
 public:
  static constexpr size_t kDepth = 4;

  explicit OverlappedWriter(ExportFile& file) : file_(file), digest_(file.TakeDigest()) {
    if (!digest_) hashed_ = kNever;
    writer_ = std::thread([this] { Run(written_, [this](std::string_view bytes) { return Write(bytes); }); });
    if (digest_) {
      hasher_ = std::thread([this] {
        Run(hashed_, [this](std::string_view bytes) {
          digest_->Update(bytes);
          return Status();
        });
      });
    }
  }
  ~OverlappedWriter() { (void)Finish(); }
  OverlappedWriter(const OverlappedWriter&) = delete;
  OverlappedWriter& operator=(const OverlappedWriter&) = delete;

  // Queues the first `size` bytes of `piece` and puts an empty buffer of the
  // same size in its place. Fails once a write has failed.
  Status Take(crypto::Bytes& piece, size_t size) {
    std::unique_lock lock(mu_);
    room_.wait(lock, [this] { return queue_.size() < kDepth || error_; });
    if (error_) return std::unexpected(*error_);
    crypto::Bytes spare;
    if (!free_.empty()) {
      spare = std::move(free_.back());
      free_.pop_back();
    }
    spare.resize(piece.size());
    queue_.push_back({std::move(piece), size});
    piece = std::move(spare);
    ready_.notify_all();
    return {};
  }

  // Waits until everything queued is written and hashed, and gives the digest
  // back to the file; the first write error, if any.
  Status Finish() {
    {
      std::lock_guard lock(mu_);
      if (finished_) return error_ ? Status(std::unexpected(*error_)) : Status();
      finished_ = true;
      closing_ = true;
    }
    ready_.notify_all();
    writer_.join();
    if (hasher_.joinable()) hasher_.join();
    if (digest_) file_.ReturnDigest(std::move(digest_));
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  struct Piece {
    crypto::Bytes bytes;
    size_t size;
  };
  // The position of a thread that does not run.
  static constexpr uint64_t kNever = UINT64_MAX;

  Status Write(std::string_view bytes) {
    {
      std::lock_guard lock(mu_);
      if (error_) return {};
    }
    return file_.Write(bytes);
  }

  // One thread's loop: `next` is the position (counted from the first piece
  // ever queued) of the next piece it works on.
  template <typename Work>
  void Run(uint64_t& next, Work work) {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [&] { return next < first_ + queue_.size() || closing_; });
      if (next == first_ + queue_.size()) return;
      // Not retired before `next` passes it, and a deque keeps references to
      // its elements while others are added at the back.
      const Piece& piece = queue_[next - first_];
      lock.unlock();
      Status done = work(std::string_view(reinterpret_cast<const char*>(piece.bytes.data()), piece.size));
      lock.lock();
      if (!done && !error_) error_ = done.error();
      ++next;
      while (!queue_.empty() && first_ < std::min(written_, hashed_)) {
        free_.push_back(std::move(queue_.front().bytes));
        queue_.pop_front();
        ++first_;
      }
      room_.notify_one();
    }
  }

  ExportFile& file_;
  std::unique_ptr<Sha256> digest_;  // the file's, while the hasher runs
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<Piece> queue_;          // guarded by mu_: pieces not yet written or not yet hashed
  std::vector<crypto::Bytes> free_;  // guarded by mu_
  uint64_t first_ = 0;               // guarded by mu_: the position of queue_.front()
  uint64_t written_ = 0;             // guarded by mu_: the next piece to write
  uint64_t hashed_ = 0;              // guarded by mu_: the next piece to hash (kNever: no hasher)
  std::optional<Error> error_;       // guarded by mu_ (read without it once the threads are joined)
  bool closing_ = false;             // guarded by mu_
  bool finished_ = false;            // guarded by mu_
  std::thread writer_, hasher_;      // started by the constructor once the members above exist
};

// Plaintext of an attachment goes to the disk in pieces of this size: one
// write each, straight from the decryptor's buffer.
constexpr size_t kPieceSize = 512 * 1024;
// Files larger than this are written by a thread of their own while the next
// piece is decrypted.
constexpr int64_t kOverlapFrom = 2 * kPieceSize;

// Receives one share answer: checks its head, sets up the decryption and the
// file, then feeds the body through the decryptor into the file.
class ShareSink : public backend::BodySink {
 public:
  // `bound`: the most bytes of content taken.
  ShareSink(const ShareJob& job, ShareFiles& files, int64_t bound) : job_(job), files_(files), bound_(bound) {}

  Status OnHead(const backend::HttpResponseHead& head) override {
    Result<ShareHead> read = ReadShareHead(head);
    if (!read) return Fail(read.error());
    if (read->location) {
      location_ = std::move(read->location);
      return {};
    }
    if (read->length > bound_) {
      return Fail(Error(fmt::format("content length {} above the bound of {} bytes", read->length, bound_))
                      .Wrap("cannot download share"));
    }
    length_ = read->length;
    if (Status ready = Prepare(head.headers, read->length); !ready) return Fail(ready.error());
    return {};
  }

  Status OnData(std::string_view data) override {
    if (!decryptor_) return {};  // a redirect's body
    if (job_.cancel != nullptr && job_.cancel->load(std::memory_order_relaxed)) {
      stopped_ = true;
      return std::unexpected(Error(std::string(kCancelledText)));
    }
    // A chunked body need not end where its Content-Length says.
    received_ += data.size();
    if (received_ > static_cast<uint64_t>(length_)) {
      stopped_ = true;
      overrun_ = Error(fmt::format("body longer than its content length {}", length_)).Wrap("cannot download share");
      return std::unexpected(*overrun_);
    }
    Status fed = decryptor_->Feed(crypto::AsBytes(data));
    if (!fed) stopped_ = true;
    return fed;
  }

  const std::optional<Error>& failure() const { return failure_; }
  const std::optional<std::string>& location() const { return location_; }
  bool receiving() const { return decryptor_.has_value(); }

  // After the exchange: the outcome of the decryption and the file.
  Result<std::string> Complete(const std::optional<Error>& read_error) {
    if (writer_) {
      if (Status written = writer_->Finish(); !written && !write_error_) write_error_ = written.error();
    }
    if (write_error_) {
      (void)file_->Close();
      return std::unexpected(write_error_->Wrap("cannot write file"));
    }
    if (overrun_) {
      (void)file_->Close();
      return std::unexpected(*overrun_);
    }
    Status outcome = decryptor_->Finish(stopped_ ? std::nullopt : read_error);
    if (job_.cancel != nullptr && job_.cancel->load(std::memory_order_relaxed)) {
      outcome = std::unexpected(Error(std::string(kCancelledText)));
    }
    if (Status flushed = file_->Flush(); !flushed && outcome) {
      (void)file_->Close();
      return std::unexpected(flushed.error().Wrap("cannot write file"));
    }
    if (Status closed = file_->Close(); !closed) {
      log::Errorf(nullptr, "An error occured while closing stream: {}", closed.error());
    }
    if (!outcome) return std::unexpected(outcome.error());
    return shown_name_;
  }

 private:
  Status Fail(Error err) {
    failure_ = err;
    return std::unexpected(std::move(err));
  }

  // Opens the file key and the file name, sets up the stream and the file.
  Status Prepare(const backend::Headers& headers, int64_t length) {
    Result<ShareSecrets> secrets = OpenShareSecrets(headers, *job_.key, job_.cache);
    if (!secrets) return std::unexpected(secrets.error());
    file_name_ = std::move(secrets->file_name);

    const crypto::AesCBCStreamDecryption stream{std::move(secrets->file_key), kPieceSize};
    const bool overlap = length > kOverlapFrom;
    Result<crypto::AesCBCStreamDecryptor> decryptor =
        overlap ? stream.Decrypt(static_cast<uint64_t>(length),
                                 [this](crypto::Bytes& piece, size_t size) -> Status {
                                   Status taken = writer_->Take(piece, size);
                                   if (!taken) write_error_ = taken.error();
                                   return taken;
                                 })
                : stream.Decrypt(static_cast<uint64_t>(length), [this](crypto::ByteView plain) -> Status {
                    Status written =
                        file_->Write(std::string_view(reinterpret_cast<const char*>(plain.data()), plain.size()));
                    if (!written) write_error_ = written.error();
                    return written;
                  });
    if (!decryptor) return std::unexpected(decryptor.error().Wrap("cannot decrypt file"));

    Result<ShareFiles::Opened> opened = files_.shareFile(job_.kind, job_.name, file_name_);
    if (!opened) opened = files_.shareFile(job_.kind, WithoutGid(job_.id), file_name_);
    if (!opened) return std::unexpected(opened.error().Wrap("Could not create file for export"));
    file_ = std::move(opened->file);
    shown_name_ = std::move(opened->name);
    // The plaintext is never longer than the content: it must fit on the disk.
    Result<uint64_t> free = FreeSpace(file_->path().parent_path());
    if (!free) return std::unexpected(free.error().Wrap("cannot check the export's disk"));
    if (static_cast<uint64_t>(length) > *free) {
      return std::unexpected(
          Error(fmt::format("not enough space on the export's disk: {} bytes needed, {} free", length, *free)));
    }
    if (overlap) writer_ = std::make_unique<OverlappedWriter>(*file_);
    decryptor_.emplace(std::move(*decryptor));
    return {};
  }

  const ShareJob& job_;
  ShareFiles& files_;
  const int64_t bound_;
  int64_t length_ = 0;     // the declared length of the content
  uint64_t received_ = 0;  // bytes of content so far
  std::optional<std::string> location_;
  std::optional<Error> failure_;
  std::string file_name_;
  std::string shown_name_;
  std::unique_ptr<ExportFile> file_;
  std::unique_ptr<OverlappedWriter> writer_;  // writes file_ on its own thread; finished before file_ goes
  std::optional<crypto::AesCBCStreamDecryptor> decryptor_;
  std::optional<Error> write_error_;
  std::optional<Error> overrun_;  // the body went on past its length
  bool stopped_ = false;  // the decryptor refused more input
};

// The administrator logged in, as the session service knows it.
class SessionCurrentUser : public CurrentUserSource {
 public:
  explicit SessionCurrentUser(session::Service& auth) : auth_(auth) {}
  std::optional<std::string> CurrentUserID(const Context* ctx) const override {
    std::optional<backend::User> user = auth_.GetCurrentUser(ctx);
    if (!user) return std::nullopt;
    return user->user_id;
  }

 private:
  session::Service& auth_;
};

}  // namespace

std::shared_ptr<AttachmentProvider> NewProvider(Env& env, session::Service& auth, const backend::ApiConfig& config) {
  backend::Configuration teams{.base_path = config.host,
                               .timeout_seconds = config.timeout_seconds,
                               .user_agent = config.user_agent,
                               .retry_options = config.retry_options,
                               .default_client = &env.DefaultClient()};
  auto permissions = std::make_shared<PermissionService>(env, auth, std::make_shared<SessionCurrentUser>(auth),
                                                         std::make_shared<backend::TeamsServiceApi>(std::move(teams)));
  AttachmentProvider::Options options;
  options.upload_limit = [&auth]() -> int64_t {
    std::optional<backend::User> user = auth.GetCurrentUser(nullptr);
    return user ? user->quota_info.max_upload_size : 0;
  };
  return std::make_shared<AttachmentProvider>(env, std::move(permissions), config.host, std::move(options));
}

bool PermissionToken::IsValid(std::string_view for_user, const Time& now) const {
  if (user_id != for_user) return false;
  return now <= issued_at.Add(std::chrono::seconds(expires - 10));
}

HeaderMap& PermissionToken::GetHeader(HeaderMap& headers) const {
  headers[std::string(kPermissionHeader)] = token;
  return headers;
}

PermissionService::PermissionService(const Env& env, session::Auth& auth,
                                     std::shared_ptr<const CurrentUserSource> current_user,
                                     std::shared_ptr<const backend::TeamsServiceApi> api)
    : env_(env), auth_(auth), current_user_(std::move(current_user)), api_(std::move(api)) {}

std::optional<PermissionToken> PermissionService::cached() const {
  std::lock_guard lock(mu_);
  return token_;
}

Result<HeaderMap> PermissionService::Get(const Context* ctx, std::string_view team_id, std::string_view user_id) {
  Result<HeaderMap> headers = auth_.Get(ctx).Header();
  if (!headers) return std::unexpected(headers.error().Wrap("cannot get auth"));
  if (std::optional<std::string> me = current_user_->CurrentUserID(ctx); me && *me == user_id) return headers;

  {
    std::lock_guard lock(mu_);
    if (token_ && token_->IsValid(user_id, env_.Now())) return token_->GetHeader(*headers);
  }

  backend::TeamsPermissionTokenRequest request;
  request.on_behalf_of = user_id;
  request.requested_permissions = {backend::TeamsPermission{std::string(kSharesRead)}};
  request.team_id = team_id;
  backend::ApiResult<backend::TeamsPermissionToken> answer = api_->GetPermissionToken(*headers, request);
  if (answer.error) {
    return std::unexpected(answer.error->Wrap("cannot get permission").Wrap("cannot get new permission token"));
  }
  if (answer.response.status_code != 200) {
    return std::unexpected(
        Error(fmt::format("cannot get permission token: api returned wrong status code: {}", answer.response.status_code))
            .Wrap("cannot get new permission token"));
  }
  PermissionToken fresh{answer.result.token, std::string(user_id), answer.result.expires, env_.Now()};
  fresh.GetHeader(*headers);
  std::lock_guard lock(mu_);
  token_ = std::move(fresh);
  return headers;
}

AttachmentProvider::AttachmentProvider(Env& env, std::shared_ptr<PermissionService> permissions,
                                       std::string api_base_url, Options options)
    : env_(env),
      permissions_(std::move(permissions)), base_url_(std::move(api_base_url)), options_(options) {}

Result<std::string> AttachmentProvider::DownloadShare(const ShareJob& job, ShareFiles& files) {
  // The download runs under a context of its own, not the request's.
  Context own;
  Result<HeaderMap> headers = permissions_->Get(&own, job.team_id, job.user_id);
  if (!headers) return std::unexpected(headers.error().Wrap("cannot download share"));

  backend::DefaultClient& dc = env_.DefaultClient();
  std::shared_ptr<const backend::Transport> transport = dc.Current().transport;
  backend::CancelScope scope;
  Watchdog watchdog(options_.limit, scope);
  auto transport_error = [&](const Error& err) {
    if (!watchdog.fired()) return err;
    return Error(ErrorKind::kNoConnection,
                 fmt::format("timeout: the download did not complete within {} ms", options_.limit.count()));
  };

  const int64_t known = options_.upload_limit ? options_.upload_limit() : 0;
  const int64_t bound = (known > 0 ? std::min(known, INT64_MAX - kSealOverhead) : kDefaultUploadLimit) + kSealOverhead;

  backend::HttpRequest request;
  request.url = base_url_ + "/sharing2/getShare?shareID=" + backend::QueryEscape(job.record->share_id);
  const std::string first_url = request.url;
  for (int hop = 0;; ++hop) {
    request.headers.clear();
    // The session and permission headers go to the API's own origin only.
    if (SameOrigin(request.url, first_url)) {
      for (const auto& [name, value] : *headers) request.headers.emplace_back(name, value);
    }
    ShareSink sink(job, files, bound);
    Result<backend::HttpResponse> sent = transport->Send(request, scope, &sink);
    if (sink.failure()) return std::unexpected(*sink.failure());
    if (!sent && !sink.receiving()) {
      return std::unexpected(transport_error(sent.error()).Wrap("cannot call api").Wrap("cannot get share").Wrap(
          "cannot download share"));
    }
    if (sink.location() && !sink.receiving()) {
      if (hop + 1 >= kMaxRedirects) {
        return std::unexpected(Error(fmt::format("stopped after {} redirects", kMaxRedirects))
                                   .Wrap("cannot call api")
                                   .Wrap("cannot get share")
                                   .Wrap("cannot download share"));
      }
      Result<std::string> next = ResolveLocation(request.url, *sink.location());
      if (!next) {
        return std::unexpected(
            next.error().Wrap("cannot call api").Wrap("cannot get share").Wrap("cannot download share"));
      }
      request.url = std::move(*next);
      continue;
    }
    std::optional<Error> read_error;
    if (!sent) read_error = transport_error(sent.error());
    return sink.Complete(read_error);
  }
}

}  // namespace quork::archive
