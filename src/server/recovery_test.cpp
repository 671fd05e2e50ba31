/*
 * Drives the recovery middleware through a `Router` called directly, without a socket, and tests
 * the stack listing's formatting on its own. The fixture installs `Recovery()` first, sends each
 * request through `Router::Serve` and collects what the logger writes in `lines_`, from which
 * `Messages()` takes the `msg` texts. The handlers throw on purpose; the tests then compare the
 * answer with the logged text. Checks of source lines depend on `FramesHaveSourceLines()`, since a
 * build may yield addresses only.
 */
#include "server/recovery.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <stdexcept>

#include "frame/log.h"
#include "frame/stack.h"
#include "support/temp_dir.h"
#include "frame/path.h"

namespace quork::http {
namespace {

class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty sink would send the request log to standard output; this one drops it.
    router_.SetRequestLog([](std::string_view) {});
    // Comes before any route is mounted: `AddRoute` copies the middleware list at that moment, so
    // a later `Use` would not reach the route.
    router_.Use(Recovery());
    log::SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // The sink holds `this`, so it is taken out before `mu_` and `lines_` are destroyed.
  void TearDown() override { log::SetSink({}); }

  // Sets only the target; `Serve` derives the path from it, here the whole text as there is no
  // `?`.
  Response Call(const std::string& path) {
    Request req;
    req.method = "POST";
    req.target = path;
    return router_.Serve(req);
  }
  // Copies under the lock. A log line that is not JSON makes `parse` throw and so fails the test.
  std::vector<std::string> Messages() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l)["msg"]);
    return out;
  }

  Router router_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Kept out of line so that its name can stand in the listing as a frame apart from the handler's.
// A call with 2 goes through 1 and throws at 0.
[[gnu::noinline]] void FailDeepInside(int depth) {
  if (depth == 0) throw std::runtime_error("deep fault");  // the throw site
  FailDeepInside(depth - 1);
}

TEST_F(RecoveryTest, FaultIsAnswered500AndListedFromTheThrowSite) {
  RouteGroup& root = router_.Group("/");
  root.POST("fault", [](Ctx& c) {
    // A complete 200 answer stands before the fault, so the test shows that recovery discards
    // status, headers and body already set.
    c.JSON(200, nlohmann::json{{"partial", true}});
    FailDeepInside(2);
  });
  root.POST("fine", [](Ctx& c) { c.Data(200, "text/plain", "fine"); });

  Response res = Call("/fault");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, "");
  EXPECT_TRUE(res.headers.empty());
  std::vector<std::string> msgs = Messages();
  // Exactly one line: the request log has its own sink and does not arrive here.
  ASSERT_EQ(msgs.size(), 1u);
  const std::string& msg = msgs[0];
  // `rfind` with position 0 can match only at the start, which makes it a prefix test.
  ASSERT_EQ(msg.rfind("[Recovery] panic recovered:\ndeep fault\n", 0), 0u) << msg;
  // One newline ends the listing's last line, the other comes from Recovery's own format.
  ASSERT_EQ(msg.substr(msg.size() - 2), "\n\n");

  // First frame: the throw itself, with its source line; then its callers.
  std::string listing = msg.substr(std::string("[Recovery] panic recovered:\ndeep fault\n").size());
  // Each frame takes two lines: the place with its address, then a tab, the function and its
  // source text.
  std::istringstream in(listing);
  std::string where, what;
  std::getline(in, where);
  std::getline(in, what);
  EXPECT_NE(where.find(" (0x"), std::string::npos) << where;
  if (internal::FramesHaveSourceLines()) {
    EXPECT_NE(where.find("server/recovery_test.cpp:"), std::string::npos) << listing;
    // The line of a throw in a cold code section is as exact as the
    // compiler's line table; the function is not in doubt.
    EXPECT_EQ(what.rfind("\tquork::http::(anonymous namespace)::FailDeepInside(int): ", 0), 0u) << listing;
    // The calling handler's frame shows the text of its source line, so the call in the handler
    // above must keep this spelling.
    EXPECT_NE(listing.find(": FailDeepInside(2);\n"), std::string::npos) << listing;
  } else {
    // Addresses only.
    EXPECT_EQ(where.rfind("???:0 (0x", 0), 0u) << listing;
    EXPECT_EQ(what, "\t???: ???") << listing;
  }

  // The same router still serves after the fault.
  Response next = Call("/fine");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body, "fine");
}

// Covers both ways a fault is described: by `what()` for a standard exception, by the demangled
// type name for any other value.
TEST_F(RecoveryTest, FaultsOfTheStandardLibraryAndNonStandardValuesAreCaught) {
  RouteGroup& root = router_.Group("/");
  root.POST("range", [](Ctx&) {
    std::vector<int> empty;
    (void)empty.at(3);
  });
  // An `int` has no `what()`; its type name `i` is demangled to "int" for the message.
  root.POST("value", [](Ctx&) { throw 42; });
  EXPECT_EQ(Call("/range").status, 500);
  EXPECT_EQ(Call("/value").status, 500);
  std::vector<std::string> msgs = Messages();
  ASSERT_EQ(msgs.size(), 2u);
  // This text is libstdc++'s own wording for a failed `at()`.
  EXPECT_NE(msgs[0].find("vector::_M_range_check"), std::string::npos) << msgs[0];
  // Searched for anywhere in the message, because the throw itself lies inside the library and
  // this file comes in only further out.
  if (internal::FramesHaveSourceLines()) {
    EXPECT_NE(msgs[0].find("recovery_test.cpp"), std::string::npos) << msgs[0];
  }
  EXPECT_EQ(msgs[1].rfind("[Recovery] panic recovered:\nexception of type int\n", 0), 0u) << msgs[1];
}

// The expected results drop the text up to the last slash, then the package up to the next dot,
// and turn the middle dot into a plain one. A C++ name with neither slash nor dot stays whole.
TEST(StackListingTest, ShortFunctionNames) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"github.com/acme/admin-work/teams.(*Service).handleTeamGet", "(*Service).handleTeamGet"},
      {"main.main", "main"},
      {"net/http.HandlerFunc.ServeHTTP", "HandlerFunc.ServeHTTP"},
      {"pkg.func\u00b7001", "func.001"},
      {"quork::http::Recovery()", "quork::http::Recovery()"},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortFunctionName(c.in), c.out) << c.in;
}

TEST(StackListingTest, LinesReadFromExistingFilesOnly) {
  testing::TempDir dir;
  std::string file = PathText(dir.path() / "handler.cpp");
  // Three lines; the second has blanks and a tab around its text to show that the listing trims
  // them.
  std::ofstream(Utf8Path(file)) << "int a;\n   \tcall(thing);  \nreturn;\n";
  std::vector<StackFrame> frames = {
      {file, 2, 0x1234, "ns.Handler"},
      {file, 3, 0x1240, "ns.Outer"},
      {file, 9, 0x1250, "ns.Beyond"},
      {"/no/such/file.cpp", 4, 0xabc, "ns.Gone"},
      {"", 0, 0xdef, ""},
  };
  EXPECT_EQ(FormatStackListing(frames), file + ":2 (0x1234)\n\tHandler: call(thing);\n" +
                                            file + ":3 (0x1240)\n\tOuter: return;\n" +
                                            file + ":9 (0x1250)\n\tBeyond: ???\n"
                                            "/no/such/file.cpp:4 (0xabc)\n\tGone: ???\n"
                                            "???:0 (0xdef)\n\t???: ???\n");
}

}  // namespace
}  // namespace quork::http
