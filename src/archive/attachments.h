// Attachment download and decryption for the export.
//
// A share record names an attachment that the backend keeps encrypted. The
// provider asks for a permission token on the exported member's behalf (not
// needed for the administrator's own archive), downloads the share through
// the current transport of DefaultClient (so the outbound proxy applies),
// opens the file key with the member's messaging key, decrypts the file name
// and streams the content from the network through the decryptor into a new
// file of the export. The whole exchange is limited to 60 seconds, the content
// to the backend's upload limit (sealed), and the file to the free space of
// the export's disk.
//
// Plaintext reaches the file before the tag is checked: when the download
// step fails, the export is rolled back, which removes the file.
//
// Thread-safety: one provider serves every conversation task of every
// export. The cached permission token is read, tested and replaced under one
// lock, never held across a backend call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "archive/exporter.h"
#include "backend/client.h"
#include "backend/default_client.h"
#include "backend/teams_service_api.h"
#include "frame/context.h"
#include "frame/error.h"
#include "frame/time.h"
#include "session/auth.h"
#include "session/service.h"

namespace quork::archive {

using HeaderMap = backend::HeaderMap;

inline constexpr std::string_view kPermissionHeader = "X-Tavernix-Extended-Permission";

// The cached permission token.
struct PermissionToken {
  std::string token;
  std::string user_id;  // the member on whose behalf it was issued
  int64_t expires = 0;  // lifetime in seconds, as the backend gave it
  Time issued_at;       // when it was received

  // Issued for `user_id` and `now` not after issued_at + (expires - 10) s.
  bool IsValid(std::string_view user_id, const Time& now) const;
  // Sets X-Tavernix-Extended-Permission to the token.
  HeaderMap& GetHeader(HeaderMap& headers) const;
};

// Who is logged in (the administrator's user id), if anyone. Thread-safe.
class CurrentUserSource {
 public:
  virtual ~CurrentUserSource() = default;
  virtual std::optional<std::string> CurrentUserID(const Context* ctx) const = 0;
};

class PermissionService {
 public:
  // `api` makes the GetPermissionToken call; `env`'s clock dates the tokens.
  // `env` and `auth` must outlive the service.
  PermissionService(const Env& env, session::Auth& auth, std::shared_ptr<const CurrentUserSource> current_user,
                    std::shared_ptr<const backend::TeamsServiceApi> api);

  // The header map for downloading `user_id`'s shares: the session's map,
  // plus the permission token unless `user_id` is the logged-in
  // administrator. Errors: "cannot get auth: <cause>"; "cannot get new
  // permission token: cannot get permission: <cause>" for a failed call,
  // "cannot get new permission token: cannot get permission token: api
  // returned wrong status code: <status>" for a refusal (the cache stays).
  Result<HeaderMap> Get(const Context* ctx, std::string_view team_id, std::string_view user_id);

  std::optional<PermissionToken> cached() const;

 private:
  const Env& env_;
  session::Auth& auth_;
  std::shared_ptr<const CurrentUserSource> current_user_;
  std::shared_ptr<const backend::TeamsServiceApi> api_;
  mutable std::mutex mu_;
  std::optional<PermissionToken> token_;  // guarded by mu_
};

// The attachment provider: the download step of every share record.
// The most bytes a share's encrypted content may have when the backend's own
// upload limit is not known: a file of kDefaultUploadLimit bytes, sealed.
inline constexpr int64_t kDefaultUploadLimit = int64_t{4} << 30;
// What sealing adds to a file: the IV, up to one block of padding, the MAC.
inline constexpr int64_t kSealOverhead = 64;

class AttachmentProvider : public ShareDownloader {
 public:
  struct Options {
    // Limit of one download, from sending the request to the last byte.
    std::chrono::milliseconds limit{60000};
    // The backend's upload limit in bytes (the maxUploadSize of the login
    // answer), 0 or less when not known; unset: not known.
    std::function<int64_t()> upload_limit;
  };
  // `api_base_url`: shares are fetched from <api_base_url>/sharing2/getShare,
  // through the current transport of `env`'s default client. `env` must
  // outlive the provider.
  AttachmentProvider(Env& env, std::shared_ptr<PermissionService> permissions, std::string api_base_url,
                     Options options);
  AttachmentProvider(Env& env, std::shared_ptr<PermissionService> permissions, std::string api_base_url)
      : AttachmentProvider(env, std::move(permissions), std::move(api_base_url), Options{}) {}

  // Downloads and decrypts the share of `job.record` into a new file made
  // with `files` (in the conversation's name folder, else its id folder).
  // Returns the name the transcript prints. Errors:
  //   "cannot download share: <permission error>"
  //   "cannot download share: cannot get share: cannot call api: <cause>"
  //   "cannot download share: cannot get share: api returned wrong status code: <status>"
  //   "cannot download share: no content length header set"
  //   "cannot download share: cannot parse content length header: <cause>"
  //   "cannot download share: content length <n> above the bound of <b> bytes"
  //     (b: the upload limit, else kDefaultUploadLimit, plus kSealOverhead)
  //   "cannot download share: body longer than its content length <n>"
  //   "not enough space on the export's disk: <n> bytes needed, <m> free"
  //   "cannot decrypt file: <cause>" (file key, file name, stream set-up)
  //   "Could not create file for export: <cause>"
  //   "cannot write file: <cause>"
  //   the decryptor's outcome as it is, e.g. "tag invalid".
  Result<std::string> DownloadShare(const ShareJob& job, ShareFiles& files) override;

 private:
  Env& env_;
  std::shared_ptr<PermissionService> permissions_;
  std::string base_url_;
  Options options_;
};

// The process's attachment provider: a permission service over the session
// service (its session and the administrator logged in) with a
// TeamsServiceApi at the API base URL, and the share download from the same
// URL, both through `env`'s default client. `env` and `auth` must outlive
// the provider.
std::shared_ptr<AttachmentProvider> NewProvider(Env& env, session::Service& auth, const backend::ApiConfig& config);

}  // namespace quork::archive
