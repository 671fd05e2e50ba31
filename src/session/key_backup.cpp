/*
 * Replaces the stored key backup and publishes the matching public keys, or tries to return to the
 * earlier backup. Run() leaves at the first step that fails; only after the snapshot succeeds does
 * it write anything, and from then on a failure leads to the restore.
 */
#include "session/key_backup.h"

#include <string>
#include <utility>

#include "frame/log.h"

namespace quork::session {

KeyBackup::KeyBackup(AccountService& account, keys::SessionKeys& keys,
                     std::vector<backend::BackoffOption> backoff_options)
    : account_(account), keys_(keys), backoff_options_(std::move(backoff_options)) {}

KeyBackupOutcome KeyBackup::Run(const Context* ctx, const backend::HeaderMap& headers,
                                const Secret& passphrase) const {
  using Answer = KeyBackupOutcome::Answer;
  if (keys_.Owner().empty()) {
    log::Warning(ctx, "key backup refused: no administrator passed the login check");
    return {.answer = Answer::kRefused, .error = ErrForbidden()};
  }

  Result<keys::AdminKeys> keys = keys_.CreateAdminKeys();
  if (!keys) {
    log::Errorf(ctx, "cannot create keys: {}", keys.error());
    return {.answer = Answer::kNoKeys, .error = keys.error()};
  }
  std::vector<backend::Key> public_keys;
  for (const crypto::Key& key : keys->public_keyring.keys) public_keys.push_back(ToBackendKey(key));

  // The outer Result tells whether the read worked; the inner optional may be empty, and is handed
  // to RestoreBackup as it is.
  Result<std::optional<std::string>> earlier = keys_.SnapshotBackup(ctx, headers);
  if (!earlier) {
    return {.answer = Answer::kNoSnapshot, .error = earlier.error().Wrap("cannot read the earlier key backup")};
  }

  // A copy per run, since the log option carries this request's ctx.
  std::vector<backend::BackoffOption> options = backoff_options_;
  options.push_back(backend::LogContext(ctx));
  Status done = backend::Backoff(
      [&]() -> Status {
        // Each attempt repeats both calls, so a refused upload also stores the backup again.
        if (Status s = keys_.BackupKeyring(ctx, headers, keys->private_keyring, passphrase); !s) return s;
        return account_.UploadKeys(ctx, headers, public_keys);
      },
      options);
  if (done) return {.answer = Answer::kDone};

  log::Errorf(ctx, "Error backing keys up: {}", done.error());
  // A failed restore is only logged; the caller still gets the store error.
  if (Status restored = keys_.RestoreBackup(ctx, headers, *earlier); !restored) {
    log::Errorf(ctx, "cannot restore the earlier key backup: {}", restored.error());
  }
  return {.answer = Answer::kNotStored, .error = done.error()};
}

}  // namespace quork::session
