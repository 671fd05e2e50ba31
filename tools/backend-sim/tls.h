// A throw-away test certificate authority and a server certificate it issued
// for 127.0.0.1 and localhost, made fresh at every start (EC P-256, valid for
// a day). Clients trust the simulator by trusting the authority's certificate.
#pragma once

#include <string>

#include "frame/error.h"

namespace quork::sim {

struct TestAuthority {
  std::string ca_cert_pem;      // the authority's certificate (what clients trust)
  std::string server_cert_pem;  // the server's certificate
  std::string server_key_pem;   // the server's private key
};

Result<TestAuthority> MakeTestAuthority();

}  // namespace quork::sim
