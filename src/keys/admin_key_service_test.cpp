/*
 * Runs KeyService against fakes of the metadata and teams clients, with a clock set to a fixed
 * time. KeyServiceTest covers creating, backing up, reading and restoring the admin's keyring;
 * KeyChainTest builds on it with a team key protected for the admin and a member key protected for
 * the team. The tests steer the fakes through their fields, such as the statuses to answer with,
 * and read back what was written. Keys and packages go through the program's own crypto functions,
 * so a wrong passphrase or key fails in the decryption itself.
 */
#include "keys/admin_key_service.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "backend/fakes_for_test.h"
#include "crypto/identity_package.h"
#include "crypto/protect.h"
#include "support/fake_env.h"

namespace quork::keys {
namespace {

const backend::HeaderMap kHeaders{{"Authorization", "Bearer t"}};
constexpr std::string_view kOwner = "uid:admin";
constexpr std::string_view kPassphrase = "correct horse";

// The reverse of SelectProtectedKey's copying, to put a freshly protected key into the fake
// backend's form. The time, status and protected key id are fixed values, as the key chain does
// not read them.
backend::CryptoProtectedKey ToBackend(const crypto::ProtectedKey& k) {
  backend::CryptoProtectedKey out;
  out.key = k.key;
  out.key_id = k.key_id;
  out.encoding = k.encoding;
  out.description = k.description;
  out.subject = k.subject;
  out.fingerprint = k.fingerprint;
  out.protocol = k.protocol;
  out.usage = k.usage;
  out.encryption_encoding = k.encryption_encoding;
  out.encryption_protocol = k.encryption_protocol;
  out.encryption_key_id = k.encryption_key_id;
  out.created_at = "2024-01-01T00:00:00Z";
  out.status = "active";
  out.protected_key_id = "pk-1";
  return out;
}

class KeyServiceTest : public ::testing::Test {
 protected:
  // The service first builds its own clients from an empty configuration; both are replaced by the
  // fakes before a test makes a call. The owner is set here too, since new keys take it as their
  // subject.
  KeyServiceTest() : service_(env_, backend::Configuration{}) {
    env_.SetNow(kCreated);
    metadata_->expected_headers = kHeaders;
    teams_->expected_headers = kHeaders;
    service_.SetStorage(metadata_);
    service_.SetKeyClient(teams_);
    service_.SetOwner(std::string(kOwner));
  }

  // Creates keys and stores their backup in one step. The result is dereferenced at the end, so it
  // has to hold keys; the EXPECT lines report a failure but do not stop the function.
  AdminKeys BackedUp() {
    Result<AdminKeys> keys = service_.CreateAdminKeys();
    EXPECT_TRUE(keys);
    EXPECT_TRUE(service_.BackupKeyring(nullptr, kHeaders, keys->private_keyring, kPassphrase));
    return *keys;
  }

  std::shared_ptr<backend::testing::FakeMetadata> metadata_ = std::make_shared<backend::testing::FakeMetadata>();
  std::shared_ptr<backend::testing::FakeTeams> teams_ = std::make_shared<backend::testing::FakeTeams>();
  // 1700000000 seconds is 2023-11-14 22:13:20 UTC, and the 5000 nanoseconds show up as .000005 in
  // the RFC 3339 text.
  static inline const Time kCreated = Time::FromUnix(1700000000, 5000);
  quork::testing::FakeEnv env_;  // the clock the new keys carry
  // Holds a reference to env_, so it has to be declared after it: members are built in this order
  // and destroyed in reverse.
  KeyService service_;
};

TEST_F(KeyServiceTest, CreatesThreeKeyPairsForTheOwnerInOrder) {
  Result<AdminKeys> keys = service_.CreateAdminKeys();
  ASSERT_TRUE(keys) << keys.error().text();
  const std::string_view usages[] = {crypto::kUsageIdentitySigning, crypto::kUsageIdentityEncryption,
                                     crypto::kUsageMessagingEncryption};
  ASSERT_EQ(keys->private_keyring.keys.size(), 3u);
  ASSERT_EQ(keys->public_keyring.keys.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(keys->private_keyring.keys[i].usage, usages[i]);
    EXPECT_EQ(keys->public_keyring.keys[i].usage, usages[i]);
    EXPECT_EQ(keys->private_keyring.keys[i].subject, kOwner);
    EXPECT_EQ(keys->public_keyring.keys[i].subject, kOwner);
    // The two halves of a pair share one key id, which also shows that both rings list the pairs
    // in the same order.
    EXPECT_EQ(keys->private_keyring.keys[i].key_id, keys->public_keyring.keys[i].key_id);
    EXPECT_EQ(keys->private_keyring.keys[i].created_at, kCreated);
    EXPECT_EQ(keys->public_keyring.keys[i].created_at.RFC3339Nano(), "2023-11-14T22:13:20.000005Z");
  }
}

TEST_F(KeyServiceTest, BackupWritesBothEntriesAndReadsBackWithThePassphrase) {
  AdminKeys keys = BackedUp();
  ASSERT_EQ(metadata_->sets.size(), 2u);
  // The fake records each write as the entry's name and the no_encryption text. The order matters
  // as well: the backup comes first, the flag second.
  EXPECT_EQ(metadata_->sets[0], (std::pair<std::string, std::string>{"user:private_key_backup", "true"}));
  EXPECT_EQ(metadata_->sets[1], (std::pair<std::string, std::string>{"user:keypair_generated", "false"}));
  EXPECT_EQ(metadata_->Value("user:keypair_generated"), "true");

  // Opens the stored text directly, without the service, to see that it is a package sealed with
  // the passphrase and carrying the owner's id.
  Result<crypto::UnpackedIdentity> raw =
      crypto::IdentityPackageUnpack(metadata_->Value("user:private_key_backup"), kPassphrase);
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->user_id, kOwner);

