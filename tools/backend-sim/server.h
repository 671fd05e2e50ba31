// The simulator's HTTP side: the backend's operations on their paths, the
// request log, injected faults, and the control interface under /__sim/.
//
// The server listens on 127.0.0.1 only; control calls from any other address
// are refused as well. Every backend call (not the control calls) is logged
// with method, path, query, headers and body before it is answered.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "frame/error.h"
#include "json_fields.h"
#include "state.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace quork::sim {

// What reached the simulator, for tests. Thread-safe. Header values are as
// the HTTP library hands them over: it percent-decodes them.
class RequestLog {
 public:
  struct Entry {
    int64_t seq = 0;
    std::string method;
    std::string path;    // decoded path
    std::string target;  // path and query exactly as received
    std::string query;   // raw text after '?'
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };

  void Add(Entry entry);
  // Entries with seq >= since, optionally only those with this exact path
  // (or path prefix when `path` ends in '*') and method.
  ojson List(int64_t since, const std::string& path, const std::string& method);
  void Clear();

 private:
  std::mutex mu_;
  int64_t next_ = 1;
  std::vector<Entry> entries_;
};

// Injected faults, matched by path (exact, or prefix when it ends in '*') and
// optionally method, in the order they were added. Thread-safe.
struct Fault {
  std::string path;
  std::string method;  // empty: any
  int status = 0;      // non-zero: answer this status (with `body`) instead of the operation
  std::string body;
  int64_t delay_ms = 0;   // wait before answering
  bool drop = false;      // close the connection without any answer
  bool truncate = false;  // announce the full length, send half the body, close
  bool cut = false;       // send the first half of the body as the whole answer (it ends cleanly, mid-value)
  int64_t stall_ms = 0;   // send half the body, then nothing for this long, then close
  bool flip = false;      // change the last byte of the body (of a share: its tag)
  std::string endless;    // non-empty: after the body, this text again and again, without end
  int64_t length = -1;    // not negative: the Content-Length announced, whatever the body holds
  std::vector<std::pair<std::string, std::string>> headers;  // answer headers of an injected status
  int64_t times = 0;      // how many requests it hits; 0: until cleared
};

class FaultTable {
 public:
  void Add(Fault fault);
  // The first fault that matches, counting one hit.
  std::optional<Fault> Take(const std::string& method, const std::string& path);
  ojson List();
  void Clear();

  // A fault's delay or stall: waits `ms`, or less once the server stops, so that a stop never
  // waits for a stalled answer.
  void Wait(int64_t ms);
  // Ends every wait, now and later.
  void Interrupt();
  bool interrupted();

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool interrupted_ = false;
  std::vector<Fault> faults_;
};

// Parses the JSON of POST /__sim/faults.
Result<Fault> ParseFault(const json& body);

class Server {
 public:
  struct Tls {
    std::string cert_pem;  // server certificate chain
    std::string key_pem;
  };

  // `tls` set: HTTPS with that certificate.
  Server(State& state, std::optional<Tls> tls);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A control call: takes the decoded JSON body (null for GET) and the query
  // parameters, returns the answer. Register before Bind.
  using ControlHandler = std::function<Reply(const json& body, const std::map<std::string, std::string>& query)>;
  void Control(const std::string& method, const std::string& path, ControlHandler handler);

  // Binds 127.0.0.1:port (0: any free port); returns the port.
  Result<int> Bind(int port);
  // Serves until Stop(); returns when stopped.
  void Run();
  void Stop();

  RequestLog& log() { return log_; }
  FaultTable& faults() { return faults_; }

 private:
  enum class Auth { kNone, kBearer, kClient };
  enum class Body { kNone, kJson, kForm };
  struct Operation {
    const char* method;
    const char* path;  // regular expression for the path
    Auth auth;
    Body body;
    Reply (State::*handler)(const Call&);
  };

  void MountOperations();
  void MountControl();
  void Serve(const Operation& op, const httplib::Request& req, httplib::Response& res);
  Reply Dispatch(const Operation& op, const httplib::Request& req);

  State& state_;
  std::unique_ptr<httplib::Server> http_;
  RequestLog log_;
  FaultTable faults_;
  std::vector<std::pair<std::pair<std::string, std::string>, ControlHandler>> control_;
  bool mounted_ = false;
};

// Writes `reply` into an httplib answer, damaged as `fault` says (truncate,
// cut, stall or flip; see Fault). A stall waits in `faults`, the table the fault was taken from, so that the server's stop ends it.
void WriteReply(Reply reply, httplib::Response& res, const std::optional<Fault>& fault = std::nullopt,
                FaultTable* faults = nullptr);

}  // namespace quork::sim
