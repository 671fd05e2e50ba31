// The shared API client: the two streamed calls against a real HTTP server on loopback, and the stream
// readers.
#include "backend/api_client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "backend/json_stream.h"
#include "frame/json_parse.h"
#include "backend/loopback_server_for_test.h"
#include "support/process.h"

namespace quork::backend {
namespace {

using testing::LoopbackServer;

// Cuts one stream into three pieces at many places and expects the same nine values each time. The
// text is picked for hard boundaries: brackets and escaped quotes inside strings, a word that runs
// straight into an object (true{), two objects with nothing between them, and a string ending in
// an escaped backslash, where the quote after it does close the string.
TEST(JsonValueSplitterTest, EverySplitOfTheStreamGivesTheSameValues) {
  const std::string stream = R"({"a":"}{\"]"} [1,[2]]  "x\"y" 12 true{"b":{"c":[]}})"
                             R"({"d":"e\\","f":"\\\""})"
                             "\n-3.5e2 null";
  const std::vector<std::string> want = {R"({"a":"}{\"]"})",  "[1,[2]]", R"("x\"y")", "12", "true",
                                         R"({"b":{"c":[]}})", R"({"d":"e\\","f":"\\\""})", "-3.5e2",  "null"};
  // cut1 visits each byte boundary, both ends included, so empty pieces are fed too and must
  // change nothing. With cut2 equal to cut1 the middle piece is empty, which makes a plain two-way
  // split; the step of 7 only thins out the second cut.
  for (size_t cut1 = 0; cut1 <= stream.size(); ++cut1) {
    for (size_t cut2 = cut1; cut2 <= stream.size(); cut2 += 7) {
      std::vector<std::string> got;
      JsonValueSplitter splitter([&](std::string_view v) -> Status {
        // Copies the text out of the view, so the comparison below does not depend on how long the
        // splitter keeps those bytes.
        got.emplace_back(v);
        return {};
      });
      // Each piece is a temporary string that dies at the end of its statement, so a value that
      // spans two pieces has to be kept by the splitter itself.
      ASSERT_TRUE(splitter.Feed(stream.substr(0, cut1)));
      ASSERT_TRUE(splitter.Feed(stream.substr(cut1, cut2 - cut1)));
      ASSERT_TRUE(splitter.Feed(stream.substr(cut2)));
      // The last value, null, has no byte after it to mark its end, so the values are compared
      // only after Finish has told the splitter that the stream is over.
      ASSERT_TRUE(splitter.Finish());
      ASSERT_EQ(got, want) << cut1 << "/" << cut2;
    }
  }
}

// Covers two ways a stream ends badly. A value left open is no error while more bytes may come, so
// Feed succeeds and Finish reports it; an error from the handler comes back out of Feed itself.
TEST(JsonValueSplitterTest, UnfinishedValueAndHandlerErrorsStopTheStream) {
  for (const char* text : {R"({"a":1)", R"("open)", "[[]"}) {
    JsonValueSplitter splitter([](std::string_view) -> Status { return {}; });
    ASSERT_TRUE(splitter.Feed(text));
    Status end = splitter.Finish();
    ASSERT_FALSE(end) << text;
    EXPECT_EQ(end.error().text(), "unexpected EOF");
  }
  // Three complete values arrive in one Feed, but the handler refuses the first. seen staying at 1
  // shows that the rest of the piece is not handed on after a refusal.
  int seen = 0;
  JsonValueSplitter splitter([&](std::string_view) -> Status {
    ++seen;
    return std::unexpected(Error("stop"));
  });
  Status s = splitter.Feed("{} {} {}");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "stop");
  EXPECT_EQ(seen, 1);
}

