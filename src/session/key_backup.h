// The key backup of POST /keyBackup, from the checked passphrase to its
// outcome, in order:
//
//   gate       keys are made only for a user who passed the login gate: the
//              key service's owner is their subject and the backup's identity
//   keys       the three key pairs (CreateAdminKeys)
//   snapshot   the backup stored before, read before anything is written
//   store      backup of the private keyring under the passphrase, then the
//              public keys uploaded, both retried together with Backoff
//   restore    when every attempt failed: the snapshot written back, so that
//              the account does not keep a backup whose keys were never
//              published in place of one that matches its published keys
//
// The private keys live in Run() only (wiped when it returns); the
// passphrase stays the caller's. Run() logs its failures as they happen
// ("key backup refused: ...", "cannot create keys: ...", "Error backing keys
// up: ...", "cannot restore the earlier key backup: ..."), in order with the
// lines of the backend calls, and returns a KeyBackupOutcome, which the
// handler only maps to an answer.
//
// Thread-safety: the object holds references to thread-safe collaborators and
// its options; Run() may be called on many request threads at once.
#pragma once

#include <optional>
#include <vector>

#include "backend/backoff.h"
#include "backend/records.h"
#include "frame/context.h"
#include "frame/error.h"
#include "frame/secret.h"
#include "keys/key_service.h"
#include "session/account.h"

namespace quork::session {

// How a key backup ended, for the handler to answer.
struct KeyBackupOutcome {
  enum class Answer {
    kDone,         // 200
    kRefused,     // nobody passed the login gate: `error` (ErrForbidden()) answered through respond::Error
    kNoKeys,      // 500 without body; `error`: why the keys could not be made
    kNoSnapshot,  // `error` (the earlier backup could not be read) answered through respond::Error
    kNotStored,   // 500 without body; `error`: the last attempt's; the earlier backup was put back
  };
  Answer answer = Answer::kDone;
  std::optional<Error> error;
};

class KeyBackup {
 public:
  // `backoff_options` are added to Backoff's defaults (tests inject a sleeper).
  KeyBackup(AccountService& account, keys::SessionKeys& keys, std::vector<backend::BackoffOption> backoff_options = {});

  // Every step in order; see the top of this file. `passphrase` is not empty.
  KeyBackupOutcome Run(const Context* ctx, const backend::HeaderMap& headers, const Secret& passphrase) const;

 private:
  AccountService& account_;
  keys::SessionKeys& keys_;
  const std::vector<backend::BackoffOption> backoff_options_;
};

}  // namespace quork::session
