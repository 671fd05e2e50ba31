/*
 * Runs share downloads end to end over real HTTP: a loopback server issues permission tokens and
 * hands out sealed shares, and an exporter writes the plaintext into a temporary directory. The
 * fixture seals each share under a fresh key, so a test stores a share first, may then damage it,
 * downloads it, and compares the file on disk, the requests the server saw or the exact error
 * text. Tests that need odd responses start a second server and a provider of their own, but still
 * get their tokens from the fixture's server. Token expiry follows a fake clock moved by hand,
 * while the download limit runs in real time.
 */
#include "archive/attachments.h"

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "archive/fakes_for_test.h"
#include "backend/loopback_server_for_test.h"
#include "crypto/aes_cbc.h"
#include "crypto/random.h"
#include "support/fake_env.h"
#include "support/temp_dir.h"
#include "support/files.h"

namespace quork::archive {
namespace {

namespace fs = std::filesystem;
using archive::testing::FakeAuth;
using archive::testing::FakeCurrentUser;
using archive::testing::SealingKeys;

using quork::testing::ReadFile;

// A share as the backend keeps it: headers and sealed content.
struct StoredShare {
  // The order matters: tests damage the sealed key at index 1 and the encrypted file name at index
  // 3.
  std::vector<std::pair<std::string, std::string>> headers;
  // IV, padded ciphertext and MAC in one string: 16 + n + 32 bytes, where n is the plaintext
  // rounded up to the next multiple of 16, a full extra block when it already is one.
  std::string content;
};

// The handlers run on the server's threads, so they take mu_ before touching the shares, the token
// settings and the recorded token requests.
class AttachmentsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // With a count of 1 httplib closes the connection after one response, so an idle client
    // connection does not keep a server thread busy.
    server_.server().set_keep_alive_max_count(1);
    server_.server().Post("/teams/permissionToken", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // Recorded before the status is looked at, so a refused request counts in TokenRequests()
      // too.
      token_requests_.push_back(nlohmann::json::parse(req.body));
      if (token_status_ != 200) {
        res.status = token_status_;
        return;
      }
      // Tokens are numbered by request, the first being "pt-1", so a test can tell from a
      // download's header which token it carried.
      res.set_content(nlohmann::json{{"expires", lifetime_}, {"token", "pt-" + std::to_string(token_requests_.size())}}
                          .dump(),
                      "application/json");
    });
    server_.server().Get("/sharing2/getShare", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      // httplib has already decoded the query, so the lookup uses the id as AddShare got it, not
      // its escaped form.
      auto it = shares_.find(req.get_param_value("shareID"));
      if (it == shares_.end()) {
        res.status = 404;
        return;
      }
      for (const auto& [name, value] : it->second.headers) res.set_header(name, value);
      res.set_content(it->second.content, "application/octet-stream");
    });

    backend::Configuration config{.base_path = server_.url()};
    // The sleeper returns at once, so a retried token request costs no real waiting time.
    config.retry_options = {backend::WithSleeper([](std::chrono::milliseconds) {})};
    auto api = std::make_shared<backend::TeamsServiceApi>(config);
    // A fixed start: tokens age only when a test calls Advance or AdvanceMillis.
    env_.SetNow(Time::FromUnix(1700000000));
    permissions_ = std::make_shared<PermissionService>(env_, auth_, current_, api);
    // Built without options, so the limit is 60 s and the upload limit counts as not known.
    provider_ = std::make_shared<AttachmentProvider>(env_, permissions_, server_.url());

    Result<std::unique_ptr<FSExporter>> exporter =
        NewFSExporter(dir_.path(), "Ann_Lee", provider_, true, {.env = &env_});
    // A fatal failure in SetUp keeps the test body from running, so no test dereferences a null
    // exporter_.
    ASSERT_TRUE(exporter);
    exporter_ = std::move(*exporter);
  }

  // Moves only the fake clock. The download's watchdog waits on real time and does not notice.
  void AdvanceMillis(int ms) { env_.Advance(std::chrono::milliseconds(ms)); }
  void Advance(int seconds) { env_.Advance(std::chrono::seconds(seconds)); }

  // Stores a share of `content` named `file_name`; returns its file key.
  crypto::Bytes AddShare(const std::string& id, const std::string& file_name, std::string_view content) {
    // One key seals both the file name and the content. The key itself travels sealed in a header,
    // to be opened with keys_.member_private, which Download puts in the job.
    crypto::Bytes key = *crypto::GetRandomBytes(64);
    crypto::AesCBCEncryption cipher{Secret::CopyOf(key)};
    StoredShare s;
    s.headers = {{"X-Tavernix-Encrypted-Content-Type", "x"},
                 {"X-Tavernix-Encryption-Key", keys_.Seal(key)},
                 {"X-Tavernix-Encryption-Key-Algo", "AES256CBC-HMACSHA256"},
                 {"X-Tavernix-Encrypted-Filename", crypto::Base64Encode(*cipher.Encrypt(crypto::AsBytes(file_name)))}};
    s.content = crypto::ToString(*cipher.Encrypt(crypto::AsBytes(content)));
    std::lock_guard lock(mu_);
    shares_[id] = std::move(s);
    return key;
  }
  // An unknown id starts as an empty share, so an edit can fill it with a copy of another. The
  // callback runs with mu_ held: it may use shares_ directly, but calling AddShare or
  // TokenRequests from it would deadlock.
  void Edit(const std::string& id, const std::function<void(StoredShare&)>& edit) {
    std::lock_guard lock(mu_);
    edit(shares_[id]);
  }

  // Acts for a member who is not the logged-in user unless the test says so through current_,
  // hence a permission token is normally needed.
  Result<std::string> Download(const std::string& share_id, const std::string& user = "uid:member") {
    Export record;
    record.type = MessageType::kShare;
    record.share_id = share_id;
    ShareJob job{"Group", "Team", "gid:team", "tid:1", user, &record, &keys_.member_private, nullptr};
    return provider_->DownloadShare(job, *exporter_);
  }
  // The job's kind and name make the folder below the export's root.
  fs::path Folder() const { return exporter_->GetPath() / "Group" / "Team"; }
  size_t TokenRequests() {
    std::lock_guard lock(mu_);
    return token_requests_.size();
  }

  backend::testing::LoopbackServer server_;
  FakeAuth auth_;
  std::shared_ptr<FakeCurrentUser> current_ = std::make_shared<FakeCurrentUser>();
  SealingKeys keys_;
  quork::testing::TempDir dir_;
  quork::testing::FakeEnv env_;  // the permission tokens' clock, the downloads' default client
  // Declared after auth_ and env_, and so destroyed before them: the service and the provider keep
  // references to both or one of these.
  std::shared_ptr<PermissionService> permissions_;
  std::shared_ptr<AttachmentProvider> provider_;
  std::unique_ptr<FSExporter> exporter_;

  std::mutex mu_;
  // Seconds, sent as "expires" with the tokens issued from then on.
  int lifetime_ = 300;
  int token_status_ = 200;
  std::vector<nlohmann::json> token_requests_;
  std::map<std::string, StoredShare> shares_;
};

