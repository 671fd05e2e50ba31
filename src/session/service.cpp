/*
 * Keeps one token pair for the process and hands out sessions over it. Login stores a pair, Get()
 * returns it or refreshes it first when TokenDue() says so, and Logout clears it before revoking
 * it. Each of these copies the client pointer under the lock, calls the backend without the lock,
 * and takes the lock again around storage. Because the stored token can change during a backend
 * call, Get() checks it again before storing a refreshed one.
 */
#include "session/service.h"

#include <chrono>
#include <utility>

#include "frame/log.h"
#include "session/address.h"
#include "session/text.h"
#include "session/uuid.h"

namespace quork::session {
namespace {

constexpr std::string_view kAnonymousPrefix = "uid:anon:";

std::string NewAnonymousID() { return std::string(kAnonymousPrefix) + NewTimeUUID(); }

}  // namespace

std::string NormalizeUserName(std::string_view text) {
  std::string lowered = unicode::ToLower(text);
  if (Result<MailAddress> parsed = ParseAddress(lowered)) return parsed->address;
  return std::string(text);
}

void LoginRequest::Normalize() { username = NormalizeUserName(username); }

Result<std::shared_ptr<const Token>> MemoryStorageProvider::GetToken(const Context*) {
  // A token cleared with SetToken(nullptr) is reported like one that was never set.
  if (!token_) return std::unexpected(ErrNotFound());
  return token_;
}

Status MemoryStorageProvider::SetToken(const Context*, std::shared_ptr<const Token> token) {
  token_ = std::move(token);
  return {};
}

bool TokenDue(const Time& issued_at, int64_t expires_in, const Time& now) {
  // With a lifetime of 3600 the token is due after 3595 s; at exactly 3595 s it is still used. A
  // lifetime below 5 puts refresh_at before issued_at, so the token is due at once.
  const Time refresh_at = issued_at.Add(std::chrono::seconds(expires_in - 5));
  return refresh_at < now;
}

Service::Service(const Env& env, std::unique_ptr<StorageProvider> storage, std::string client_id,
                 std::string client_secret, std::string api_base_url)
    : env_(env),
      client_id_(std::move(client_id)),
      client_secret_(std::move(client_secret)),
      api_base_url_(std::move(api_base_url)),
      storage_(std::move(storage)) {}

void Service::SetClient(std::shared_ptr<Client> client) {
  std::lock_guard lock(mu_);
  client_ = std::move(client);
}

std::shared_ptr<Client> Service::EnsureClient() {
  std::lock_guard lock(mu_);
  if (!client_) client_ = NewBackendTokenClient(api_base_url_, &env_.DefaultClient());
  return client_;
}

Time Service::Now() const { return env_.Now().UTC(); }

Status Service::Login(const Context* ctx, const LoginRequest& request) {
  std::shared_ptr<Client> client = EnsureClient();
  Result<backend::AccessToken> answer =
      client->GetAccessToken(ctx, request.username, request.password, client_id_, client_secret_);
  if (!answer) return std::unexpected(answer.error());
  // Now() is read after the answer arrived, so the time spent on the request does not count
  // against the lifetime.
  auto token = std::make_shared<const Token>(Token{.access_token = std::move(*answer), .issued_at = Now()});
  std::lock_guard lock(mu_);
  return storage_->SetToken(ctx, std::move(token));
}

Session Service::Get(const Context* ctx) {
  std::shared_ptr<Client> client = EnsureClient();
  Result<std::shared_ptr<const Token>> token;
  {
    std::lock_guard lock(mu_);
    token = storage_->GetToken(ctx);
  }
  if (!token) return Session::WithError(token.error());
  const Token* current = token->get();
  // A token without an answer has no expiry to test or refresh token to send; it goes into the
  // session as it is, which then reports "invalid session".
  if (current == nullptr || !current->access_token ||
      !TokenDue(current->issued_at, current->access_token->expires_in, Now())) {
    return Session::WithToken(std::move(*token));
  }

  log::Info(ctx, "refreshing token");
  Result<backend::AccessToken> answer =
      client->GetAccessTokenWithRefreshToken(ctx, current->access_token->refresh_token, client_id_, client_secret_);
  if (!answer) return Session::WithError(answer.error());
  auto fresh = std::make_shared<const Token>(Token{.access_token = std::move(*answer), .issued_at = Now()});
  std::lock_guard lock(mu_);
  // Store the answer only over the token it refreshed: a logout or another
  // login (or another refresh) that finished meanwhile stands, and this
  // request goes on with what is stored now.
  Result<std::shared_ptr<const Token>> stored_now = storage_->GetToken(ctx);
  // Compares pointers, not contents. This request still holds the old token, so its address can't
  // have been reused by a newer one.
  if (stored_now && *stored_now == *token) {
    if (Status stored = storage_->SetToken(ctx, std::move(fresh)); !stored) return Session::WithError(stored.error());
  }
  // Reads back whichever token won: the fresh one, another login's, or ErrNotFound() after a
  // logout.
  token = storage_->GetToken(ctx);
  if (!token) return Session::WithError(token.error());
  return Session::WithToken(std::move(*token));
}

Status Service::Logout(const Context* ctx) {
  std::shared_ptr<Client> client = EnsureClient();
  std::string refresh_token;
  {
    std::lock_guard lock(mu_);
    // Comes before the token lookup, so the id is cleared even when nobody is logged in.
    random_id_.clear();
    Result<std::shared_ptr<const Token>> token = storage_->GetToken(ctx);
    if (!token) return std::unexpected(token.error());
    if (!*token) return {};
    if ((*token)->access_token) refresh_token = (*token)->access_token->refresh_token;
    // Clearing under the same lock as the read means the token forgotten is the one whose refresh
    // token was copied.
    if (Status cleared = storage_->SetToken(ctx, nullptr); !cleared) return cleared;
  }
  return client->RevokeToken(ctx, refresh_token);
}

void Service::SetCurrentUser(const Context*, backend::User user) {
  std::lock_guard lock(mu_);
  current_user_ = std::move(user);
  // Repeated calls keep the existing id, so log lines of one login stay linked.
  if (random_id_.empty()) random_id_ = NewAnonymousID();
}

std::optional<backend::User> Service::GetCurrentUser(const Context*) const {
  std::lock_guard lock(mu_);
  return current_user_;
}

std::string Service::GetRandomID() const {
  std::lock_guard lock(mu_);
  return random_id_;
}

}  // namespace quork::session
