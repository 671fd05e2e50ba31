// The service's bounds on what others send it, end to end: a backend (the
// simulator, misbehaving on purpose) that streams without end or announces
// more than it may, and local peers that send malformed or endless slow
// request heads. Each test checks the answer, that the service serves on,
// that its peak memory stays under 256 MiB, and what is left on disk.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "admin/ui_client.h"
#include "archive/export_file.h"
#include "support/export_stage.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace quork::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::ExportStage;
using testing::ExportStageOptions;
using testing::kMessageListPath;
using testing::kSharePath;
using testing::ProblemLines;

constexpr long kPeakCeilingKiB = 256 * 1024;
// A bound ends its exchange well before the request's time limit (the stage's 120 s), also in
// a sanitizer build on a busy machine, where streaming the 2 GiB list takes a while.
constexpr double kBoundEndsWithin = 90.0;
// The administrator's upload limit in these tests (the login answer's maxUploadSize).
constexpr int64_t kUploadLimit = int64_t{1} << 40;

// The stage: an organisation whose first member has an archive of three conversations with two
// attachments each, and a logged-in UI client. The service logs warnings and errors only.
ExportStageOptions Options() {
  ExportStageOptions options{.env = {.loglevel = "warning"},
                             .team_name = "Bound Team",
                             .members = {{{"firstname", "Bo"}, {"lastname", "Bound"}},
                                         {{"firstname", "Pat"}, {"lastname", "Peer"}}},
                             .seed = "bounds",
                             .upload_limit = kUploadLimit,
                             .timeout = std::chrono::seconds(120)};
  // Under the address sanitizer, freed memory is held back for a while: keep that small, so
  // that the peak shows what the service holds.
  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  options.env.service_env["ASAN_OPTIONS"] = (asan.empty() ? "" : asan + ":") + "quarantine_size_mb=16";
  return options;
}

struct Row {
  const char* name;
  nlohmann::json fault;
  std::string log;  // a piece of the service's error lines
};

// Each row's export fails with 500 and the row's log line, leaves nothing in its path, and the
// service serves on with its peak memory under the ceiling.
void RunExportRows(ExportStage& s, const std::vector<Row>& rows) {
  quork::testing::TempDir out;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = out.path() / std::to_string(++n);
    ASSERT_TRUE(s.env().sim().AddFault(row.fault));
    const size_t log_start = s.env().ServiceStderr().size();
    const auto started = std::chrono::steady_clock::now();
    const int status = s.Export(s.member(0), path);
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const std::string log = s.env().ServiceStderr().substr(log_start);
    EXPECT_EQ(status, 500) << ProblemLines(log);
    EXPECT_THAT(ProblemLines(log), HasSubstr(row.log));
    EXPECT_THAT(ProblemLines(log), HasSubstr("cannot do call: Archive export failed: "));
    EXPECT_TRUE(fs::is_empty(path)) << "the export must be rolled back";
    EXPECT_LT(seconds, kBoundEndsWithin) << "the bound must end the exchange, not its time limit";
    s.env().sim().ClearFaults();
    EXPECT_TRUE(s.Serving()) << "the service must serve the next request";
    const long peak = s.PeakKiB();
    EXPECT_LT(peak, kPeakCeilingKiB) << "KiB of peak resident size";
    std::printf("[ figures  ] %s: answered in %.2f s, peak %ld KiB\n", row.name, seconds, peak);
  }
}

// A stream element of the message list as the backend sends it, with a body of `body_bytes`.
std::string MessageElement(size_t body_bytes) {
  return R"({"result":{"id":"m-endless","timestamp":"1700000000000000000","sender":"uid:x","recipient":"uid:y",)"
         R"("body":")" +
         std::string(body_bytes, 'Q') + R"(","controls":"","conversation":"gid:endless"}})";
}