TEST_F(AttachmentsTest, DownloadsDecryptsAndWritesTheFile) {
  // The id holds characters with a meaning in a query, so it arrives whole only if it is escaped:
  // & as %26, = as %3D, the space as +.
  AddShare("a&b=c d", "report: final.pdf", "the plaintext");
  Result<std::string> name = Download("a&b=c d");
  ASSERT_TRUE(name) << name.error().text();
  // The transcript keeps the colon of the original name, while the file on the disk gets an
  // underscore in its place.
  EXPECT_EQ(*name, "report: final.pdf");
  EXPECT_EQ(ReadFile(Folder() / "report_ final.pdf"), "the plaintext");

  backend::testing::SeenRequest get = server_.last();
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/sharing2/getShare?shareID=a%26b%3Dc+d");
  EXPECT_EQ(get.header("Authorization"), "Bearer tok");
  EXPECT_EQ(get.header("X-Tavernix-Extended-Permission"), "pt-1");
  ASSERT_EQ(TokenRequests(), 1u);
  EXPECT_EQ(token_requests_[0],
            (nlohmann::json{{"on_behalf_of", "uid:member"},
                            {"requested_permissions", {{{"permission", "shares:read"}}}},
                            {"team_id", "tid:1"}}));
}

TEST_F(AttachmentsTest, SizesAroundTheBlockBoundaries) {
  // The files go into the export's manifest with the digest of their content.
  ExportRun run({.folder = exporter_->GetPath()});
  // Done before the first download, so that the files created below are hashed for the manifest of
  // this run.
  exporter_->Track(&run);
  // The last three are written by a thread of their own, and hashed by another,
  // while the next piece is decrypted.
  for (size_t size :
       {0, 1, 15, 16, 47, 100 * 16, 100 * 16 + 1, 200 * 1024 + 3, (1 << 20) + 1, 3 * 512 * 1024 + 5, 9 * 512 * 1024}) {
    std::string content(size, 'x');
    // The pattern shifts by one every 4096 bytes, so neighbouring 512 KiB pieces differ by 128 at
    // every position and a swap of the two would show. The largest size makes nine pieces, more
    // than the four that may wait in the writer's queue.
    for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / 4096);
    std::string id = "s" + std::to_string(size);
    AddShare(id, id + ".bin", content);
    Result<std::string> name = Download(id);
    ASSERT_TRUE(name) << size << ": " << name.error().text();
    EXPECT_EQ(ReadFile(Folder() / *name), content) << size;
    EXPECT_THAT(run.manifest().SumsText(), ::testing::HasSubstr(SumsLine(Sha256Hex(content), "Group/Team/" + *name)))
        << size;
  }
}

