/*
 * Runs ReadShareHead over a table of statuses and headers and compares each outcome as one string.
 * Successes and errors are folded into the same form, so a single comparison covers the kind of
 * result as well as its value or exact error text.
 */
#include "archive/share_head.h"

#include <string>

#include <gtest/gtest.h>

namespace quork::archive {
namespace {

// The lengths sit on both sides of the int64 limit: 9223372036854775807 is accepted and one more
// is out of range. The 302 rows differ only in Location, which alone turns a refusal into a
// redirect.
TEST(ShareHeadTest, StatusRedirectAndContentLength) {
  const std::string bad = "cannot download share: cannot parse content length header: parsing ";
  const std::string refused = "cannot download share: cannot get share: api returned wrong status code: ";
  struct Case {
    int status;
    std::string location;  // "": none
    std::string length;    // "": none
    std::string want;      // "=N" a length, ">URL" a redirect, else the error text
  } cases[] = {
      {200, "", "0", "=0"},
      {206, "", "007", "=7"},
      {200, "", "9223372036854775807", "=9223372036854775807"},
      {200, "", "9223372036854775808", bad + "\"9223372036854775808\": value out of range"},
      {200, "", "12x", bad + "\"12x\": invalid syntax"},
      {200, "", "-5", bad + "\"-5\": invalid syntax"},
      {200, "", "+5", bad + "\"+5\": invalid syntax"},
      {200, "", " 5", bad + "\" 5\": invalid syntax"},
      {200, "", "", "cannot download share: no content length header set"},
      {302, "http://other/x", "5", ">http://other/x"},
      {302, "", "5", refused + "302"},
      {199, "", "5", refused + "199"},
      {404, "", "5", refused + "404"},
  };
  for (const Case& c : cases) {
    backend::HttpResponseHead head;
    head.status_code = c.status;
    // An empty string adds no header at all, so the row with an empty length tests a missing
    // Content-Length.
    if (!c.location.empty()) head.headers.Add("Location", c.location);
    if (!c.length.empty()) head.headers.Add("Content-Length", c.length);
    Result<ShareHead> read = ReadShareHead(head);
    // The error is tested first because location and length exist only in a successful result.
    const std::string got = !read            ? read.error().text()
                            : read->location ? ">" + *read->location
                                             : "=" + std::to_string(read->length);
    EXPECT_EQ(got, c.want) << c.status << " " << c.length;
  }
}

}  // namespace
}  // namespace quork::archive