TEST(JsonValueSplitterTest, ValueLongerThanTheBoundStopsTheStream) {
  // Each kind of value at the bound passes and one byte longer fails, however the bytes are split;
  // a string that never closes fails as soon as it passes the bound.
  constexpr size_t kBound = 16;
  // Each pair is 16 and 17 bytes long, quotes and brackets included: {"a":" is 6 bytes, eight
  // digits make 14 and "} makes 16. The size assertions in the loop catch a miscounted row before
  // it can mislead the test.
  const std::pair<std::string, std::string> values[] = {
      {R"({"a":"01234567"})", R"({"a":"012345678"})"},
      {R"([1,2,3,4,5,6,78])", R"([1,2,3,4,5,6,789])"},
      {R"("0123456789abcd")", R"("0123456789abcde")"},
      {"1234567890123456", "12345678901234567"},
  };
  for (const auto& [fits, longer] : values) {
    ASSERT_EQ(fits.size(), kBound) << fits;
    ASSERT_EQ(longer.size(), kBound + 1) << longer;
    for (const bool within : {true, false}) {
      const std::string& text = within ? fits : longer;
      // The space ends the bare number, which has no closing character of its own. It must not
      // count towards the bound: the 16-digit number followed by it still has to pass.
      const std::string stream = text + " ";
      for (size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(text + " cut at " + std::to_string(cut));
        std::vector<std::string> got;
        JsonValueSplitter splitter(
            [&](std::string_view v) -> Status {
              got.emplace_back(v);
              return {};
            },
            kBound);
        Status fed = splitter.Feed(stream.substr(0, cut));
        // Where a long value fails depends on the cut: with a cut at 5 the first piece is accepted
        // and a later call fails. Each step therefore runs only if the one before succeeded, which
        // keeps the first error for the check.
        if (fed) fed = splitter.Feed(stream.substr(cut));
        if (fed) fed = splitter.Finish();
        if (within) {
          ASSERT_TRUE(fed) << fed.error().text();
          EXPECT_EQ(got, std::vector<std::string>{text});
        } else {
          ASSERT_FALSE(fed);
          EXPECT_EQ(fed.error().text(), "stream element larger than 16 bytes");
          // A value over the bound must not reach the handler, not even cut short.
          EXPECT_TRUE(got.empty());
        }
      }
    }
  }
  // The opening {"body":" takes 9 bytes, so the first AAAA makes 13 and the second 17, which
  // passes 16. Finish is not called, so the error must come from Feed. The limit of 100 rounds
  // ends the loop, and fails the assertion, if the bound does not hold.
  JsonValueSplitter endless([](std::string_view) -> Status { return {}; }, kBound);
  Status fed = endless.Feed(R"({"body":")");
  for (int i = 0; fed && i < 100; ++i) fed = endless.Feed("AAAA");
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().text(), "stream element larger than 16 bytes");
}

// The depth limit is checked while bytes arrive, not when the element closes: the second element
// never closes and Finish is never called, yet the call must fail. An element exactly
// kMaxJsonDepth levels deep is still delivered first.
TEST(JsonValueSplitterTest, AnElementNestedPastTheBoundStopsTheStream) {
  const std::string at_bound = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  // One-byte pieces make the depth count carry over from one Feed to the next. With 4096 bytes the
  // first piece holds the whole valid element and the start of the deep one, so the first must be
  // delivered even though the same Feed then fails.
  for (size_t piece : {size_t{1}, size_t{4096}}) {
    SCOPED_TRACE(piece);
    std::vector<size_t> got;
    JsonValueSplitter splitter([&](std::string_view v) -> Status {
      got.push_back(v.size());
      return {};
    });
    // One element at the bound, then one that opens 100,000 levels and never closes them.
    const std::string stream = at_bound + " {\"a\":" + std::string(100000, '[');
    Status fed;
    // A default Status counts as success, so the loop starts and then stops at the first Feed that
    // fails, leaving that error in fed.
    for (size_t i = 0; i < stream.size() && fed; i += piece) fed = splitter.Feed(stream.substr(i, piece));
    ASSERT_FALSE(fed);
    EXPECT_EQ(fed.error().text(), "invalid JSON: nesting deeper than 128 levels");
    EXPECT_EQ(got, std::vector<size_t>{at_bound.size()});
  }
}