TEST_F(AttachmentsTest, OwnArchiveNeedsNoPermissionToken) {
  // Makes the member the logged-in user, for whom Get returns the session's headers before it
  // looks at the cache or calls the API.
  current_->Set("uid:member");
  AddShare("s1", "a.txt", "mine");
  ASSERT_TRUE(Download("s1"));
  EXPECT_EQ(TokenRequests(), 0u);
  EXPECT_FALSE(server_.last().has("X-Tavernix-Extended-Permission"));
  EXPECT_EQ(server_.last().header("Authorization"), "Bearer tok");
}

TEST_F(AttachmentsTest, TokenIsReusedWhileValidAndRenewedAfter) {
  AddShare("s1", "a.txt", "x");
  AddShare("s2", "b.txt", "y");
  AddShare("s3", "c.txt", "z");
  ASSERT_TRUE(Download("s1"));
  Advance(290);  // 300 s lifetime, renewed from 10 s before the end
  ASSERT_TRUE(Download("s2"));
  EXPECT_EQ(TokenRequests(), 1u);
  // Now 291 s after the issue, one second past the last valid moment at 300 - 10 = 290 s.
  Advance(1);
  ASSERT_TRUE(Download("s3"));
  EXPECT_EQ(TokenRequests(), 2u);
  EXPECT_EQ(server_.last().header("X-Tavernix-Extended-Permission"), "pt-2");

  // Another member replaces the cached token; coming back needs a new one.
  ASSERT_TRUE(Download("s1", "uid:other"));
  ASSERT_TRUE(Download("s2"));
  // One request for s1 and s2, one after the expiry, one for the other member and one on coming
  // back: the service holds a single token, not one per member.
  EXPECT_EQ(TokenRequests(), 4u);
  ASSERT_TRUE(permissions_->cached());
  EXPECT_EQ(permissions_->cached()->user_id, "uid:member");
}

TEST_F(AttachmentsTest, ShortLivedTokenIsRenewedEveryTime) {
  // 10 - 10 leaves a validity of 0 s: the token holds only at the very instant it was issued.
  lifetime_ = 10;
  AddShare("s1", "a.txt", "x");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Download("s1"));
    // Without this step the fake clock would stand still and the first token would serve all three
    // downloads.
    AdvanceMillis(1);
  }
  EXPECT_EQ(TokenRequests(), 3u);
}

