/*
 * Checks the mapping from errors to answers without a router or socket. `RunStep` runs one handler
 * in a chain built by hand and returns the status, the body and the log lines, which the tests
 * parse as JSON. A table covers `Error`, with every row repeated under several layers of wrapping;
 * the second test covers the extra 401 rule of `AuthError` and what it passes on.
 */
#include "server/respond.h"

#include <gtest/gtest.h>

#include <mutex>

#include "frame/log.h"

namespace quork {
namespace {

struct Answer {
  int status = 0;
  std::string body;
  std::vector<std::string> log;
};

// Runs `step` as the handler of a one-step chain with a request context, and
// returns the answer and the log lines it wrote.
Answer RunStep(const std::function<void(http::Ctx&)>& step) {
  Answer out;
  std::mutex mu;
  // The sink refers to the locals `out` and `mu`, so it must be taken out again before this
  // function returns.
  log::SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    out.log.emplace_back(line);
  });
  http::Request req;
  req.method = "POST";
  // Both are set by hand, because `Router::Serve`, which would derive the path from the target, is
  // not involved.
  req.target = req.path = "/team/get";
  http::Response res;
  http::HandlerFunc handler = step;
  // The chain holds bare pointers; `handler` must live until `Next()` has returned.
  std::vector<const http::HandlerFunc*> chain = {&handler};
  http::Ctx ctx(req, res, chain);
  // Stands in for the `Populate` step, so that the log line has a `path` to show.
  ctx.values().Set("path", "/team/get");
  ctx.Next();
  log::SetSink({});
  out.status = res.status;
  out.body = res.body;
  return out;
}

nlohmann::json Line(const std::string& text) { return nlohmann::json::parse(text); }

// One row of the mapping: the error that goes in, and the status, log level, message and body
// expected for it.
struct Case {
  std::string name;
  Error err;
  int status;
  std::string level;
  std::string msg;  // "{err}" stands for the error's full text
  std::string body;
};