  Result<crypto::KeyRing> ring = service_.GetKeyring(nullptr, kHeaders, kPassphrase);
  ASSERT_TRUE(ring) << ring.error().text();
  ASSERT_EQ(ring->keys.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(ring->keys[i].Equals(keys.private_keyring.keys[i]));

  Result<crypto::Key> messaging = service_.GetKey(nullptr, kHeaders, crypto::kUsageMessagingEncryption, kPassphrase);
  ASSERT_TRUE(messaging);
  // Index 2 is the messaging key and index 1, below, the identity encryption key, in the order
  // CreateAdminKeys gives them.
  EXPECT_TRUE(messaging->Equals(keys.private_keyring.keys[2]));
  Result<crypto::Key> identity = service_.GetAdminIdentityEncryptionKey(nullptr, kHeaders, kPassphrase);
  ASSERT_TRUE(identity);
  EXPECT_TRUE(identity->Equals(keys.private_keyring.keys[1]));
}

TEST_F(KeyServiceTest, BackupRefusesKeyringsOfOtherSizesWithoutCalling) {
  AdminKeys keys = *service_.CreateAdminKeys();
  // Sizes 2, 4 and 0 stand for too few, too many and none. The fourth key repeats the first, as
  // the check goes by the count alone.
  crypto::KeyRing two{{keys.private_keyring.keys[0], keys.private_keyring.keys[1]}};
  crypto::KeyRing four = keys.private_keyring;
  four.keys.push_back(keys.private_keyring.keys[0]);
  for (const crypto::KeyRing& ring : {two, four, crypto::KeyRing{}}) {
    Status s = service_.BackupKeyring(nullptr, kHeaders, ring, kPassphrase);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "keyring is invalid");
  }
  // No write was recorded, so the refusal came before the first request.
  EXPECT_TRUE(metadata_->sets.empty());
}

TEST_F(KeyServiceTest, BackupStopsAtFirstRefusedWrite) {
  AdminKeys keys = *service_.CreateAdminKeys();
  // One status is used up per write. The refused backup is recorded as an attempt, so a size of 1
  // means the flag write was not tried.
  metadata_->set_statuses = {500};
  Status s = service_.BackupKeyring(nullptr, kHeaders, keys.private_keyring, kPassphrase);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Unexpected status code while calling /metadata/set: 500");
  EXPECT_EQ(metadata_->sets.size(), 1u);

  // Now the backup write passes and the flag write is refused, which makes the whole call fail.
  metadata_->set_statuses = {200, 403};
  s = service_.BackupKeyring(nullptr, kHeaders, keys.private_keyring, kPassphrase);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Unexpected status code while calling /metadata/set: 403");
  EXPECT_TRUE(service_.GetKeyring(nullptr, kHeaders, kPassphrase));  // the backup itself stays written
}

TEST_F(KeyServiceTest, ReadFailures) {
  // No backup stored.
  Result<crypto::KeyRing> missing = service_.GetKeyring(nullptr, kHeaders, kPassphrase);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Code(), 3000);
  EXPECT_EQ(missing.error().record()->message, "key backup not found");

