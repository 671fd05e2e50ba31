// The IANA zone of the Windows time-zone key names, and the local zone's name
// as the system gives it (under Wine: the zone Wine made of the host's).
#include <windows.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "frame/system.h"
#include "frame/windows/win.h"

namespace quork::win {
namespace {

TEST(ZoneNamesTest, StandardKeysMapToTheirZone) {
  struct Case {
    const char* key;
    const char* zone;
  };
  const Case cases[] = {
      {"W. Europe Standard Time", "Europe/Berlin"},
      {"GMT Standard Time", "Europe/London"},
      {"Pacific Standard Time", "America/Los_Angeles"},
      {"Pacific Standard Time (Mexico)", "America/Tijuana"},
      {"US Eastern Standard Time", "America/Indiana/Indianapolis"},
      {"India Standard Time", "Asia/Kolkata"},
      {"UTC", "Etc/UTC"},
      {"UTC-11", "Etc/GMT+11"},  // the Etc zones' signs run the other way
      {"UTC+12", "Etc/GMT-12"},
      {"Yukon Standard Time", "America/Whitehorse"},
      {"w. europe standard time", ""},  // the keys are matched exactly
      {"Europe/Berlin", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(IanaZoneOf(c.key), c.zone) << c.key;
}

class LocalZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
  }
  void TearDown() override { _putenv_s("TZ", saved_ ? saved_->c_str() : ""); }

 private:
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, SystemZoneByItsKeyUnlessTzIsSet) {
  _putenv_s("TZ", "");
  DYNAMIC_TIME_ZONE_INFORMATION info{};
  ASSERT_NE(GetDynamicTimeZoneInformation(&info), TIME_ZONE_ID_INVALID);
  const std::string key = Utf8(info.TimeZoneKeyName);
  const std::string zone = sys::LocalZoneName();
  EXPECT_FALSE(zone.empty()) << "no zone for the key \"" << key << "\"";
  EXPECT_EQ(zone, IanaZoneOf(key));
  // The C runtime follows TZ: its rule form names no zone, UTC does.
  _putenv_s("TZ", "UTC0");
  EXPECT_EQ(sys::LocalZoneName(), "");
  _putenv_s("TZ", "UTC");
  EXPECT_EQ(sys::LocalZoneName(), "UTC");
}

}  // namespace
}  // namespace quork::win