// The status, level and body must stay the same however often the error is wrapped, as they depend
// on the root cause; only the full text in the log grows.
TEST(RespondTest, ErrorMapsEachRowWrappedOrNot) {
  // Has the logger copy `path` from the request context into each line; the last check of the loop
  // relies on it.
  log::SetContextFields({"path"});
  log::SetLoggerFields({"source"});
  // Compared as text, so the order of the members and the `null` count as well.
  const std::string kBackup = R"({"Code":3000,"Subcode":0,"Message":"key backup not found","Details":null})";
  const std::string kNone = "cannot do call: no connection";
  // Each error is made as its source makes it: the transport and the
  // download limit name the kind (and word the marker); foreign texts (the
  // backend's records and stream errors, the operating system's, several
  // errors combined) get the kinds their text names.
  const Error cancelled(ErrorKind::kNoConnection, R"(POST "https://api.example/x": context canceled)");
  // Texts without a given kind are matched by their wording, and case matters for the connection
  // markers: "Connection timed out" contains "timed out" and gives 504, "Operation Timed Out" does
  // not and gives 500. A combined error is judged by its combined text, so a part with a marker
  // gives 504, while a forbidden part does not make the whole forbidden.
  const std::vector<Case> cases = {
      {"name not resolved",
       Error(ErrorKind::kNoConnection, R"(GET "https://api.example/x": Could not resolve host: api.example: no such host)"),
       504, "warning", kNone, ""},
      {"time-out", Error(ErrorKind::kNoConnection, R"(GET "https://api.example/x": Operation timed out after 30000 ms)"),
       504, "warning", kNone, ""},
      {"cancelled", cancelled, 504, "warning", kNone, ""},
      {"proxy auth", Error(ErrorKind::kNoConnection, R"(GET "https://x": CONNECT tunnel failed: Proxy Authentication Required)"),
       504, "warning", kNone, ""},
      {"proxy forbids", Error(ErrorKind::kNoConnection, R"(GET "https://x": SOCKS5 request: connection forbidden)"), 504,
       "warning", kNone, ""},
      {"proxy unreachable",
       Error(ErrorKind::kNoConnection, R"(GET "https://x": Failed to connect: proxy unreachable: refused or timed out)"),
       504, "warning", kNone, ""},
      {"download limit", Error(ErrorKind::kNoConnection, "timeout: the download did not complete within 50 ms"), 504,
       "warning", kNone, ""},
      {"foreign text with a marker", Error("write /mnt/share/x: Connection timed out"), 504, "warning", kNone, ""},
      {"backend stream error with a marker", Error("upstream timeout"), 504, "warning", kNone, ""},
      // The connection test comes first, even for a coded record.
      {"coded timeout", NewSimpleServiceError(3000, "backend timeout"), 504, "warning", kNone, ""},
      {"combined, one part lost its connection",
       CombinedError({Error("export cancelled"), cancelled.Wrap("cannot get the messages")}), 504, "warning", kNone, ""},
      {"combined, the marker in a part's text", CombinedError({Error("mkdir /exports/timeout-test: Permission denied")}),
       504, "warning", kNone, ""},
      {"combined, forbidden part", CombinedError({ErrForbidden().Wrap("cannot open key")}), 500, "error",
       "cannot do call: {err}", ""},
      {"letter case counts", Error("Operation Timed Out"), 500, "error", "cannot do call: {err}", ""},
      {"forbidden", ErrForbidden(), 403, "warning", "cannot do call: forbidden", ""},
      {"forbidden by text only", Error("forbidden"), 500, "error", "cannot do call: {err}", ""},
      {"passphrase", Error(ErrorKind::kAuthenticationFailed, "authentication failed"), 401, "warning",
       "cannot do call: passphrase is wrong", "{}"},
      {"passphrase by text", Error("authentication failed"), 401, "warning", "cannot do call: passphrase is wrong", "{}"},
      {"passphrase text must match whole", Error("authentication failed twice"), 500, "error",
       "cannot do call: {err}", ""},
      {"backup missing", NewSimpleServiceError(3000, "key backup not found"), 400, "warning",
       "cannot do call: key backup missing", kBackup},
      {"key missing", NewSimpleServiceError(3001, "key not found"), 404, "warning", "cannot do call: {err}",
       R"({"Code":3001,"Subcode":0,"Message":"key not found","Details":null})"},
      {"team keys", NewSimpleServiceError(2003, "Team has no keys"), 500, "warning", "cannot do call: {err}",
       R"({"Code":2003,"Subcode":0,"Message":"Team has no keys","Details":null})"},
      {"other code", records::AccessDeniedError(), 500, "error", "cannot do call: {err}", ""},
      {"plain", Error("boom"), 500, "error", "cannot do call: {err}", ""},
  };
  for (const Case& c : cases) {
    for (int wraps : {0, 1, 2}) {
      // Names the row and the number of wraps in a failure's output, since all rows share the same
      // checks.
      SCOPED_TRACE(c.name + " wrapped " + std::to_string(wraps));
      Error err = c.err;
      // Each wrap goes in front: after two, the text reads "cannot do step 1: cannot do step 0: "
      // and then the root's text.
      for (int i = 0; i < wraps; ++i) err = err.Wrap("cannot do step " + std::to_string(i));
      Answer a = RunStep([&](http::Ctx& ctx) { respond::Error(ctx, err); });
      EXPECT_EQ(a.status, c.status);
      EXPECT_EQ(a.body, c.body);
      // Checked with ASSERT because the next line reads the first entry; it also pins one log line
      // per answer.
      ASSERT_EQ(a.log.size(), 1u);
      nlohmann::json line = Line(a.log[0]);
      EXPECT_EQ(line["level"], c.level);
      std::string msg = c.msg;
      // Fills in the wrapped text, which differs with each round; 5 is the length of `{err}`. Rows
      // with a fixed message contain no mark and stay as they are.
      if (auto p = msg.find("{err}"); p != std::string::npos) msg.replace(p, 5, err.text());
      EXPECT_EQ(line["msg"], msg);
      EXPECT_EQ(line["path"], "/team/get");
    }
  }
}

TEST(RespondTest, AuthErrorAnswers401OnlyWhenNobodyIsLoggedIn) {
  // The wrap shows that the not-found test looks at the root cause, while the log line below
  // carries the full text.
  Answer empty = RunStep([](http::Ctx& ctx) { respond::AuthError(ctx, ErrNotFound().Wrap("cannot get session")); });
  EXPECT_EQ(empty.status, 401);
  EXPECT_EQ(empty.body, "");
  ASSERT_EQ(empty.log.size(), 1u);
  EXPECT_EQ(Line(empty.log[0])["msg"], "no cached token found: cannot get session: not found");
  EXPECT_EQ(Line(empty.log[0])["level"], "warning");

  // Through `Error` this same record gives 400 (the "backup missing" row), so a 401 proves that
  // the not-found test came first.
  Answer other = RunStep([](http::Ctx& ctx) { respond::AuthError(ctx, NewSimpleServiceError(3000, "key backup not found")); });
  // The record's message contains "not found": it counts as nobody logged in.
  EXPECT_EQ(other.status, 401);

  // A root of two kinds: AuthError tests "not found" first, Error the connection.
  const Error both("token lookup timeout: entry Not Found");
  // The capitals in "Not Found" do not prevent the match, unlike with the connection markers. The
  // text also contains "timeout", so the two functions give different answers for the same root.
  EXPECT_EQ(RunStep([&](http::Ctx& ctx) { respond::AuthError(ctx, both.Wrap("cannot get session")); }).status, 401);
  EXPECT_EQ(RunStep([&](http::Ctx& ctx) { respond::Error(ctx, both); }).status, 504);

  // Not a not-found error, so `AuthError` hands it on and the forbidden row of `Error` answers.
  Answer forbidden = RunStep([](http::Ctx& ctx) { respond::AuthError(ctx, ErrForbidden()); });
  EXPECT_EQ(forbidden.status, 403);
  // No kind and no known code: it ends in the default row, the one logged at error level.
  Answer plain = RunStep([](http::Ctx& ctx) { respond::AuthError(ctx, Error("refresh refused")); });
  EXPECT_EQ(plain.status, 500);
  EXPECT_EQ(Line(plain.log[0])["level"], "error");
}

}  // namespace
}  // namespace quork