// Runs DecodeAuditElement over whole elements, then checks one full event field by field. In an
// audit element the "error" member does not decide the outcome: the first row decodes in spite of
// one, and {"error":"boom"} fails for its missing created number, not with the text boom.
TEST(AuditElementTest, DecodesAndRejects) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: decodes
  };
  // version and created must be JSON strings holding decimal int64 text. "-9" is accepted, "1.5"
  // is not, and 9223372036854775808 is one more than the largest int64_t, so its digits are fine
  // and only the range check fails. A payload entry needs both key and value as text, and the
  // error quotes the entry that lacks them.
  const Case cases[] = {
      {R"({"result":{"subject":"s","version":"3","kind":"k","created":"-9","payload":[]},"error":{"x":1}})",
       nullptr},
      {R"({"result":{"version":1,"created":"1"}})",
       "json: cannot unmarshal number into field Event.version of type string"},
      {R"({"error":"boom"})", R"(failed parsing created: strconv.ParseInt: parsing "": invalid syntax)"},
      {R"({"result":{"version":"1","created":"1.5"}})",
       R"(failed parsing created: strconv.ParseInt: parsing "1.5": invalid syntax)"},
      {R"({"result":{"version":"9223372036854775808","created":"1"}})",
       R"(failed parsing created: strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {R"({"result":{"version":"1","created":"1","payload":[{"key":"USER_EMAIL"}]}})",
       R"(audit payload entry without text key and value: {"key":"USER_EMAIL"})"},
      {R"({"result":{"version":"1","created":"1","payload":[{"key":1,"value":"v"}]}})",
       R"(audit payload entry without text key and value: {"key":1,"value":"v"})"},
      {R"([])", "json: cannot unmarshal array into value of type audit stream element"},
  };
  for (const Case& c : cases) {
    Result<AuditEvent> e = DecodeAuditElement(Json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(e) << c.json;
      EXPECT_EQ(e.error().text(), c.error);
    } else {
      ASSERT_TRUE(e) << c.json << ": " << e.error().text();
    }
  }

  // Holds parts the decoder has to reduce: an origin with content, and a payload key that is not
  // in the detail table.
  Result<AuditEvent> full = DecodeAuditElement(Json::parse(
      R"({"result":{"subject":"tid:1","version":"2","kind":"event.teams.TeamCreated","created":"1530403200000",)"
      R"("author":{"user":{"identity":"uid:1","first_name":"Ann"},"origin":{"ip":"10.0.0.1"}},)"
      R"("payload":[{"key":"USER_EMAIL","value":"a@b.c"},{"key":"SHOE_SIZE","value":"44"}]}})"));
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->version, 2);
  EXPECT_EQ(full->created, 1530403200000);
  ASSERT_TRUE(full->author.user.has_value());
  EXPECT_EQ(full->author.user->first_name, "Ann");
  EXPECT_FALSE(full->author.agent.has_value());
  // Encoding the author again shows what was kept. Empty names and the absent agent and team are
  // left out, while origin was present and so appears as {}, its ip gone.
  EXPECT_EQ(Encode(full->author), R"({"user":{"identity":"uid:1","first_name":"Ann"},"origin":{}})");
  ASSERT_EQ(full->payload.size(), 2u);
  EXPECT_EQ(full->payload[0], (AuditPayloadEntry{AuditDetail::kUserEmail, "a@b.c"}));
  // An unknown key does not drop the entry or fail the event; the entry stays in its place with
  // kUnknown, which is why the size above is 2.
  EXPECT_EQ(full->payload[1].detail, AuditDetail::kUnknown);
  EXPECT_EQ(AuditDetailName(full->payload[0].detail), "USER_EMAIL");
  // AuditDetail has int as its fixed underlying type, so 42 is a valid value of it without an
  // enumerator, and the name lookup must cope with it.
  EXPECT_EQ(AuditDetailName(static_cast<AuditDetail>(42)), "UNKNOWN");
}

