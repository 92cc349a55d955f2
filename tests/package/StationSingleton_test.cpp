// The process-wide objects as the station uses them: the settings singleton loaded from the base
// folder, the switches, and the station forms of ApplyItemFilter and PrepareImages. Its own
// program, so the first use of the singleton is this test's.
#include <gtest/gtest.h>

#include "package/BurnHeader.h"
#include "package/ImagePackage.h"
#include "package/StationRoot.h"
#include "test_support.h"

namespace {

using namespace package_test;

TEST(StationSingletonTest, LoadsFromTheBaseFolderAndPreparesThere) {
  TempDir root;
  corvane_test::SinkCapture sinks;
  WriteFile(root.path() / "tarvikdebug.ini",
            "[UARTOPTION]\nBAUDRATE=57600\nHBAUDRATE=2000000\nCHECK=Odd\n");
  SetStationRoot(root.wpath());

  StationSettings& settings = GetStationSettings();
  EXPECT_EQ(&settings, &GetStationSettings());
  EXPECT_EQ(settings.items, PartitionItems());
  EXPECT_EQ(PortSettingsText(settings, settings.m_iBaudRate), "57600, O, 8, 1");

  WriteFile(root.path() / "tarvikdebug.ini", "[UARTOPTION]\nBAUDRATE=38400\n");
  LoadStationSettings();
  EXPECT_EQ(settings.m_iBaudRate, 38400);
  EXPECT_EQ(settings.m_iHighBaudRate, 921600);

  ItemEnableMap()[L"module"] = false;
  ApplyItemFilter(settings.items, ItemEnableMap());
  EXPECT_EQ(settings.items.size(), 9u);

  WriteFile(root.path() / "flash_all.bin", "spl.bin\n2\nab");
  ASSERT_TRUE(PrepareImages(false, (root.path() / "flash_all.bin").wstring(), false, false));
  EXPECT_EQ(settings.items.size(), 7u);  // legacy table without module
  const auto head = ReadBytes(root.path() / "addtion/Image/ImageBin/head.bin");
  ASSERT_EQ(head.size(), 1024u);
  EXPECT_EQ(ReadLe32(head.data()), 921600u);
  EXPECT_EQ(ReadLe32(head.data() + 4), 5u);
  ItemEnableMap()[L"module"] = true;
}

}  // namespace