TEST_F(AttachmentsTest, FailuresBeforeTheContent) {
  AddShare("s1", "a.txt", "x");
  Edit("bad-name", [&](StoredShare& s) { s = shares_["s1"]; s.headers[3].second = "not base64!"; });
  // 48 bytes are just the IV and the MAC, with no block of ciphertext between them.
  Edit("short", [&](StoredShare& s) { s = shares_["s1"]; s.content.resize(48); });
  // The sealed "x" has 64 bytes; a 65th leaves 17 bytes of ciphertext, which is not a whole number
  // of blocks.
  Edit("odd", [&](StoredShare& s) { s = shares_["s1"]; s.content.resize(65); });
  Edit("other-key", [&](StoredShare& s) {
    s = shares_["s1"];
    SealingKeys stranger;
    // Sealed for a different key pair, so the member's private key cannot open it.
    s.headers[1].second = stranger.Seal("k");
  });

  struct Case {
    std::string share;
    std::string want_prefix;
  } cases[] = {
      {"missing", "cannot download share: cannot get share: api returned wrong status code: 404"},
      {"bad-name", "cannot decrypt file: illegal base64 data at input byte "},
      {"short", "cannot decrypt file: invalid message"},
      {"odd", "cannot decrypt file: invalid key size"},
      {"other-key", "cannot decrypt file: "},
  };
  for (const Case& c : cases) {
    Result<std::string> name = Download(c.share);
    ASSERT_FALSE(name) << c.share;
    EXPECT_TRUE(name.error().text().starts_with(c.want_prefix)) << c.share << ": " << name.error().text();
  }
  // The secrets and the decryptor are set up before the file is created, so none of these failures
  // leaves one behind.
  EXPECT_FALSE(fs::exists(Folder() / "a.txt"));
}

TEST_F(AttachmentsTest, PermissionFailures) {
  AddShare("s1", "a.txt", "x");
  token_status_ = 403;
  Result<std::string> refused = Download("s1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "cannot download share: cannot get new permission token: cannot get permission token: api returned "
            "wrong status code: 403");
  // The cache is filled only after an answer of 200, so a refusal leaves it empty.
  EXPECT_FALSE(permissions_->cached());

  // The session's headers are fetched first, so this error comes up before the 403 still set above
  // could.
  auth_.SetError(ErrNotFound());
  Result<std::string> no_session = Download("s1");
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error().text(), "cannot download share: cannot get auth: not found");
  EXPECT_TRUE(no_session.error().RootIs(ErrNotFound()));
}

TEST_F(AttachmentsTest, DamagedContentFailsAfterTheFileWasWritten) {
  // The small size is written directly from the decryptor's callback, the large one through the
  // writing thread; both must end alike.
  for (size_t size : {size_t{5000}, size_t{3} << 20}) {
    std::string id = "s" + std::to_string(size);
    AddShare(id, id + ".txt", std::string(size, 'a'));
    // Byte 100 lies in the ciphertext, behind the 16-byte IV. The length and block count stay
    // right, so only the MAC, checked at the end, reveals the change.
    Edit(id, [](StoredShare& s) { s.content[100] ^= 1; });
    Result<std::string> name = Download(id);
    ASSERT_FALSE(name) << size;
    EXPECT_EQ(name.error().text(), "tag invalid") << size;
  }
  // The rollback of the export removes what was written.
  ASSERT_TRUE(exporter_->Wipe());
  EXPECT_FALSE(fs::exists(exporter_->GetPath()));
}

TEST_F(AttachmentsTest, WriteFailureOfALargeFileIsTheOutcome) {
  AddShare("big", "big.bin", std::string(size_t{3} << 20, 'b'));
  // Files may grow to 1 MiB only; the write beyond fails (EFBIG) on the writing thread.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard one
  // again.
  small.rlim_cur = 1 << 20;
  // The default action of SIGXFSZ ends the process; ignored, it lets the write return EFBIG
  // instead.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Result<std::string> name = Download("big");
  // Restored ahead of the assertions, because a failed ASSERT returns at once and would leave the
  // limit in force for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(name);
  // Complete looks at the write error before it asks the decryptor, so the cut-short stream is not
  // reported in its place.
  EXPECT_THAT(name.error().text(), ::testing::StartsWith("cannot write file: write "));
  EXPECT_THAT(name.error().text(), ::testing::EndsWith("big.bin: File too large"));
}

