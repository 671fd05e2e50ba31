// The Linux credential store can fail where the system's cannot be made to:
// a store whose directory is a file.
#include <fstream>

#include <gtest/gtest.h>

#include "channel/secret_provider.h"
#include "channel/security_service.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"

namespace quork::channel {
namespace {

TEST(ServiceInitTest, StoreFailureIsWrappedTwice) {
  quork::testing::TempDir tmp;
  std::ofstream(tmp.path() / "file") << "x";
  SecretService store{platform::Keyring(tmp.path() / "file")};
  quork::testing::FakeEnv env;
  Service service(env, store);
  auto ok = service.Init();
  ASSERT_FALSE(ok);
  EXPECT_TRUE(ok.error().text().starts_with("cannot set secret: cannot set secret: ")) << ok.error().text();
}

}  // namespace
}  // namespace quork::channel