TEST(BoundsE2ETest, EndlessMessageListsFailTheirConversationAndRollBack) {
  ExportStage s(Options());
  ASSERT_TRUE(s.ok()) << s.error();
  RunExportRows(s, {
                       // Streamed, a conversation holds a bounded window of its messages whatever its
                       // length; the list itself ends at its bound of bytes.
                       {"valid messages without end",
                        {{"path", kMessageListPath}, {"endless", MessageElement(4 << 20) + "\n"}, {"times", 1}},
                        "Error obtaining conversation messages: conversation's message list longer than "
                        "2147483648 bytes"},
                       {"a string that never closes",
                        {{"path", kMessageListPath},
                         {"status", 200},
                         {"body", R"({"result":{"id":"m1","timestamp":"1","body":")"},
                         {"endless", "QUFB"},
                         {"times", 1}},
                        "Error obtaining conversation messages: stream element larger than 16777216 bytes"},
                   });
}

// The conversation list is read as it arrives, each element bounded, the list bounded in
// conversations (and bytes): an endless list fails the export with 500 before it has started a
// conversation; the export folder stays empty (its list file gone), and the service serves on.
TEST(BoundsE2ETest, EndlessConversationListsFailTheExport) {
  ExportStage s(Options());
  ASSERT_TRUE(s.ok()) << s.error();
  const std::string groups = "/teams/archive/groups/list";
  const Row rows[] = {
      {"conversations without end",
       {{"path", groups}, {"status", 200}, {"body", R"({"groups":[)"}, {"endless", R"({"group_id":"gid:x"},)"},
        {"times", 1}},
       "Could not get groups: more than 1000000 conversations listed"},
      {"a name that never closes",
       {{"path", groups}, {"status", 200}, {"body", R"({"groups":[{"group_id":"gid:x","name":")"},
        {"endless", "QUFB"}, {"times", 1}},
       "Could not get groups: stream element larger than 16777216 bytes"},
  };
  quork::testing::TempDir out;
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path path = out.path() / std::to_string(++n);
    ASSERT_TRUE(s.env().sim().AddFault(row.fault));
    const size_t log_start = s.env().ServiceStderr().size();
    EXPECT_EQ(s.Export(s.member(0), path), 500);
    const std::string log = s.env().ServiceStderr().substr(log_start);
    EXPECT_THAT(ProblemLines(log), HasSubstr(row.log));
    size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(path)) files += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(files, 0u) << "nothing written, the list's file gone";
    s.env().sim().ClearFaults();
    EXPECT_TRUE(s.Serving()) << "the service must serve the next request";
    EXPECT_LT(s.PeakKiB(), kPeakCeilingKiB) << "KiB of peak resident size";
  }
}

TEST(BoundsE2ETest, OversizedOrEndlessAttachmentsFailAndRollBack) {
  ExportStage s(Options());
  ASSERT_TRUE(s.ok()) << s.error();
  // Within the upload limit, but more than this machine's disk holds.
  const int64_t beyond_disk = kUploadLimit - (1 << 20);
  Result<uint64_t> free = archive::FreeSpace(fs::temp_directory_path());
  ASSERT_TRUE(free) << free.error().text();
  ASSERT_LT(*free, static_cast<uint64_t>(beyond_disk)) << "the disk of the temporary folder holds a tebibyte";
  RunExportRows(s, {
                       {"a length above the upload limit, sent without end",
                        {{"path", kSharePath}, {"length", kUploadLimit * 2}, {"endless", "x"}, {"times", 1}},
                        "cannot download share: content length 2199023255552 above the bound of 1099511627840 bytes"},
                       {"no length, sent without end",
                        {{"path", kSharePath}, {"endless", "x"}, {"times", 1}},
                        "cannot download share: no content length header set"},
                       {"a length beyond the free space of the disk",
                        {{"path", kSharePath}, {"length", beyond_disk}, {"endless", "x"}, {"times", 1}},
                        "not enough space on the export's disk: 1099510579200 bytes needed"},
                       {"a length the body never reaches",
                        {{"path", kSharePath}, {"length", 300000}, {"times", 1}},
                        "Could not download share"},
                       {"a length the body exceeds", {{"path", kSharePath}, {"length", 1024}, {"times", 1}}, "tag invalid"},
                   });
}

