// The Basic authorisation header of the backend's client-credential calls.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace quork {

// {"Authorization": "Basic " + Base64(user ":" password)} with the first two
// elements as user and password; both empty when fewer than two are given.
std::map<std::string, std::string> BasicAuth(const std::vector<std::string>& username_and_password);

}  // namespace quork