TEST_F(AttachmentsTest, UnusableNameFolderFallsBackToTheConversationId) {
  AddShare("s1", "a.txt", "x");
  Export record;
  record.share_id = "s1";
  // 300 characters exceed the 255-byte limit usual for a file name, so the folder cannot be
  // created and the id, without its "gid:", is tried next.
  const std::string long_name(300, 'n');
  const std::string long_id = "gid:" + std::string(300, 'i');
  ShareJob job{"Group", long_name, "gid:team", "tid:1", "uid:member", &record, &keys_.member_private, nullptr};
  Result<std::string> name = provider_->DownloadShare(job, *exporter_);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(ReadFile(exporter_->GetPath() / "Group" / "team" / "a.txt"), "x");

  // Now the fallback is too long as well, and the error of this second attempt is the one
  // returned.
  job.id = long_id;
  Result<std::string> failed = provider_->DownloadShare(job, *exporter_);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().text().starts_with("Could not create file for export: mkdir ")) << failed.error().text();
}

TEST_F(AttachmentsTest, MissingMalformedOrUnboundedContentLength) {
  AddShare("s1", "a.txt", std::string(100, 'x'));
  backend::testing::LoopbackServer odd;
  odd.server().set_keep_alive_max_count(1);
  std::string content = shares_["s1"].content;
  auto headers = shares_["s1"].headers;
  odd.server().Get("/sharing2/getShare", [&](const httplib::Request& req, httplib::Response& res) {
    for (const auto& [name, value] : headers) res.set_header(name, value);
    const std::string id = req.get_param_value("shareID");
    if (id.starts_with("chunked")) {
      // With a length that the chunks then run past, without end.
      if (id == "chunked-longer") res.set_header("Content-Length", std::to_string(content.size()));
      res.set_chunked_content_provider("application/octet-stream", [content, id](size_t, httplib::DataSink& sink) {
        sink.write(content.data(), content.size());
        // Without done() httplib keeps calling the provider, so "chunked-longer" goes on until the
        // client, having counted more bytes than declared, drops the connection.
        if (id == "chunked") sink.done();
        return true;
      });
    } else if (id == "malformed") {
      res.set_header("Content-Length", "12x");
      res.body = content;
    } else {
      res.body = content;
    }
  });
  struct Case {
    const char* share_id;
    int64_t upload_limit;  // the backend's, 0: not known
    std::string error;     // empty: downloaded
  } cases[] = {
      {"chunked", 0, "cannot download share: no content length header set"},
      {"malformed", 0, "cannot download share: cannot parse content length header: parsing \"12x\": invalid syntax"},
      {"chunked-longer", 0, fmt::format("cannot download share: body longer than its content length {}", content.size())},
      // 100 bytes seal to 160 (IV, padding to 112, MAC): the bound is the limit plus 64.
      {"plain", 95, "cannot download share: content length 160 above the bound of 159 bytes"},
      {"plain", 96, ""},
      {"plain", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.share_id + std::string(" with the limit ") + std::to_string(c.upload_limit));
    // Shares come from the odd server, tokens still from the fixture's. The limit is asked for at
    // each download.
    AttachmentProvider provider(env_, permissions_, odd.url(), {.upload_limit = [&c] { return c.upload_limit; }});
    Export record;
    record.share_id = c.share_id;
    ShareJob job{"Group", "Team", "gid:team", "tid:1", "uid:member", &record, &keys_.member_private, nullptr};
    Result<std::string> got = provider.DownloadShare(job, *exporter_);
    if (c.error.empty()) {
      // The bound is inclusive: a limit of 96 gives 160, exactly the sealed size, and passes. A
      // limit of 0 falls back to kDefaultUploadLimit.
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST_F(AttachmentsTest, WholeExchangeIsLimited) {
  AddShare("s1", "a.txt", std::string(4000, 'a'));
  backend::testing::LoopbackServer slow;
  slow.server().set_keep_alive_max_count(1);
  std::string content = shares_["s1"].content;
  auto headers = shares_["s1"].headers;
  std::atomic<bool> released = false;
  slow.server().Get("/sharing2/getShare", [&](const httplib::Request&, httplib::Response& res) {
    for (const auto& [name, value] : headers) res.set_header(name, value);
    // Promises the whole content but sends 100 bytes and then stalls, so the head is accepted and
    // the time runs out in the middle of the body.
    res.set_content_provider(content.size(), "application/octet-stream",
                             [&](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) {
                                 sink.write(content.data(), 100);
                                 return true;
                               }
                               // Waits at most 300 times 10 ms, 3 s in all and far beyond the 200
                               // ms limit, and ends early once the test has its result.
                               for (int i = 0; i < 300 && !released; ++i) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(10));
                               }
                               return false;
                             });
  });
  AttachmentProvider provider(env_, permissions_, slow.url(), {.limit = std::chrono::milliseconds(200)});
  Export record;
  record.share_id = "s1";
  ShareJob job{"Group", "Team", "gid:team", "tid:1", "uid:member", &record, &keys_.member_private, nullptr};
  Result<std::string> name = provider.DownloadShare(job, *exporter_);
  // Set before the assertions, so the handler stops waiting even when one of them leaves the test.
  released = true;
  ASSERT_FALSE(name);
  // Decryption had begun, so the timeout reaches the decryptor as a read error and comes back in
  // its words, without the "cannot download share" prefix of a failed call.
  EXPECT_EQ(name.error().text(), "cannot tag from stream: timeout: the download did not complete within 200 ms");
}