  BackedUp();
  Result<crypto::KeyRing> wrong = service_.GetKeyring(nullptr, kHeaders, "wrong passphrase");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Root().text(), "authentication failed");
  // The error text must not repeat the passphrase that was tried.
  EXPECT_EQ(wrong.error().text().find("wrong passphrase"), std::string::npos);

  metadata_->get_status = 500;
  Result<crypto::KeyRing> refused = service_.GetKeyring(nullptr, kHeaders, kPassphrase);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Unexpected status code while calling /metadata/get: 500");

  // The status goes back to 200 so that the failure comes from the client's error alone.
  metadata_->get_status = 200;
  metadata_->get_error = Error("dial tcp: lookup api: no such host");
  Result<crypto::KeyRing> down = service_.GetKeyring(nullptr, kHeaders, kPassphrase);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "dial tcp: lookup api: no such host");
}

// Logging out leaves the backup stored and the passphrase valid, so the ring still opens. The
// lookup by subject is what fails, and GetKey reports it with code 3000.
TEST_F(KeyServiceTest, GetKeyAfterLogoutFindsNothingForTheEmptyOwner) {
  BackedUp();
  service_.EndSession(nullptr);
  EXPECT_EQ(service_.Owner(), "");
  Result<crypto::Key> key = service_.GetKey(nullptr, kHeaders, crypto::kUsageMessagingEncryption, kPassphrase);
  ASSERT_FALSE(key);
  EXPECT_EQ(key.error().Code(), 3000);
}

TEST_F(KeyServiceTest, SnapshotAndRestorePutTheEarlierBackupBack) {
  Result<std::optional<std::string>> none = service_.SnapshotBackup(nullptr, kHeaders);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  // Restoring the snapshot of an empty account succeeds without a write.
  ASSERT_TRUE(service_.RestoreBackup(nullptr, kHeaders, *none));
  EXPECT_TRUE(metadata_->sets.empty());

  AdminKeys first = BackedUp();
  Result<std::optional<std::string>> saved = service_.SnapshotBackup(nullptr, kHeaders);
  ASSERT_TRUE(saved && saved->has_value());
  // The second backup overwrites the first with newly created keys under the same passphrase.
  // Opening it would therefore prove nothing; comparing a key with the first set shows which
  // backup is stored.
  BackedUp();
  ASSERT_TRUE(service_.RestoreBackup(nullptr, kHeaders, *saved));
  Result<crypto::KeyRing> ring = service_.GetKeyring(nullptr, kHeaders, kPassphrase);
  ASSERT_TRUE(ring);
  EXPECT_TRUE(ring->keys[1].Equals(first.private_keyring.keys[1]));

  // A refused read is an error, not an empty snapshot; otherwise a caller could take it for an
  // account without a backup.
  metadata_->get_status = 500;
  EXPECT_FALSE(service_.SnapshotBackup(nullptr, kHeaders));
}

TEST(SelectProtectedKeyTest, LastMatchWinsAndNoMatchIs3001) {
  backend::CryptoProtectedKey a, b, c;
  a.usage = "IdentityEncryption";
  a.key_id = "first";
  b.usage = "MessagingEncryption";
  b.key_id = "other";
  c.usage = "IdentityEncryption";
  c.key_id = "second";
  // These three fields are filled in so that the checks below can show they are not carried over.
  c.created_at = "2024-01-01T00:00:00Z";
  c.status = "active";
  c.protected_key_id = "p";
  c.encryption_key_id = "enc";
  c.encryption_protocol = "Saltpack";
  c.encryption_encoding = "base85";

  // The entries a and c share the usage, so c wins as the later one; b lies between them and is
  // skipped.
  Result<crypto::ProtectedKey> pick = SelectProtectedKey({a, b, c}, "IdentityEncryption");
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->key_id, "second");
  EXPECT_EQ(pick->encryption_key_id, "enc");
  EXPECT_EQ(pick->encryption_protocol, "Saltpack");
  EXPECT_EQ(pick->encryption_encoding, "base85");
  EXPECT_EQ(pick->status, "");
  EXPECT_EQ(pick->protected_key_id, "");
  EXPECT_TRUE(pick->created_at.IsZero());

  Result<crypto::ProtectedKey> none = SelectProtectedKey({b}, "IdentityEncryption");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), 3001);
  EXPECT_EQ(none.error().record()->message, "key not found");
  EXPECT_FALSE(SelectProtectedKey({}, "IdentityEncryption"));
}

