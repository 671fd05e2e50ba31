/*
 * Tests the registration body without a backend or router: the order of the validation checks,
 * what trimming changes and leaves alone, and how JSON is decoded. White space trimming, which the
 * first two rely on, has its own test for ASCII and Unicode characters.
 */
#include "session/registration.h"

#include <string>

#include <gtest/gtest.h>

#include "session/text.h"

namespace quork::session {
namespace {

TEST(RegisterRequestTest, ValidateChecksTrimmedValuesInOrder) {
  struct Case {
    const char* locale;
    const char* email;
    const char* password;
    const char* error;  // "" when valid
  };
  const Case cases[] = {
      {"   ", "", "", "locale is not given"},  // locale first, even with e-mail blank too
      {"de", " \t", "pw", "email is not given"},
      {"de", "a@b.c", "  ", "password is not given"},
      {"de", "not an address", "pw", ""},      // the address need not parse
      {"\xC2\xA0", "a@b.c", "pw", "locale is not given"},  // a no-break space is white space too
      {"en", "a@b.c", " pw ", ""},
  };
  for (const Case& c : cases) {
    RegisterRequest r{.locale = c.locale, .email = c.email, .password = c.password};
    Status s = r.Validate();
    if (*c.error == '\0') {
      EXPECT_TRUE(s) << c.locale << "|" << c.email;
    } else {
      // Asserts rather than expects, because the next line reads error(), which needs a failed
      // Status.
      ASSERT_FALSE(s) << c.locale << "|" << c.email;
      EXPECT_EQ(s.error().text(), c.error);
    }
  }
}

TEST(RegisterRequestTest, TrimNormalisesNamesAndEmail) {
  RegisterRequest r{.firstname = "  Ada ", .lastname = "\tLovelace\n", .locale = " en ",
                    .email = "Ada Lovelace <Ada@Example.ORG>", .password = " p "};
  r.Trim();
  EXPECT_EQ(r.firstname, "Ada");
  EXPECT_EQ(r.lastname, "Lovelace");
  EXPECT_EQ(r.email, "ada@example.org");
  EXPECT_EQ(r.locale, " en ");   // passed on as given
  EXPECT_EQ(r.password, " p ");  // never altered

  // Doesn't parse as an address, so the text comes back with its capitals, although parsing is
  // tried on a lower-cased copy.
  RegisterRequest odd{.email = "Not@An Address"};
  odd.Trim();
  EXPECT_EQ(odd.email, "Not@An Address");
}

TEST(RegisterRequestTest, BindsKnownMembersAndNeverEchoesValues) {
  // "FirstName" binds to firstname since letter case is ignored, and the unknown member "x" is
  // skipped.
  Result<RegisterRequest> r = backend::Decode<RegisterRequest>(
      R"({"FirstName":"Ada","lastname":"L","locale":"en","email":"a@b.c","password":"pw","newsletter":true,"x":1})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->firstname, "Ada");
  EXPECT_TRUE(r->newsletter);

  // In turn: truncated JSON, a number for a string, a string for a boolean, an empty body, and an
  // array instead of an object.
  for (const char* body : {R"({"password":"secret-123)", R"({"password": 98765})", R"({"newsletter":"secret-123"})",
                           "", "[\"secret-123\"]"}) {
    Result<RegisterRequest> bad = backend::Decode<RegisterRequest>(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_EQ(bad.error().text().find("secret-123"), std::string::npos) << bad.error().text();
    EXPECT_EQ(bad.error().text().find("98765"), std::string::npos) << bad.error().text();
  }
}

TEST(TrimSpaceTest, AsciiAndUnicodeWhiteSpace) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fx y\n"), "x y");
  // An ideographic space (U+3000) in front, a narrow no-break space (U+202F) and a next-line
  // character (U+0085) behind.
  EXPECT_EQ(TrimSpace("\xE3\x80\x80" "abc" "\xE2\x80\xAF\xC2\x85"), "abc");
  EXPECT_EQ(TrimSpace("\xC3\xA9"), "\xC3\xA9");  // é is no white space
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("\u00a0\u00a0"), "");  // no-break spaces
}

}  // namespace
}  // namespace quork::session
