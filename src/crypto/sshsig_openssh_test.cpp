// Our signatures against OpenSSH's own ssh-keygen, both ways.
#include <gtest/gtest.h>

#include <fstream>

#include "crypto/random.h"
#include "crypto/sshsig.h"
#include "frame/path.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace quork::crypto::sshsig {
namespace {

// The expected ssh-keygen output further down spells this namespace out again, so the two texts
// must change together.
constexpr std::string_view kExportNs = "quork-steward-export";
const std::filesystem::path kSshKeygen = "/usr/bin/ssh-keygen";

// Binary mode keeps line feeds as given. The temporary stream is closed at the end of the
// statement, so the file is complete before ssh-keygen opens it.
void WriteText(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

using quork::testing::ReadFile;

testing::RunResult RunKeygen(std::vector<std::string> args, std::string input = "") {
  testing::ProcessOptions options;
  options.args = std::move(args);
  options.input = std::move(input);
  return testing::RunToEnd(kSshKeygen, std::move(options));
}

TEST(SshSigOpenSshTest, SshKeygenChecksOurSignatures) {
  ASSERT_TRUE(std::filesystem::exists(kSshKeygen)) << "openssh-client is missing (scripts/install-deps)";
  testing::TempDir dir;
  // Sign takes 64 bytes but uses only the first 32 as the seed, so the random second half need not
  // be the matching public key.
  Result<Bytes> seed = GetRandomBytes(64);
  ASSERT_TRUE(seed);
  const std::string message = "{\n  \"member\": {}\n}\n";
  Result<std::string> signature = Sign(*seed, kExportNs, message);
  ASSERT_TRUE(signature);
  // The true public key is not in the random bytes. Verify hands it back from the signature, and
  // the allowed_signers line is built from that.
  Result<Bytes> key = Verify(*signature, kExportNs, message);
  ASSERT_TRUE(key);
  Result<std::string> line = AllowedSignersLine("uid:admin", kExportNs, *key);
  ASSERT_TRUE(line);
  WriteText(dir.path() / "allowed_signers", *line + "\n");
  WriteText(dir.path() / "export.json.sig", *signature);

  struct Case {
    std::string name, message, ns, principal;
    int exit;
  };
  // Each failing case changes one input of the good one, so a wrong exit code points at that
  // input. ssh-keygen exits with 255 when it refuses.
  const Case cases[] = {
      {"good", message, std::string(kExportNs), "uid:admin", 0},
      {"changed message", message + " ", std::string(kExportNs), "uid:admin", 255},
      {"other namespace", message, "file", "uid:admin", 255},
      {"other principal", message, std::string(kExportNs), "uid:other", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // ssh-keygen reads the message to check from standard input, so the changed message needs no
    // file of its own.
    testing::RunResult r = RunKeygen({"-Y", "verify", "-f", PathText(dir.path() / "allowed_signers"), "-I", c.principal,
                                   "-n", c.ns, "-s", PathText(dir.path() / "export.json.sig")},
                                  c.message);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, c.exit) << r.out << r.err;
    // The success line ends in the key's fingerprint, so this also holds Fingerprint to
    // ssh-keygen's own form.
    if (c.exit == 0) {
      EXPECT_NE(r.out.find("Good \"quork-steward-export\" signature for uid:admin with ED25519 key " + Fingerprint(*key)),
                std::string::npos)
          << r.out;
    }
  }
}

TEST(SshSigOpenSshTest, WeCheckSshKeygenSignatures) {
  ASSERT_TRUE(std::filesystem::exists(kSshKeygen)) << "openssh-client is missing (scripts/install-deps)";
  testing::TempDir dir;
  const std::filesystem::path key = dir.path() / "id_ed25519";
  // The empty -N text means no passphrase, so neither this call nor the signing one stops to ask
  // for it. The public key lands beside the private one, with ".pub" added.
  testing::RunResult made = RunKeygen({"-q", "-t", "ed25519", "-N", "", "-C", "", "-f", PathText(key)});
  ASSERT_EQ(made.status.code, 0) << made.err;
  const std::string message = "signed by OpenSSH\n";
  WriteText(dir.path() / "m", message);
  // Given a file, ssh-keygen writes the signature beside it with ".sig" added, which is why m.sig
  // is read next.
  testing::RunResult signed_ = RunKeygen({"-Y", "sign", "-q", "-f", PathText(key), "-n", std::string(kExportNs),
                                       PathText(dir.path() / "m")});
  ASSERT_EQ(signed_.status.code, 0) << signed_.err;
  const std::string signature = ReadFile(dir.path() / "m.sig");
  // A .pub file starts at "ssh-ed25519" with no principal before it. The "x " fills that place to
  // give the shape of an allowed_signers line.
  Result<Bytes> public_key = PublicKeyFromAllowedSigners("x " + ReadFile(PathText(key) + ".pub"));
  ASSERT_TRUE(public_key) << public_key.error().text();

  Result<Bytes> checked = Verify(signature, kExportNs, message);
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_EQ(*checked, *public_key);
  EXPECT_FALSE(Verify(signature, kExportNs, message + "x"));
  EXPECT_FALSE(Verify(signature, "file", message));
}

}  // namespace
}  // namespace quork::crypto::sshsig