// Adds the protected keys that lead from the admin to one member. The base constructor has already
// set the owner and the fakes when SetUp runs, which creating the admin's keys relies on.
class KeyChainTest : public KeyServiceTest {
 protected:
  void SetUp() override {
    admin_ = *service_.CreateAdminKeys();
    team_ = *crypto::CreateIdentityEncryptionKey("tid:team");
    member_ = *crypto::CreateMessagingEncryptionKey("uid:member");
    // Index 1 is the identity encryption pair, the one the chain starts from.
    const crypto::Key& admin_private = admin_.private_keyring.keys[1];
    const crypto::Key& admin_public = admin_.public_keyring.keys[1];
    // The team's private key is protected for the admin's public key, and below the member's
    // private key for the team's public key. The walk undoes these in the same order.
    crypto::ProtectedKey team_for_admin =
        *crypto::ProtectKeySaltpack(admin_private, std::span(&admin_public, 1), team_.private_key);
    crypto::ProtectedKey member_for_team =
        *crypto::ProtectKeySaltpack(team_.private_key, std::span(&team_.public_key, 1), member_.private_key);
    // The fake looks keys up by subject and team, so the team's own key sits under its id twice.
    teams_->protected_keys[{"tid:team", "tid:team"}] = {ToBackend(team_for_admin)};
    teams_->protected_keys[{"uid:member", "tid:team"}] = {ToBackend(member_for_team)};
  }

  Result<crypto::Key> Decrypt() {
    return service_.DecryptUserMessagingKey(nullptr, kHeaders, "tid:team", "uid:member",
                                            admin_.private_keyring.keys[1]);
  }

  AdminKeys admin_;
  crypto::KeyPair team_;
  crypto::KeyPair member_;
};

TEST_F(KeyChainTest, WalksFromAdminToTeamToMemberKey) {
  Result<crypto::Key> key = Decrypt();
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_TRUE(key->Equals(member_.private_key));
}

TEST_F(KeyChainTest, Failures) {
  // The team's record is still there, so the first link succeeds and the failure belongs to the
  // second.
  teams_->protected_keys[{"uid:member", "tid:team"}] = {};
  Result<crypto::Key> no_member_key = Decrypt();
  ASSERT_FALSE(no_member_key);
  EXPECT_EQ(no_member_key.error().text(),
            "could not get team member messaging encryption key: Code: [3001] SubCode: [0] Message: [key not found]");
  EXPECT_EQ(no_member_key.error().Code(), 3001);

  // With both records empty the error names the team, as the walk stops at the first link.
  teams_->protected_keys[{"tid:team", "tid:team"}] = {};
  Result<crypto::Key> no_team_key = Decrypt();
  ASSERT_FALSE(no_team_key);
  // rfind with position 0 matches at the start of the text and nowhere else, so this is a prefix
  // test.
  EXPECT_EQ(no_team_key.error().text().rfind("could not get team identity encryption key: ", 0), 0u);
  EXPECT_EQ(no_team_key.error().Code(), 3001);

  // Puts both records back, protected with new keys. The stranger's key is of the right usage but
  // is not the one the team key was protected for, so decryption fails rather than the pick.
  SetUp();
  crypto::KeyPair stranger = *crypto::CreateIdentityEncryptionKey("uid:other");
  Result<crypto::Key> wrong_key =
      service_.DecryptUserMessagingKey(nullptr, kHeaders, "tid:team", "uid:member", stranger.private_key);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().text().rfind("could not decrypt team identity encryption key: ", 0), 0u);

  teams_->protected_keys_status = 502;
  Result<crypto::Key> refused = Decrypt();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Unexpected status code while calling /teams/getProtectedKeys: 502");

  // The status is still 502, so this also shows that the client's error is reported ahead of it.
  teams_->protected_keys_error = Error("dial tcp: i/o timeout");
  Result<crypto::Key> down = Decrypt();
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "cannot get protected keys of team: dial tcp: i/o timeout");
}

// The export's one call: the backup opened with the passphrase, then the chain.
TEST_F(KeyChainTest, OpensTheMemberKeyFromThePassphrase) {
  // The protected keys are in place but no backup is, so code 3000 can be traced to the missing
  // backup.
  Result<MemberKeys> none = service_.OpenMemberKeys(nullptr, kHeaders, "tid:team", "uid:member", kPassphrase);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Code(), 3000);

  ASSERT_TRUE(service_.BackupKeyring(nullptr, kHeaders, admin_.private_keyring, kPassphrase));
  Result<MemberKeys> keys = service_.OpenMemberKeys(nullptr, kHeaders, "tid:team", "uid:member", kPassphrase);
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_TRUE(keys->messaging.Equals(member_.private_key));

  Result<MemberKeys> wrong = service_.OpenMemberKeys(nullptr, kHeaders, "tid:team", "uid:member", "not it");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Root().text(), "authentication failed");
  // With the right passphrase the backup opens and the walk fails at the member. That code stays
  // 3001, because the change to 3000 covers lookups in the admin's own ring.
  teams_->protected_keys[{"uid:member", "tid:team"}] = {};
  EXPECT_EQ(service_.OpenMemberKeys(nullptr, kHeaders, "tid:team", "uid:member", kPassphrase).error().Code(), 3001);
}

}  // namespace
}  // namespace quork::keys
