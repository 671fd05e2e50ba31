// quork-admin's registration, kept between invocations: the UI key pair it
// registered and the service key it registered with. Stored as a credential
// ("Quork admin/Quork", a 0600 file in the credential directory) so that a
// later invocation reuses it until the service restarts with a new key.
#pragma once

#include <filesystem>
#include <optional>

#include "channel/box.h"
#include "frame/error.h"

namespace quork::admin {

inline constexpr std::string_view kStateService = "Quork admin";
inline constexpr std::string_view kStateUser = "Quork";

struct SavedRegistration {
  channel::KeyBytes service_key{};
  channel::BoxKey ui_key;
};

// The saved registration, or nullopt when there is none or it is unreadable
// (a fresh registration then replaces it).
// `service_user` is the credential user of the service's key: a service on
// another data folder has a registration of its own ("Quork admin/Quork/<folder>").
std::optional<SavedRegistration> LoadRegistration(const std::filesystem::path& credentials_dir,
                                                  std::string_view service_user = kStateUser);
Status SaveRegistration(const std::filesystem::path& credentials_dir, const SavedRegistration& saved,
                        std::string_view service_user = kStateUser);

}  // namespace quork::admin