// Unlike an audit element, an archive element with a non-empty "error" fails with that error even
// if its result is good. Text is passed on as it is and an object as its JSON; null and "" count
// as no error.
TEST(ArchiveElementTest, DecodesAndRejects) {
  struct Case {
    const char* json;
    const char* error;  // nullptr: decodes
    int64_t timestamp;
  };
  // A timestamp given as a number is first turned into text and then parsed: 5 gives "5" and
  // works, but 1234567 gives "1.234567e+06", which is not an integer. A missing timestamp becomes
  // "<nil>" and fails the same way. The key is found in another letter case too, as the "Result"
  // row shows.
  const Case cases[] = {
      {R"({"result":{"timestamp":"1530403200000000000"},"error":null})", nullptr, 1530403200000000000},
      {R"({"result":{"timestamp":"7"},"error":""})", nullptr, 7},
      {R"({"Result":{"timestamp":"8"}})", nullptr, 8},
      {R"({"result":{"timestamp":5}})", nullptr, 5},
      {R"({"result":{"timestamp":"1"},"error":"archive unavailable"})", "archive unavailable", 0},
      {R"({"result":{"timestamp":"1"},"error":"storage timeout"})", "storage timeout", 0},
      {R"({"result":{"timestamp":"1"},"error":{"code":3}})", R"({"code":3})", 0},
      {R"({"result":{"timestamp":1530403200000000000}})",
       R"(strconv.ParseInt: parsing "1.5304032e+18": invalid syntax)", 0},
      {R"({"result":{"timestamp":1234567}})", R"(strconv.ParseInt: parsing "1.234567e+06": invalid syntax)", 0},
      {R"({"result":{}})", R"(strconv.ParseInt: parsing "<nil>": invalid syntax)", 0},
      {R"({"result":"text"})", "json: cannot unmarshal string into field ArchiveStream.result of type map", 0},
  };
  for (const Case& c : cases) {
    Result<Message> m = DecodeArchiveElement(Json::parse(c.json));
    if (c.error) {
      ASSERT_FALSE(m) << c.json;
      EXPECT_EQ(m.error().text(), c.error);
      // The backend's words are classified where they enter: a time-out it names answers 504.
      EXPECT_EQ(m.error().Is(ErrorKind::kNoConnection), std::string_view(c.error).find("timeout") != std::string_view::npos);
    } else {
      ASSERT_TRUE(m) << c.json << ": " << m.error().text();
      EXPECT_EQ(m->timestamp, c.timestamp);
    }
  }
  // body and controls must come through as the Base64 text itself, not decoded. The unknown member
  // "extra" is ignored although its value is not a string.
  Result<Message> m = DecodeArchiveElement(
      Json::parse(R"({"result":{"id":"m1","timestamp":"2","sender":"uid:1","recipient":"uid:2","body":"Ym9keQ==",)"
                  R"("controls":"PHg+","conversation":"gid:1","extra":true}})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->id, "m1");
  EXPECT_EQ(m->sender, "uid:1");
  EXPECT_EQ(m->recipient, "uid:2");
  EXPECT_EQ(std::string(m->body.begin(), m->body.end()), "Ym9keQ==");
  EXPECT_EQ(std::string(m->controls.begin(), m->controls.end()), "PHg+");
  EXPECT_EQ(m->conversation, "gid:1");
}

// Holds the fast reader to the general one. nullopt means only that the element is left to
// DecodeArchiveElement, not that it is bad: some of the refused rows decode there and others fail
// there with the proper error.
TEST(DecodePlainArchiveElementTest, GivesWhatTheGeneralDecoderGivesOrLeavesTheElementToIt) {
  struct Case {
    std::string_view json;
    bool plain;  // read without a JSON tree
  };
  const Case cases[] = {
      {R"({"result":{"id":"m1","timestamp":"2","sender":"uid:1","recipient":"uid:2","body":"Ym9keQ==",)"
       R"("controls":"PHg+","conversation":"gid:1"}})", true},
      {" {\"result\" :\n{ \"timestamp\":\"-7\" , \"extra\":\"x\",\"body\":\"\"}\r\n} ", true},  // spaces, extra member
      {R"({"result":{"timestamp":"1"}})", true},                                      // absent members: "<nil>"
      {R"({"result":{}})", false},                                                    // no timestamp: an error
      {R"({"result":{"timestamp":"x"}})", false},                                     // bad timestamp: an error
      {R"({"result":{"timestamp":"1","body":"a\/b"}})", false},                       // an escape
      {"{\"result\":{\"timestamp\":\"1\",\"body\":\"\xc3\xa9\"}}", false},             // not ASCII
      {R"({"result":{"timestamp":2}})", false},                                       // a number
      {R"({"result":{"timestamp":"1","id":"a","id":"b"}})", false},                   // a repeated member
      {R"({"result":{"timestamp":"1"},"error":""})", false},                          // an error member
      {R"({"Result":{"timestamp":"1"}})", false},                                     // another letter case
      {R"({"result":{"timestamp":"1","extra":{"a":"b"}}})", false},                   // a nested value
  };
  for (const Case& c : cases) {
    // A row that is wrongly accepted fails here just as one wrongly refused does, so widening what
    // the fast reader takes means changing the table as well.
    std::optional<Message> plain = DecodePlainArchiveElement(c.json);
    ASSERT_EQ(plain.has_value(), c.plain) << c.json;
    if (!plain) continue;
    Result<Message> general = DecodeArchiveElement(Json::parse(c.json));
    ASSERT_TRUE(general) << c.json;
    // Compares whole messages through the defaulted operator==, with the general decoder as the
    // reference. A field later added to Message is therefore covered without changing this test.
    EXPECT_EQ(*plain, *general) << c.json;
  }
}

// GoogleTest builds a new fixture object for each test, so each one has its own server, and
// handlers or recorded requests do not carry over. Config() leaves host empty, which sends both
// operations to default_host, the test's server.
class StreamedCallTest : public ::testing::Test {
 protected:
  // The backend defaults point at the test's server.
  ApiConfig Config() const { return ApiConfig{.default_host = server_.url()}; }
  LoopbackServer server_;
};

// Checks both directions of one audit call: two events read from a chunked answer, then the exact
// body and headers the server received.
TEST_F(StreamedCallTest, AuditTeamReadsConsecutiveEventsAndSendsOnlyTheBearerHeader) {
  server_.server().Post("/teamadmin/auditTeam", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t, httplib::DataSink& sink) {
      const std::string a = R"({"result":{"subject":"s1","version":"1","kind":"k","created":"10"}})";
      const std::string b =
          "\n"
          R"({"result":{"subject":"s2","version":"2","kind":"k","created":"20"},"error":null})";
      // The first 20 bytes end right after the key "subject", so the first event is divided
      // between two writes in the middle of an object. The second event then starts with a
      // newline, which has to be skipped as space between values.
      sink.write(a.data(), 20);
      sink.write(a.data() + 20, a.size() - 20);
      sink.write(b.data(), b.size());
      sink.done();
      return true;
    });
  });
  APIClient client(Config(), Transport::Direct());
  TeamQuery query;
  query.team = "tid:1";
  query.not_before = 5;
  query.filter = AuditFilter{{"event.teams.TeamCreated"}};
  ApiResult<std::vector<AuditEvent>> r = client.AuditTeam(nullptr, query, "tok");
  ASSERT_TRUE(r.ok()) << r.error->text();
  ASSERT_EQ(r.result.size(), 2u);
  EXPECT_EQ(r.result[0].subject, "s1");
  EXPECT_EQ(r.result[1].created, 20);
  EXPECT_EQ(r.response.status_code, 200);

  const testing::SeenRequest seen = server_.last();
  // not_after and limit were left at 0 and so are missing from the body; the other keys come in
  // the order of TeamQuery::Fields(), not the order in which the test set them.
  EXPECT_EQ(seen.body, R"({"not_before":5,"team":"tid:1","filter":{"kinds":["event.teams.TeamCreated"]}})");
  EXPECT_EQ(seen.header("Authorization"), "Bearer tok");
  // Content-Type is among the headers that must be absent, although the request carries a JSON
  // body.
  for (const char* absent : {"Content-Type", "Accept", "User-Agent", "Cookie"})
    EXPECT_FALSE(seen.has(absent)) << absent;
}

