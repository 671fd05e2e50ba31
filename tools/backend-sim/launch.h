// Starting a whole simulator: state, optional seed and demo organisation,
// optional TLS with a fresh test authority, the server bound to its port.
// main.cpp runs one in the foreground; tests may run one inside their process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "frame/error.h"
#include "organisation.h"
#include "server.h"
#include "state.h"

namespace quork::sim {

struct LaunchOptions {
  int port = 0;  // 0: any free port
  bool demo = false;
  bool tls = false;
  std::string seed_file;   // loaded before serving when set
  std::string ca_file;     // where the test authority's certificate goes (with tls; a temporary file when empty)
  std::string ready_file;  // written (JSON) once the server listens
  std::string client_id = "QuorkWorkStewardProduction1.0";
  std::string client_secret;
  int64_t token_lifetime = 3600;
};

class Simulator {
 public:
  ~Simulator();  // stops and waits for a background server

  State& state() { return *state_; }
  Server& server() { return *server_; }
  int port() const { return port_; }
  // http://127.0.0.1:<port> or https://...
  std::string url() const;
  // The test authority's certificate file (empty without TLS).
  const std::string& ca_file() const { return ca_file_; }
  const std::optional<Organisation>& demo() const { return demo_; }

  // Serves on the calling thread until Stop().
  void Run();
  // Serves on a background thread (tests).
  void Start();
  void Stop();

 private:
  friend Result<std::unique_ptr<Simulator>> Launch(const LaunchOptions& options, std::ostream& out);
  Simulator() = default;

  std::unique_ptr<State> state_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
  bool tls_ = false;
  std::string ca_file_;
  bool remove_ca_file_ = false;
  std::optional<Organisation> demo_;
  std::thread thread_;
};

// Builds and binds a simulator and prints its start lines on `out`: the URL,
// the test authority's file, and for the demo the administrator's user name,
// password and key-backup passphrase (demo values), the team id and the member ids.
Result<std::unique_ptr<Simulator>> Launch(const LaunchOptions& options, std::ostream& out);

}  // namespace quork::sim
