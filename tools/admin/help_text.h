// The parts of quork-admin's help that differ between Linux and Windows.
#pragma once

#include <string_view>

namespace quork::admin {

// Where quork-admin keeps its key pair between invocations (one sentence's end).
std::string_view KeyPairStoreText();
// Lines of the "Environment:" list that only this system has, and a
// paragraph on giving a secret through a pipe (may be empty).
std::string_view SystemEnvironmentText();
std::string_view SecretsFromPipesText();

}  // namespace quork::admin