// Covers a refusal by status, an element that does not decode, an answer over the size bound, and
// a server that cannot be reached. The handler picks its answer by looking for the word refused in
// the request body, so the team name steers it.
TEST_F(StreamedCallTest, AuditTeamFailures) {
  server_.server().Post("/teamadmin/auditTeam", [](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("refused") != std::string::npos) {
      res.status = 403;
      res.set_content("nope", "text/plain");
    } else {
      // The first event is valid and the second has a number as its version, so the failure comes
      // after one event has already been read.
      res.set_content(R"({"result":{"version":"1","created":"1"}} {"result":{"version":1}})", "application/json");
    }
  });
  APIClient client(Config(), Transport::Direct());

  ApiResult<std::vector<AuditEvent>> refused = client.AuditTeam(nullptr, TeamQuery{.team = "refused"}, "t");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error->text(), "Unexpected response 403");
  EXPECT_EQ(refused.response.status_code, 403);

  ApiResult<std::vector<AuditEvent>> damaged = client.AuditTeam(nullptr, TeamQuery{.team = "x"}, "t");
  ASSERT_FALSE(damaged.ok());
  EXPECT_EQ(damaged.error->text(), "json: cannot unmarshal number into field Event.version of type string");
  // The event that did decode is dropped: a failed call gives no partial log.
  EXPECT_TRUE(damaged.result.empty());

  // The first element's 40 bytes fit a bound of 40; the second passes it.
  ApiConfig small_config = Config();
  // The second element adds 24 bytes to the 40 already read and would not decode either. The error
  // expected is the one about size, so the bound has to be checked before the element is decoded.
  small_config.max_audit_bytes = 40;
  APIClient small(small_config, Transport::Direct());
  ApiResult<std::vector<AuditEvent>> big = small.AuditTeam(nullptr, TeamQuery{.team = "x"}, "t");
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error->text(), "audit log larger than 40 bytes");

  // No scheme, nobody there.
  APIClient nobody(ApiConfig{.default_host = "127.0.0.1:" + std::to_string(quork::testing::FreeLoopbackPort())},
                   Transport::Direct());
  ApiResult<std::vector<AuditEvent>> down = nobody.AuditTeam(nullptr, TeamQuery{}, "t");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.error->text().starts_with("Post \"http://127.0.0.1:")) << down.error->text();
  // No answer came, yet the response is marked as received with status 500, so a caller that looks
  // only at the response still sees a failure.
  EXPECT_TRUE(down.response.received);
  EXPECT_EQ(down.response.status_code, 500);
}

