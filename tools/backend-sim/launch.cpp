/*
 * Assembles a simulator from its options. Launch creates the state, fills it from the seed file
 * and then the demo, prepares the certificates, builds the server on that state, registers the
 * extra control calls and binds the port; only then does it print the start lines and write the
 * ready file. The Simulator it returns owns all of this, and Run or Start then serves requests
 * until Stop. A failing step returns its error, and the half-built Simulator is destroyed on the
 * way out.
 */
#include "launch.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "clients.h"
#include "tls.h"

namespace quork::sim {

namespace {

// Writes a neighbour file first and renames it over `path`. Both are in one directory, so the
// rename replaces the target in one step and a reader sees the old content or the new, not a
// mixture. The process id keeps two simulators from sharing a temporary name.
Status WriteFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp" + std::to_string(getpid());
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << content;
    if (!f) return std::unexpected(Error("cannot write " + tmp));
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) return std::unexpected(Error("cannot write " + path + ": " + ec.message()));
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::unexpected(Error("cannot read " + path));
  std::stringstream buffer;
  buffer << f.rdbuf();
  return buffer.str();
}

}  // namespace

// The thread uses server_, so it must end before the members are destroyed; a std::thread still
// joinable at its destruction would also terminate the process. The error_code form of remove
// keeps a failed removal from throwing here.
Simulator::~Simulator() {
  Stop();
  if (thread_.joinable()) thread_.join();
  if (remove_ca_file_) {
    std::error_code ec;
    std::filesystem::remove(ca_file_, ec);
  }
}

std::string Simulator::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void Simulator::Run() { server_->Run(); }

void Simulator::Start() {
  thread_ = std::thread([this] { server_->Run(); });
}

void Simulator::Stop() {
  // Launch can fail before it has made a server, and the destructor still calls Stop.
  if (server_) server_->Stop();
}

Result<std::unique_ptr<Simulator>> Launch(const LaunchOptions& options, std::ostream& out) {
  std::unique_ptr<Simulator> sim(new Simulator());
  Settings settings;
  settings.client_id = options.client_id;
  settings.client_secret = options.client_secret;
  settings.token_lifetime = options.token_lifetime;
  sim->state_ = std::make_unique<State>(settings);

  if (!options.seed_file.empty()) {
    Result<std::string> text = ReadFile(options.seed_file);
    if (!text) return std::unexpected(text.error());
    std::optional<json> seed = ParseJson(*text);
    if (!seed) return std::unexpected(Error("the seed " + options.seed_file + " is not JSON"));
    Status loaded = sim->state_->LoadSeed(*seed);
    if (!loaded) return std::unexpected(loaded.error().Wrap("cannot load the seed " + options.seed_file));
  }
  if (options.demo) {
    Result<Organisation> demo = BuildDemo(*sim->state_);
    if (!demo) return std::unexpected(demo.error().Wrap("cannot build the demo organisation"));
    sim->demo_ = std::move(*demo);
  }

  std::optional<Server::Tls> tls;
  if (options.tls) {
    Result<TestAuthority> authority = MakeTestAuthority();
    if (!authority) return std::unexpected(authority.error());
    sim->ca_file_ = options.ca_file;
    if (sim->ca_file_.empty()) {
      sim->ca_file_ = (std::filesystem::temp_directory_path() /
                       ("quork-backend-sim-" + std::to_string(getpid()) + "-ca.pem"))
                          .string();
      sim->remove_ca_file_ = true;
    }
    if (Status written = WriteFileAtomically(sim->ca_file_, authority->ca_cert_pem); !written) {
      return std::unexpected(written.error());
    }
    // The server reads one certificate from this text, so its own must come first.
    tls = Server::Tls{authority->server_cert_pem + authority->ca_cert_pem, authority->server_key_pem};
    sim->tls_ = true;
  }
  sim->server_ = std::make_unique<Server>(*sim->state_, tls);
  MountClientControls(*sim->server_, *sim->state_);
  // The handler keeps a bare pointer to the state. That holds because Simulator declares state_
  // before server_, so the server is destroyed first. Registration must precede Bind, which mounts
  // the control calls.
  sim->server_->Control("POST", "/__sim/organisation", [state = sim->state_.get()](const json& body, const auto&) {
    Result<OrganisationSeed> seed = ParseOrganisationSeed(body);
    if (!seed) return Reply::Fail(400, seed.error().text());
    Result<Organisation> org = BuildOrganisation(*state, *seed);
    return org ? Reply::Json(200, ToJson(*org)) : Reply::Fail(400, org.error().text());
  });
  Result<int> port = sim->server_->Bind(options.port);
  if (!port) return std::unexpected(port.error());
  sim->port_ = *port;

  out << "quork-backend-sim serving " << sim->url() << "\n";
  if (sim->tls_) out << "test authority certificate: " << sim->ca_file_ << "\n";
  ojson ready;
  ready["url"] = sim->url();
  ready["port"] = sim->port_;
  if (sim->tls_) ready["ca_file"] = sim->ca_file_;
  if (sim->demo_) {
    const Organisation& d = *sim->demo_;
    out << "demo organisation (demo values, not secrets):\n"
        << "  administrator user name: " << d.username << "\n"
        << "  administrator password:  " << d.password << "\n"
        << "  key-backup passphrase:   " << d.passphrase << "\n"
        << "  team id:                 " << d.team_id << "\n"
        << "  member ids:             ";
    for (const MemberCredentials& m : d.members) out << " " << m.user_id;
    out << "\n";
    ready["demo"] = ojson{{"username", d.username},
                          {"password", d.password},
                          {"passphrase", d.passphrase},
                          {"user_id", d.admin_id},
                          {"team_id", d.team_id}};
    for (const MemberCredentials& m : d.members) ready["demo"]["members"].push_back(m.user_id);
  }
  out.flush();
  // Written last and in one piece, so a script waiting for the file can use it at once. When port
  // 0 was asked for, it holds the port really bound, say 40123.
  if (!options.ready_file.empty()) {
    if (Status written = WriteFileAtomically(options.ready_file, ready.dump() + "\n"); !written) {
      return std::unexpected(written.error());
    }
  }
  return sim;
}

}  // namespace quork::sim
