/*
 * Checks the flag parser through its public calls, with a table of command lines it accepts, a
 * table of those it refuses and one full usage listing. Each case defines the same five flags on a
 * new FlagSet bound to a new Values, so nothing parsed in one case reaches the next. The expected
 * texts are exact, so a change of wording, spacing or sort order in the parser fails here.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace quork::flags {
namespace {

// The initial port and encrypt differ from the defaults given in Define, so a case without
// arguments passes only if defining a flag writes its default to the target.
struct Values {
  int64_t port = 0;
  std::string loglevel, datafolder, api;
  bool encrypt = false;
};

// The returned set holds pointers into `v`, so `v` must stay alive and in place until Parse has
// run.
FlagSet Define(Values& v) {
  FlagSet fs("quork-steward");
  fs.Int("port", &v.port, 5000, "the port on which the service runs");
  fs.String("loglevel", &v.loglevel, "warning", "Log level of the service.");
  fs.String("datafolder", &v.datafolder, "QuorkSteward", "Name of the folder containing local app data.");
  fs.Bool("encrypt", &v.encrypt, true, "Flag if connection to UI should be encrypted.");
  fs.String("apiURL", &v.api, "https://api.example", "URL of the backend Oqz communicates");
  return fs;
}

// Besides the spellings, the rows fix the number bases (0x10 gives 16, 010 gives 8), that the last
// of two equal flags wins, and that "--" is dropped from the rest while a lone "-" stays in it.
TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    int64_t port;
    std::string loglevel;
    bool encrypt;
    std::vector<std::string> rest;
  } cases[] = {
      {{}, 5000, "warning", true, {}},
      {{"-port", "6000"}, 6000, "warning", true, {}},
      {{"--port=6001", "-loglevel=info"}, 6001, "info", true, {}},
      {{"--loglevel", "debug", "-port", "0x10"}, 16, "debug", true, {}},
      {{"-port", "010"}, 8, "warning", true, {}},
      {{"-port", "-5"}, -5, "warning", true, {}},
      {{"-encrypt=false"}, 5000, "warning", false, {}},
      {{"-encrypt=0", "-encrypt"}, 5000, "warning", true, {}},
      // A boolean takes no separate value: "false" ends the flags.
      {{"-encrypt", "false", "-port", "1"}, 5000, "warning", true, {"false", "-port", "1"}},
      {{"-port", "7", "--", "-port", "8"}, 7, "warning", true, {"-port", "8"}},
      {{"-port", "7", "-", "x"}, 7, "warning", true, {"-", "x"}},
      {{"-loglevel="}, 5000, "", true, {}},
      {{"-port=1", "-port=2"}, 2, "warning", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Values v;
    FlagSet fs = Define(v);
    auto rest = fs.Parse(c.args);
    // A failed ASSERT leaves the whole test, so later rows do not run; it also guards the `*rest`
    // below.
    ASSERT_TRUE(rest) << rest.error().message;
    EXPECT_EQ(v.port, c.port);
    EXPECT_EQ(v.loglevel, c.loglevel);
    EXPECT_EQ(v.encrypt, c.encrypt);
    EXPECT_EQ(*rest, c.rest);
  }
}

// In "08" the leading 0 selects octal, where 8 is no digit, hence a parse error and not 8. The
// control byte must come back as the four visible characters \x01.
TEST(FlagsTest, MalformedFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    bool help;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope", false},
      {{"---port=1"}, "bad flag syntax: ---port=1", false},
      {{"-=1"}, "bad flag syntax: -=1", false},
      {{"-port"}, "flag needs an argument: -port", false},
      {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error", false},
      {{"-port=5e3"}, "invalid value \"5e3\" for flag -port: parse error", false},
      {{"-port", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -port: value out of range",
       false},
      {{"-port", "08"}, "invalid value \"08\" for flag -port: parse error", false},
      {{"-encrypt=no"}, "invalid boolean value \"no\" for -encrypt: parse error", false},
      {{"-encrypt=\x01"}, "invalid boolean value \"\\x01\" for -encrypt: parse error", false},
      {{"-h"}, "", true},
      {{"--help"}, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Values v;
    FlagSet fs = Define(v);
    auto rest = fs.Parse(c.args);
    ASSERT_FALSE(rest);
    EXPECT_EQ(rest.error().message, c.message);
    EXPECT_EQ(rest.error().help, c.help);
  }
}

TEST(FlagsTest, UsageListsFlagsSortedWithDefaults) {
  Values v;
  FlagSet fs = Define(v);
  int64_t zero = 0;
  bool off = false;
  // These two are defined last and out of order, yet "b" must be listed second, after "apiURL".
  fs.Int("z", &zero, 0, "zero default is not shown");
  fs.Bool("b", &off, false, "one letter, no type");
  EXPECT_EQ(fs.Usage(),
            "Usage of quork-steward:\n"
            "  -apiURL string\n"
            "    \tURL of the backend Oqz communicates (default \"https://api.example\")\n"
            "  -b\tone letter, no type\n"
            "  -datafolder string\n"
            "    \tName of the folder containing local app data. (default \"QuorkSteward\")\n"
            "  -encrypt\n"
            "    \tFlag if connection to UI should be encrypted. (default true)\n"
            "  -loglevel string\n"
            "    \tLog level of the service. (default \"warning\")\n"
            "  -port int\n"
            "    \tthe port on which the service runs (default 5000)\n"
            "  -z int\n"
            "    \tzero default is not shown\n");
}

}  // namespace
}  // namespace quork::flags