TEST_F(StreamedCallTest, StreamIsDecodedAsItArrives) {
  // The server sends one bad element and then holds the body open: only a reader that decodes as the
  // bytes arrive can fail before the server lets go. The server's thread may still be waking when the
  // test ends, so what it shares with the test lives as long as either.
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool client_done = false;
    bool server_gave_up = false;
  };
  // Both lambdas hold their own shared_ptr, so the state outlives whichever side finishes first.
  auto shared = std::make_shared<Shared>();
  server_.server().Post("/teams/archive/messages/list", [shared](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [shared](size_t, httplib::DataSink& sink) {
      const std::string first = R"({"result":{"timestamp":"1"}} {"result":{"timestamp":"x"}} )";
      sink.write(first.data(), first.size());
      std::unique_lock lock(shared->mu);
      // wait_for lets go of the mutex while it waits, so the test can take it. The predicate also
      // covers a client that finishes before the wait begins, when the notification would be
      // missed. It returns false only if 5 seconds pass without client_done, and that is recorded
      // as giving up.
      shared->server_gave_up = !shared->cv.wait_for(lock, std::chrono::seconds(5), [&] { return shared->client_done; });
      sink.done();
      return true;
    });
  });
  APIClient client(ApiConfig{.host = server_.url()}, Transport::Direct());
  Result<std::vector<Message>> r = client.ListTeamArchiveMessages(nullptr, ArchiveQuery{}, "t");
  {
    std::lock_guard lock(shared->mu);
    // The flag is read before client_done is set. A client that waited for the end of the body
    // could return only after the server's 5 seconds, and would find it true.
    EXPECT_FALSE(shared->server_gave_up) << "the call waited for the end of the body";
    shared->client_done = true;
  }
  // Wakes the handler at once instead of leaving it to its time limit. This comes before the
  // assertions on r, since a failing ASSERT returns from the test and would skip it.
  shared->cv.notify_all();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(strconv.ParseInt: parsing "x": invalid syntax)");
}

