// The station's name in its results records: STATIONID from tarvikdebug.ini, else the host name.
#include <gtest/gtest.h>

#include "package/StationIdentity.h"
#include "test_support.h"

namespace {

using namespace package_test;

TEST(StationIdentityTest, SettingElseHostName) {
  ASSERT_FALSE(HostName().empty());
  const struct {
    const char* ini;  // nullptr: no file at all
    std::string id;
  } cases[] = {
      {nullptr, HostName()},
      {"[UARTOPTION]\nPORT=1\n", HostName()},
      {"[STATION]\nSTATIONID=\n", HostName()},
      {"[station]\nstationid =  line-3 east \n", "line-3 east"},
      {"[UARTOPTION]\nPORT=1\n[STATION]\nSTATIONID=L2\n", "L2"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir.path() / "tarvikdebug.ini";
    if (c.ini != nullptr) WriteFile(path, c.ini);
    EXPECT_EQ(ReadStationId(path.wstring()), c.id) << (c.ini ? c.ini : "(no file)");
  }
}

}  // namespace