// Two differing Content-Length headers are a malformed request: 400, the connection closed, and
// the service serves on.
TEST(BoundsE2ETest, DifferingContentLengthsAreRefused) {
  ExportStage s(Options());
  ASSERT_TRUE(s.ok()) << s.error();
  for (const std::string path : {"/isLoggedIn", "/session/register", "/nowhere"}) {
    SCOPED_TRACE(path);
    testing::RawConnection conn(s.env().service_port());
    ASSERT_TRUE(conn.Send("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n" +
                          "Content-Length: 20\r\n\r\n{}" + std::string(18, ' ')));
    auto answer = conn.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 400) << answer->head;
    EXPECT_TRUE(conn.PeerClosed());
  }
  EXPECT_TRUE(s.Serving());
  EXPECT_LT(s.PeakKiB(), kPeakCeilingKiB);
}

// A signed request's time to its answer (seconds), or a negative number when it got no 200.
double TimedRequest(uiclient::UiClient& ui) {
  const auto started = std::chrono::steady_clock::now();
  Result<uiclient::Answer> a = ui.Get("/isLoggedIn");
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return a && a->status == 200 ? seconds : -1;
}

// Local peers that open connections and send part of a request (of its head, or a whole head and
// part of its body), then one byte every two seconds, hold no worker for long: with all of them
// open, signed requests are answered at once, and each of them is cut off at the request's
// deadline (a few seconds in all, not renewed by each byte).
TEST(BoundsE2ETest, SlowRequestsDoNotStarveTheUI) {
  ExportStage s(Options());
  ASSERT_TRUE(s.ok()) << s.error();
  const std::string body_head = "POST /config HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n";
  const struct {
    int count;
    const char* kind;
    std::string start;
  } rows[] = {
      {30, "partial heads", "POST /isLoggedIn HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
      {200, "partial heads", "POST /isLoggedIn HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "},
      {200, "small bodies", body_head + "Content-Length: 1000\r\n\r\n{"},
      {200, "bodies larger than a head", body_head + "Content-Length: 1000000\r\n\r\n{"},
      {200, "chunked bodies", body_head + "Transfer-Encoding: chunked\r\n\r\n100\r\n{"},
  };
  for (const auto& row : rows) {
    const int count = row.count;
    SCOPED_TRACE(std::to_string(count) + " slow connections, " + row.kind);
    std::vector<std::unique_ptr<testing::RawConnection>> slow;
    const auto opened = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i) {
      slow.push_back(std::make_unique<testing::RawConnection>(s.env().service_port()));
      ASSERT_TRUE(slow.back()->connected());
      ASSERT_TRUE(slow.back()->Send(row.start));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));

    // Every request is answered while the slow peers hold their connections; the quickest
    // within 100 ms (the slowest is left a margin for a loaded machine).
    std::vector<double> latencies;
    for (int i = 0; i < 5; ++i) latencies.push_back(TimedRequest(s.client()));
    for (double l : latencies) EXPECT_GE(l, 0) << "a signed request was not answered";
    const double quickest = *std::min_element(latencies.begin(), latencies.end());
    const double slowest = *std::max_element(latencies.begin(), latencies.end());
    EXPECT_LT(quickest, 0.1);
    EXPECT_LT(slowest, 2.0);

    // Drip a byte into each open one every two seconds and see when the service ends it.
    std::vector<double> closed_at(slow.size(), -1);
    auto next_drip = opened + std::chrono::seconds(2);
    size_t open = slow.size();
    while (open > 0 && std::chrono::steady_clock::now() - opened < std::chrono::seconds(12)) {
      const auto now = std::chrono::steady_clock::now();
      const bool drip = now >= next_drip;
      if (drip) next_drip += std::chrono::seconds(2);
      for (size_t i = 0; i < slow.size(); ++i) {
        if (closed_at[i] >= 0) continue;
        // Ended: closed, or answered (a body cut off is answered before the close).
        if (slow[i]->PeerSentOrClosed(std::chrono::milliseconds(0))) {
          closed_at[i] = std::chrono::duration<double>(now - opened).count();
          --open;
        } else if (drip) {
          (void)slow[i]->Send("a");
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(open, 0u) << "slow connections outlived the request's deadline";
    const double first = *std::min_element(closed_at.begin(), closed_at.end());
    const double last = *std::max_element(closed_at.begin(), closed_at.end());
    EXPECT_GE(first, 4.0) << "a request is given its deadline";
    EXPECT_LT(last, 8.0) << "the request's deadline is not renewed by each byte";
    std::printf("[ figures  ] %d slow connections, %s: signed requests in %.1f to %.1f ms, slow peers cut off "
                "after %.1f to %.1f s, peak %ld KiB\n",
                count, row.kind, quickest * 1000, slowest * 1000, first, last, s.PeakKiB());
  }
  EXPECT_TRUE(s.Serving());
  EXPECT_LT(s.PeakKiB(), kPeakCeilingKiB);
}

// Long requests hold a worker each; with as many exports running as the server has workers (24),
// a signed request is still answered, and every export then finishes whole.
TEST(BoundsE2ETest, ExportsOnEveryWorkerLeaveTheUIServed) {
  constexpr int kExports = 24;
  ExportStage s(Options());
  ASSERT_TRUE(s.ok()) << s.error();
  nlohmann::json m = s.env().sim().AddMember({{"team_id", s.org()["team_id"]}, {"firstname", "Lou"}, {"lastname", "Long"}});
  ASSERT_TRUE(m.is_object());
  ASSERT_TRUE(s.env()
                  .sim()
                  .GenerateArchive({{"team_id", s.org()["team_id"]},
                                    {"user_id", m["user_id"]},
                                    {"peer", s.member(1)},
                                    {"conversations", 1},
                                    {"messages", 2},
                                    {"attachments", 0},
                                    {"seed", "long"}})
                  .is_object());
  // Each message list is answered after four seconds.
  ASSERT_TRUE(s.env().sim().AddFault({{"path", kMessageListPath}, {"delay_ms", 4000}}));
  s.env().sim().ClearRequests();

  quork::testing::TempDir out;
  std::vector<std::future<int>> answers;
  for (int i = 0; i < kExports; ++i) {
    answers.push_back(std::async(std::launch::async, [&, i, ui = s.SecondClient()] {
      return s.Export(*ui, m["user_id"], out.path() / std::to_string(i));
    }));
  }
  for (int i = 0; i < 200 && s.env().sim().Requests(kMessageListPath).size() < static_cast<size_t>(kExports); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(s.env().sim().Requests(kMessageListPath).size(), static_cast<size_t>(kExports)) << "the exports did not all start";
  const double latency = TimedRequest(s.client());
  EXPECT_GE(latency, 0) << "a signed request was not answered";
  EXPECT_LT(latency, 2.0) << "a signed request waited for the exports";
  std::printf("[ figures  ] %d exports running: a signed request answered in %.1f ms\n", kExports, latency * 1000);

  for (int i = 0; i < kExports; ++i) {
    EXPECT_EQ(answers[i].get(), 204) << "export " << i;
    EXPECT_FALSE(fs::is_empty(out.path() / std::to_string(i))) << "export " << i;
  }
  s.env().sim().ClearFaults();
  EXPECT_TRUE(s.Serving());
  EXPECT_LT(s.PeakKiB(), kPeakCeilingKiB);
}

}  // namespace
}  // namespace quork::e2e