// Takes the list call and its streamed form through a normal list, an empty one, both size bounds,
// a refusal by the caller and a 404. The handler chooses its answer by the conversation id in the
// request body.
TEST_F(StreamedCallTest, ListTeamArchiveMessages) {
  server_.server().Post("/teams/archive/messages/list", [](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("gid:none") != std::string::npos) return;  // 200 with an empty body
    if (req.body.find("gid:gone") != std::string::npos) {
      res.status = 404;
      return;
    }
    // The two elements touch, with no space or newline between them.
    res.set_content(R"({"result":{"id":"m1","timestamp":"1"},"error":null}{"result":{"id":"m2","timestamp":"2"}})",
                    "application/json");
  });
  // The client's own host wins over the default one.
  APIClient client(ApiConfig{.host = server_.url(), .default_host = "http://127.0.0.1:1"}, Transport::Direct());
  ArchiveQuery query{.end = "20", .start = "10", .with = "uid:1", .conversation = "gid:1", .team_id = "tid:1"};
  Result<std::vector<Message>> r = client.ListTeamArchiveMessages(nullptr, query, "tok");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1].id, "m2");
  EXPECT_EQ(server_.last().body,
            R"({"end":"20","start":"10","with":"uid:1","conversation":"gid:1","team_id":"tid:1"})");
  EXPECT_EQ(server_.last().header("Authorization"), "Bearer tok");

  query.conversation = "gid:none";
  Result<std::vector<Message>> none = client.ListTeamArchiveMessages(nullptr, query, "tok");
  // An empty body is a list without messages, not an unfinished stream.
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  // Messages past the client's bound fail the call.
  query.conversation = "gid:1";
  // Repeats the client's own sum: sizeof(Message) for each message plus the lengths of its six
  // text fields. A bound of exactly held must pass and held - 1 must fail, so a change in how the
  // client counts has to be made here too.
  size_t held = 0;
  for (const Message& m : *r) {
    held += sizeof(Message) + m.id.size() + m.sender.size() + m.recipient.size() + m.conversation.size() +
            m.body.size() + m.controls.size();
  }
  APIClient enough(ApiConfig{.host = server_.url(), .max_conversation_bytes = held}, Transport::Direct());
  EXPECT_TRUE(enough.ListTeamArchiveMessages(nullptr, query, "tok"));
  APIClient small(ApiConfig{.host = server_.url(), .max_conversation_bytes = held - 1}, Transport::Direct());
  Result<std::vector<Message>> big = small.ListTeamArchiveMessages(nullptr, query, "tok");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), fmt::format("conversation holds more than {} bytes of messages", held - 1));

  // Streamed, each message is handed on as it comes; the streamed bound
  // counts the bytes of their texts, and a refusal of the caller ends the call with it.
  std::vector<std::string> ids;
  auto collect = [&](Message&& m) -> Status {
    ids.push_back(m.id);
    return {};
  };
  ASSERT_TRUE(enough.StreamTeamArchiveMessages(nullptr, query, "tok", collect));
  EXPECT_EQ(ids, (std::vector<std::string>{"m1", "m2"}));
  // The streamed bound counts texts only, so the two records are taken off again. With one byte
  // less than both messages need, m1 is handed on and m2 passes the bound.
  const size_t texts = held - 2 * sizeof(Message);
  APIClient short_stream(ApiConfig{.host = server_.url(), .max_streamed_conversation_bytes = texts - 1},
                         Transport::Direct());
  ids.clear();
  Status cut = short_stream.StreamTeamArchiveMessages(nullptr, query, "tok", collect);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), fmt::format("conversation's message list longer than {} bytes", texts - 1));
  // The message that passes the bound is not handed to the caller, but those before it already
  // were, so a caller has to expect a failed stream to have delivered part of the list.
  EXPECT_EQ(ids, (std::vector<std::string>{"m1"}));
  int calls = 0;
  Status refused = client.StreamTeamArchiveMessages(nullptr, query, "tok", [&](Message&&) -> Status {
    ++calls;
    return std::unexpected(Error("disk full"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "disk full");
  // Two messages were on their way; one call shows that the caller's error stops the stream at
  // once, and the check above that it comes back unchanged.
  EXPECT_EQ(calls, 1);

  query.conversation = "gid:gone";
  Result<std::vector<Message>> gone = client.ListTeamArchiveMessages(nullptr, query, "tok");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().text(), "Unexpected response 404");
}

}  // namespace
}  // namespace quork::backend