TEST_F(AttachmentsTest, RedirectsKeepCredentialsOnTheirOrigin) {
  AddShare("s1", "a.txt", "same origin");
  backend::testing::LoopbackServer elsewhere;
  elsewhere.server().set_keep_alive_max_count(1);
  std::string content = shares_["s1"].content;
  auto headers = shares_["s1"].headers;
  elsewhere.server().Get("/files/s1", [&](const httplib::Request&, httplib::Response& res) {
    for (const auto& [name, value] : headers) res.set_header(name, value);
    res.set_content(content, "application/octet-stream");
  });
  server_.server().Get("/moved/(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    res.status = 302;
    // An absolute URL on the other server. Both listen on the loopback host, so the port alone
    // makes the origins differ.
    res.set_header("Location", elsewhere.url() + "/files/" + req.matches[1].str());
  });
  server_.server().Get("/hop/sharing2/getShare", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    // A path alone, resolved against the scheme and host of the current URL: the first hop stays
    // on the API's origin and loses the "/hop" prefix.
    res.set_header("Location", "/moved/s1");
  });

  AttachmentProvider provider(env_, permissions_, server_.url() + "/hop");
  Export record;
  record.share_id = "s1";
  ShareJob job{"Group", "Team", "gid:team", "tid:1", "uid:member", &record, &keys_.member_private, nullptr};
  Result<std::string> name = provider.DownloadShare(job, *exporter_);
  ASSERT_TRUE(name) << name.error().text();
  EXPECT_EQ(ReadFile(Folder() / "a.txt"), "same origin");
  EXPECT_EQ(server_.last().header("Authorization"), "Bearer tok");  // /moved on the API's origin
  backend::testing::SeenRequest far = elsewhere.last();
  // The headers are rebuilt for each hop, so those sent to /moved do not carry over to the foreign
  // origin.
  EXPECT_FALSE(far.has("Authorization"));
  EXPECT_FALSE(far.has("X-Tavernix-Extended-Permission"));
}

TEST(PermissionTokenTest, Validity) {
  PermissionToken t{"tok", "uid:1", 60, Time::FromUnix(1000)};
  EXPECT_TRUE(t.IsValid("uid:1", Time::FromUnix(1000)));
  // The last valid moment is included: 1000 + (60 - 10) = 1050. One nanosecond later the token is
  // refused.
  EXPECT_TRUE(t.IsValid("uid:1", Time::FromUnix(1050)));
  EXPECT_FALSE(t.IsValid("uid:1", Time::FromUnix(1050).Add(std::chrono::nanoseconds(1))));
  EXPECT_FALSE(t.IsValid("uid:2", Time::FromUnix(1000)));
  PermissionToken brief{"tok", "uid:1", 10, Time::FromUnix(1000)};
  EXPECT_TRUE(brief.IsValid("uid:1", Time::FromUnix(1000)));
  EXPECT_FALSE(brief.IsValid("uid:1", Time::FromUnix(1000).Add(std::chrono::nanoseconds(1))));
  HeaderMap headers{{"Authorization", "Bearer x"}};
  // The token is added to the map passed in, and the same map is returned.
  EXPECT_EQ(t.GetHeader(headers).at("X-Tavernix-Extended-Permission"), "tok");
}

}  // namespace
}  // namespace quork::archive
