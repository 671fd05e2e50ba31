#include "session/address.h"

#include <string>

#include <gtest/gtest.h>

namespace quork::session {
namespace {

struct Parsed {
  const char* input;
  const char* name;
  const char* address;
};

class ParseAddressAccepts : public ::testing::TestWithParam<Parsed> {};

TEST_P(ParseAddressAccepts, GivesNameAndBareAddress) {
  const Parsed& c = GetParam();
  Result<MailAddress> got = ParseAddress(c.input);
  ASSERT_TRUE(got.has_value()) << c.input << ": " << got.error().text();
  EXPECT_EQ(got->name, c.name) << c.input;
  EXPECT_EQ(got->address, c.address) << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseAddressAccepts,
    ::testing::Values(
        Parsed{"jane@example.com", "", "jane@example.com"},
        Parsed{"Jane.Doe+tag@Mail.Example.COM", "", "Jane.Doe+tag@Mail.Example.COM"},
        Parsed{"user@localhost", "", "user@localhost"},
        Parsed{"!#$%&'*+-/=?^_`{|}~@x.org", "", "!#$%&'*+-/=?^_`{|}~@x.org"},
        Parsed{"Jane Doe <jane@example.com>", "Jane Doe", "jane@example.com"},
        Parsed{"<jane@example.com>", "", "jane@example.com"},
        Parsed{"  <jane@example.com>  ", "", "jane@example.com"},
        Parsed{"\"Doe, Jane\" <jane@example.com>", "Doe, Jane", "jane@example.com"},
        Parsed{"\"Jane \\\"JD\\\" Doe\" <jd@example.com>", "Jane \"JD\" Doe", "jd@example.com"},
        Parsed{"John Q. Public <jqp@example.com>", "John Q. Public", "jqp@example.com"},
        Parsed{"Jörg Müller <joerg@example.de>", "Jörg Müller", "joerg@example.de"},
        // Comments and folding white space where CFWS may stand.
        Parsed{"jane@example.com (Jane Doe)", "", "jane@example.com"},
        Parsed{"(lead) jane(in local)@(in domain)example.com(trail)", "", "jane@example.com"},
        Parsed{"Jane (the (nested) one) Doe <jane@example.com> (x)", "Jane Doe", "jane@example.com"},
        Parsed{"Jane\r\n Doe <jane@example.com>", "Jane Doe", "jane@example.com"},
        Parsed{"jane@example.com (with \\) escaped paren)", "", "jane@example.com"},
        // Quoted local parts: kept quoted unless they are a plain dot-atom.
        Parsed{"\"john doe\"@example.com", "", "\"john doe\"@example.com"},
        Parsed{"\"john.doe\"@example.com", "", "john.doe@example.com"},
        Parsed{"\"a\\\\b\"@example.com", "", "\"a\\\\b\"@example.com"},
        Parsed{"\"\"@example.com", "", "\"\"@example.com"},
        Parsed{"Name <\"odd @ part\"@example.com>", "Name", "\"odd @ part\"@example.com"},
        // Obsolete local part: words joined by dots with CFWS around them.
        Parsed{"john . doe@example.com", "", "john.doe@example.com"},
        // Domain literals.
        Parsed{"root@[192.0.2.1]", "", "root@[192.0.2.1]"},
        Parsed{"Admin <root@[IPv6:2001:db8::1]>", "Admin", "root@[IPv6:2001:db8::1]"}));

class ParseAddressRefuses : public ::testing::TestWithParam<const char*> {};

TEST_P(ParseAddressRefuses, Fails) {
  Result<MailAddress> got = ParseAddress(GetParam());
  ASSERT_FALSE(got.has_value()) << GetParam() << " parsed as " << got->address;
  EXPECT_EQ(got.error().text().rfind("mail: ", 0), 0u) << got.error().text();
}

INSTANTIATE_TEST_SUITE_P(
    Table, ParseAddressRefuses,
    ::testing::Values(
        "",                                // nothing
        "   ",                             // only white space
        "JohnDoe",                         // a user name
        "+49 170 1234567",                 // a phone number
        "jane@",                           // no domain
        "@example.com",                    // no local part
        "jane@@example.com",               // two @
        "jane..doe@example.com",           // empty word
        ".jane@example.com",               // leading dot
        "jane.@example.com",               // trailing dot
        "jane@example..com",               // empty domain label
        "jane@example.com.",               // trailing domain dot
        "jane doe@example.com",            // blank in an unquoted local part
        "Jane Doe jane@example.com",       // name without angle brackets
        "Jane <jane@example.com",          // unclosed angle-addr
        "Jane <jane@example.com> extra",   // trailing text
        "a@example.com, b@example.com",    // a list
        "Group: a@example.com;",           // a group
        "\"unclosed@example.com",          // unclosed quoted string
        "jane@example.com (unclosed",      // unclosed comment
        "jane@[1.2.3.4",                   // unclosed domain literal
        "jane\n@example.com",              // bare line break
        "ja\x01ne@example.com",            // control character
        "jane@exa mple.com",               // blank inside the domain
        "<>"));                            // empty angle-addr

TEST(ParseAddressTest, DeeplyNestedCommentsDoNotExhaustTheStack) {
  std::string text = "jane@example.com " + std::string(200000, '(') + std::string(200000, ')');
  Result<MailAddress> got = ParseAddress(text);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->address, "jane@example.com");
  EXPECT_FALSE(ParseAddress("jane@example.com " + std::string(200000, '(')).has_value());
}

}  // namespace
}  // namespace quork::session
