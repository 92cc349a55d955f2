// The burn preparation: layout choice, the four head.bin layouts byte for byte, the deletions
// before an unpack and the operator messages.
#include <gtest/gtest.h>

#include "package/BurnHeader.h"
#include "package/ImagePackage.h"
#include "test_support.h"

using corvane_test::ReadWholeFile;

namespace {

using namespace package_test;

// The high baud rate stored in the settings. Every head.bin layout puts it as the little-endian
// word at offset 0, and the digest layout's trace prints it as 1500000.
constexpr uint32_t kRate = 1500000;

// Eight partition entries whose words all differ, so a wrong entry or offset shows.
std::vector<uint8_t> PartitionTableBytes() {
  // The table holds 8 entries of 16 bytes, 128 bytes in all. This matches the 128-byte entry area
  // that the partition and digest layouts copy into head.bin.
  std::vector<uint8_t> table;
  for (uint32_t n = 0; n < 8; ++n) {
    // Each entry n carries four words: n, then 0x10000000 + n*0x1000, then 0x200 + n, then
    // 0xA0A0A000 + n. For example, entry 4 is 4, 0x10004000, 0x204, 0xA0A0A004, which are the
    // start and size the app trace line expects.
    PutLe32(table, n * 16, n);
    PutLe32(table, n * 16 + 4, 0x10000000 + n * 0x1000);
    PutLe32(table, n * 16 + 8, 0x200 + n);
    PutLe32(table, n * 16 + 12, 0xA0A0A000 + n);
  }
  return table;
}

// Copies count bytes starting at from. from + count must not exceed bytes.size().
std::vector<uint8_t> Slice(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
  return std::vector<uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                              bytes.begin() + static_cast<std::ptrdiff_t>(from + count));
}

// Only fullErase is set and packagePath stays empty. Prepare therefore marks the path box empty
// and nothing is unpacked.
PrepareImagesInput FullErase(bool on) {
  PrepareImagesInput input;
  input.fullErase = on;
  return input;
}

// pathBoxEmpty stays false here because the path is not empty. PrepareImages then unpacks the
// named package.
PrepareImagesInput Unpacking(const fs::path& package) {
  PrepareImagesInput input;
  input.packagePath = package.wstring();
  return input;
}

// In factory mode Prepare leaves pathBoxEmpty alone, so a path passed here reaches PrepareImages
// as given.
PrepareImagesInput Factory(const std::wstring& packagePath = L"") {
  PrepareImagesInput input;
  input.factoryMode = true;
  input.packagePath = packagePath;
  return input;
}

// Builds the package format the unpack reads: a name line, a decimal byte-count line, then exactly
// that many content bytes with no separator. For example, {"spl.bin", "SS"} gives
// "spl.bin\n2\nSS".
std::string Package(std::initializer_list<std::pair<std::string, std::string>> records) {
  std::string bytes;
  for (const auto& [name, content] : records) {
    bytes.append(name).append("\n").append(std::to_string(content.size())).append("\n");
    bytes += content;
  }
  return bytes;
}

// Each test gets a fresh root with ImageBin created. PrepareImages overwrites settings_.items with
// the item table of the layout it chose, so tests read that field back to see which layout was
// taken.
class PrepareImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.m_iHighBaudRate = static_cast<int>(kRate);
    // Starting from the partition table lets the legacy tests see the items actually change.
    settings_.items = PartitionItems();
    // Creates the header folder. The factory test removes "addtion" again to show that factory
    // mode needs none of it.
    fs::create_directories(ImageBin());
  }

  fs::path Root() const { return root_.path(); }
  fs::path ImageBin() const { return Root() / "addtion/Image/ImageBin"; }
  fs::path Head() const { return ImageBin() / "head.bin"; }

  // Each image is filled with its name's first letter. Sizes grow by 7 from 10: boot 10, spl 17,
  // config 24, ota 31, app 38, dsp 45, module 52, pcm 59. App's 38 is the 0x26 in the legacy trace
  // and the 38 'a' checked after a refused unpack.
  void WritePlainImages() {
    const char* names[] = {"boot", "spl", "config", "ota", "app", "dsp", "module", "pcm"};
    size_t size = 10;
    for (const char* name : names) {
      WriteFile(ImageBin() / (std::string(name) + ".bin"), std::string(size, name[0]));
      size += 7;
    }
  }

  // app_md5.bin is short (padded with zeros), pcm_md5.bin long (cut at 32 bytes).
  void WriteDigestFiles() {
    // 16 bytes, so the second half of app's 32-byte block stays zero.
    WriteFile(ImageBin() / "app_md5.bin", std::string("0123456789abcdef"));
    WriteFile(ImageBin() / "dsp_md5.bin", std::string(32, 'd'));
    WriteFile(ImageBin() / "module_md5.bin", std::string(32, 'm'));
    // 40 bytes, of which only the first 32 land in pcm's block.
    WriteFile(ImageBin() / "pcm_md5.bin", std::string(40, 'p'));
  }

  // The expected 128-byte digest area: four 32-byte blocks in the order app, dsp, module, pcm.
  std::vector<uint8_t> DigestBlocks() const {
    std::vector<uint8_t> blocks(128, 0);
    const std::string app = "0123456789abcdef";
    std::copy(app.begin(), app.end(), blocks.begin());
    std::fill_n(blocks.begin() + 32, 32, 'd');
    std::fill_n(blocks.begin() + 64, 32, 'm');
    std::fill_n(blocks.begin() + 96, 32, 'p');
    return blocks;
  }

  // An empty path outside factory mode stands for a cleared path box. Setting pathBoxEmpty keeps
  // the images already in the folder.
  bool Prepare(PrepareImagesInput input = {}) {
    if (input.packagePath.empty() && !input.factoryMode) {
      input.pathBoxEmpty = true;
    }
    return PrepareImages(Root().wstring(), settings_, switches_, input);
  }

  TempDir root_;
  StationSettings settings_;
  // Only these four items can be switched off. Tests flip them to drop entries from the header.
  ItemSwitches switches_ = {{L"app", true}, {L"dsp", true}, {L"module", true}, {L"pcm", true}};
  // Collects trace lines and operator messages. Clear empties it between cases, so a test that
  // does not call it sees the messages of all its Prepare calls.
  corvane_test::SinkCapture sinks_;
};

TEST_F(PrepareImagesTest, LegacyLayoutWithTheEightLegacyItems) {
  WritePlainImages();
  // With no partition.bin present, the legacy layout is chosen.
  ASSERT_TRUE(Prepare());
  EXPECT_EQ(settings_.items, LegacyItems());

  // Every layout writes exactly 1024 bytes, zero-filled past the last field.
  std::vector<uint8_t> expected(1024, 0);
  PutLe32(expected, 0, kRate);
  // The entry count, 6, covers spl, app, dsp, module, pcm and config. Boot and the other plain
  // files get no entry.
  PutLe32(expected, 4, 6);
  // spl, app, dsp, module, pcm, config with indexes 0..5 and their file sizes.
  const std::pair<uint8_t, const char*> entries[] = {{0, "spl"}, {1, "app"}, {2, "dsp"},
                                                     {3, "module"}, {4, "pcm"}, {5, "config"}};
  // Legacy entries are 5 bytes each from offset 8: one index byte, then the size as a
  // little-endian word. App therefore sits at offset 13, with 38 in bytes 14..17.
  size_t offset = 8;
  for (const auto& [index, name] : entries) {
    expected[offset] = index;
    PutLe32(expected, offset + 1,
            static_cast<uint32_t>(fs::file_size(ImageBin() / (std::string(name) + ".bin"))));
    offset += 5;
  }
  EXPECT_EQ(ReadBytes(Head()), expected);
  EXPECT_TRUE(sinks_.TraceContains("not found partition.bin, use old burn method \n"));
  EXPECT_TRUE(sinks_.TraceContains("use bins already under folder, do not unpack \n"));
  EXPECT_TRUE(sinks_.TraceContains(
      "head index:1 ------- file:addtion/Image/ImageBin/app.bin, size:0x26\n"));
}

// Turning off all four switches leaves only spl and config in the legacy header, plus boot and
// head_s in the item table.
TEST_F(PrepareImagesTest, LegacyLayoutWithAllSwitchesOff) {
  WritePlainImages();
  for (auto& [key, on] : switches_) on = false;
  ASSERT_TRUE(Prepare());
  std::vector<std::wstring> keys;
  for (const auto& item : settings_.items) keys.push_back(item.key);
  EXPECT_EQ(keys, (std::vector<std::wstring>{L"boot", L"head_s", L"spl", L"config"}));
  const auto head = ReadBytes(Head());
  EXPECT_EQ(ReadLe32(&head[4]), 2u);
  EXPECT_EQ(head[8], 0);   // spl
  // Config keeps its index 5 although it is now the second entry, at offset 13.
  EXPECT_EQ(head[13], 5);  // config
}

// partition.bin is present but no digest files are, so the partition layout is chosen.
TEST_F(PrepareImagesTest, PartitionLayoutCopiesTheEntriesOfEachItem) {
  WritePlainImages();
  const auto table = PartitionTableBytes();
  WriteFile(ImageBin() / "partition.bin", table);
  // fullErase is on, yet the expected bytes have no flag word. The flag only matters in the digest
  // layout.
  ASSERT_TRUE(Prepare(FullErase(true)));
  EXPECT_EQ(settings_.items, PartitionItems());

  std::vector<uint8_t> expected(1024, 0);
  PutLe32(expected, 0, kRate);
  PutLe32(expected, 4, 8);
  // The 128 table bytes are copied verbatim, one 16-byte entry per item in table order.
  std::copy(table.begin(), table.end(), expected.begin() + 8);  // no flags in this layout
  EXPECT_EQ(ReadBytes(Head()), expected);
  EXPECT_TRUE(sinks_.TraceContains(
      "head index:4 ------- file:addtion/Image/ImageBin/app.bin, start:0x10004000, size:0x204\n"));
}

// A 40-byte table holds two and a half entries. Head offsets 8..47 get those bytes, and the
// remaining 88 bytes of the entry area (128 - 40) stay zero rather than failing the burn.
TEST_F(PrepareImagesTest, ShortPartitionTableLeavesMissingEntriesZero) {
  WritePlainImages();
  const auto table = PartitionTableBytes();
  WriteFile(ImageBin() / "partition.bin", Slice(table, 0, 40));
  ASSERT_TRUE(Prepare());
  const auto head = ReadBytes(Head());
  EXPECT_EQ(Slice(head, 8, 40), Slice(table, 0, 40));
  EXPECT_EQ(Slice(head, 48, 88), std::vector<uint8_t>(88, 0));
}

// With partition.bin and digest files present, the digest layout adds a flag word at offset 8. Bit
// 0 is full erase; bit 1 is any nonzero m_iDoNotCheckMd5 (7 counts the same as 1). For example,
// {true, 1} gives 3.
TEST_F(PrepareImagesTest, DigestLayoutFlagsEntriesAndDigestBlocks) {
  const struct {
    bool fullErase;
    int noMd5;
    uint32_t flags;
  } cases[] = {{false, 0, 0}, {true, 0, 1}, {false, 7, 2}, {true, 1, 3}};
  WritePlainImages();
  WriteDigestFiles();
  const auto table = PartitionTableBytes();
  WriteFile(ImageBin() / "partition.bin", table);
  // The folder is reused across cases. Each Prepare rewrites head.bin and the item table from
  // scratch.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flags);
    settings_.m_iDoNotCheckMd5 = c.noMd5;
    ASSERT_TRUE(Prepare(FullErase(c.fullErase)));
    EXPECT_EQ(settings_.items, PartitionMd5Items());

    std::vector<uint8_t> expected(1024, 0);
    PutLe32(expected, 0, kRate);
    PutLe32(expected, 4, 8);
    PutLe32(expected, 8, c.flags);
    // The entry table starts at 12, after rate, count and flags. The digest blocks follow the full
    // 128-byte table, at 140.
    std::copy(table.begin(), table.end(), expected.begin() + 12);
    const auto digests = DigestBlocks();
    std::copy(digests.begin(), digests.end(), expected.begin() + 12 + 128);
    const auto head = ReadBytes(Head());
    EXPECT_EQ(head, expected);
    // app is the fifth entry and carries partition entry 4.
    EXPECT_EQ(Slice(head, 12 + 4 * 16, 16), Slice(table, 4 * 16, 16));
    // std::to_string prints the flag in decimal after "0x". For the values 0..3 used here, that
    // equals hex.
    EXPECT_TRUE(sinks_.TraceContains("head baudrate:1500000 flag:0x" +
                                     std::to_string(c.flags) + "\n"));
  }
}

TEST_F(PrepareImagesTest, SwitchesRemoveEntriesButNeverDigestBlocks) {
  WritePlainImages();
  WriteDigestFiles();
  const auto table = PartitionTableBytes();
  WriteFile(ImageBin() / "partition.bin", table);

  // Dropping pcm removes its entry. The entries before it keep their table positions, so the first
  // 7 entries are copied as is.
  switches_[L"pcm"] = false;
  ASSERT_TRUE(Prepare());
  auto head = ReadBytes(Head());
  EXPECT_EQ(ReadLe32(&head[4]), 7u);
  EXPECT_EQ(Slice(head, 12, 7 * 16), Slice(table, 0, 7 * 16));
  // The digest area moves up to follow the last kept entry (12 + 7*16 = 124) and still holds all
  // four blocks, pcm's included.
  EXPECT_EQ(Slice(head, 12 + 7 * 16, 128), DigestBlocks());
  EXPECT_EQ(Slice(head, 12 + 7 * 16 + 128, 1024 - (12 + 7 * 16 + 128)),
            std::vector<uint8_t>(1024 - (12 + 7 * 16 + 128), 0));

  // With all four switches off, 4 entries remain and the digest blocks start at 12 + 64 = 76.
  for (auto& [key, on] : switches_) on = false;
  ASSERT_TRUE(Prepare());
  head = ReadBytes(Head());
  EXPECT_EQ(settings_.items.size(), 6u);
  EXPECT_EQ(ReadLe32(&head[4]), 4u);
  EXPECT_EQ(Slice(head, 12, 4 * 16), Slice(table, 0, 4 * 16));
  EXPECT_EQ(Slice(head, 12 + 4 * 16, 128), DigestBlocks());
}

// The package path names nothing. No message is expected, showing factory mode does not unpack.
TEST_F(PrepareImagesTest, FactoryModeWritesOnlyTheFactoryHeader) {
  fs::remove_all(Root() / "addtion");
  fs::create_directories(Root() / "factorytest");
  settings_.items = FactoryItems();
  for (auto& [key, on] : switches_) on = false;  // the factory table is never filtered
  ASSERT_TRUE(Prepare(Factory(L"/no/such/package")));

  std::vector<uint8_t> expected(1024, 0);
  PutLe32(expected, 0, kRate);
  // The factory header carries only the rate and a count of 1. No entry bytes follow.
  PutLe32(expected, 4, 1);
  EXPECT_EQ(ReadBytes(Root() / "factorytest/head.bin"), expected);
  // Factory mode created none of the removed image folders.
  EXPECT_FALSE(fs::exists(Root() / "addtion"));
  EXPECT_EQ(settings_.items, FactoryItems());
  EXPECT_TRUE(sinks_.messages().empty());
}

// A link named head.bin in either header folder is replaced by the header, never written
// through: the file it points at, outside the station folder, stays as it was.
TEST_F(PrepareImagesTest, HeaderLinkIsReplacedNotFollowed) {
  // A sibling of the temp root with an ".out" suffix, so the link target lies outside the station
  // folder. The test removes it itself at the end.
  const fs::path outside = root_.path().parent_path() / (root_.path().filename().string() + ".out");
  WriteFile(outside, "keep");
  WritePlainImages();
  fs::create_symlink(outside, Head());
  ASSERT_TRUE(Prepare());
  // symlink_status looks at head.bin itself rather than its target. A regular file here means the
  // link was replaced.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Head())));
  EXPECT_EQ(ReadBytes(Head()).size(), 1024u);

  fs::create_directories(Root() / "factorytest");
  fs::create_symlink(outside, Root() / "factorytest/head.bin");
  ASSERT_TRUE(Prepare(Factory(L"/no/such/package")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Root() / "factorytest/head.bin")));
  // The target still holds "keep" after both the image-folder and the factory header were written.
  EXPECT_EQ(ReadWholeFile(outside), "keep");
  fs::remove(outside);
}

TEST_F(PrepareImagesTest, FactoryHeaderThatCannotBeCreated) {
  // Factory() has an empty path, so Prepare does not mark the path box, and the missing
  // factorytest folder is what fails.
  EXPECT_FALSE(Prepare(Factory()));  // no factorytest folder
  EXPECT_EQ(sinks_.messages(), std::vector<std::wstring>{L"文件操作失败"});
}

// Leftover item files, partition.bin and the digest files would otherwise push the layout to
// digest. They are deleted first, so the package holding only boot, spl and app yields the legacy
// layout. notes.txt is no item file and survives.
TEST_F(PrepareImagesTest, UnpackDeletesOldItemsFirstSoThePackageChoosesTheLayout) {
  WritePlainImages();
  WriteDigestFiles();
  WriteFile(ImageBin() / "partition.bin", PartitionTableBytes());
  WriteFile(ImageBin() / "notes.txt", "kept");
  // The package sits in the root, not in ImageBin, so it is not among the files deleted before the
  // unpack.
  WriteFile(Root() / "flash_all.bin",
            Package({{"boot.bin", "B"}, {"spl.bin", "SS"}, {"app.bin", "AAA"}}));

  ASSERT_TRUE(Prepare(Unpacking(Root() / "flash_all.bin")));
  EXPECT_EQ(settings_.items, LegacyItems());
  EXPECT_EQ(Tree(ImageBin()),
            (std::set<std::string>{"boot.bin", "spl.bin", "app.bin", "head.bin", "notes.txt"}));
  const auto head = ReadBytes(Head());
  EXPECT_EQ(ReadLe32(&head[4]), 6u);
  // Each legacy size word sits one byte after its index byte, at 9, 14, 19 for the first three
  // entries. The sizes 2 and 3 come from the package, not from the deleted plain images.
  EXPECT_EQ(ReadLe32(&head[9]), 2u);   // spl
  EXPECT_EQ(ReadLe32(&head[14]), 3u);  // app
  EXPECT_EQ(ReadLe32(&head[19]), 0u);  // dsp is missing: size 0
}

// The package would rewrite spl.bin as "new". An unchanged spl.bin therefore proves no unpack
// happened.
TEST_F(PrepareImagesTest, ClearedPathBoxOrEmptyPathSkipsTheUnpack) {
  WritePlainImages();
  WriteFile(Root() / "flash_all.bin", Package({{"spl.bin", "new"}}));
  const std::string before = ReadWholeFile(ImageBin() / "spl.bin");

  PrepareImagesInput cleared;
  cleared.packagePath = (Root() / "flash_all.bin").wstring();
  cleared.pathBoxEmpty = true;
  // Called directly, bypassing Prepare, so a path can be given together with a cleared path box.
  ASSERT_TRUE(PrepareImages(Root().wstring(), settings_, switches_, cleared));
  EXPECT_EQ(ReadWholeFile(ImageBin() / "spl.bin"), before);

  PrepareImagesInput noPath;
  // Here pathBoxEmpty stays false, yet the empty path alone is enough to skip the unpack.
  ASSERT_TRUE(PrepareImages(Root().wstring(), settings_, switches_, noPath));
  EXPECT_EQ(ReadWholeFile(ImageBin() / "spl.bin"), before);
  EXPECT_TRUE(sinks_.TraceContains("use bins already under folder, do not unpack \n"));
}

// A refused package stops the burn before any header and leaves the earlier images, the header
// among them, as they were.
TEST_F(PrepareImagesTest, FailedUnpackStopsBeforeTheHeader) {
  WritePlainImages();
  WriteFile(Head(), "old");
  const std::set<std::string> before = Tree(Root());
  // The first record is app.bin with 3 bytes "new". The second is named "../escape.bin", which
  // points one folder above ImageBin.
  WriteFile(Root() / "flash_all.bin", "app.bin\n3\nnew../escape.bin\n1\nx");
  EXPECT_FALSE(Prepare(Unpacking(Root() / "flash_all.bin")));
  EXPECT_EQ(ReadWholeFile(Head()), "old");
  // App still holds its 38 'a'. The record before the refused one was not written either.
  EXPECT_EQ(ReadWholeFile(ImageBin() / "app.bin"), std::string(38, 'a'));
  EXPECT_FALSE(fs::exists(Root() / "addtion/Image/escape.bin"));
  fs::remove(Root() / "flash_all.bin");
  // Once the package file is gone, the root tree matches the one taken before the call: no file
  // was added or removed.
  EXPECT_EQ(Tree(Root()), before);

  sinks_.Clear();
  // A package that cannot be opened gives one message: the path followed by a fixed suffix.
  EXPECT_FALSE(Prepare(Unpacking(Root() / "missing.bin")));
  EXPECT_EQ(sinks_.messages(),
            std::vector<std::wstring>{(Root() / "missing.bin").wstring() + L" 文件打开失败"});
}

// With the files already in the folder, or in factory mode, a linked header folder is refused
// too: the header is never written through it.
TEST_F(PrepareImagesTest, LinkedHeaderFolderIsRefused) {
  // A directory beside the temp root, so anything written through a link would land outside the
  // station folder.
  const fs::path outside = root_.path().parent_path() / (root_.path().filename().string() + ".out");
  fs::create_directories(outside);
  struct Case {
    const char* linked;
    PrepareImagesInput input;
  };
  // The cases are the image folder itself linked, an ancestor ("addtion") linked, and the factory
  // folder linked in factory mode.
  const Case cases[] = {{"addtion/Image/ImageBin", PrepareImagesInput{}},
                        {"addtion", PrepareImagesInput{}},
                        {"factorytest", Factory()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linked);
    // Both header folders are cleared so each case starts with only its own link in place.
    fs::remove_all(Root() / "addtion");
    fs::remove_all(Root() / "factorytest");
    fs::create_directories((Root() / c.linked).parent_path());
    fs::create_directory_symlink(outside, Root() / c.linked);
    sinks_.Clear();
    EXPECT_FALSE(Prepare(c.input));
    // The link target stayed empty, so nothing was written through it.
    EXPECT_TRUE(fs::is_empty(outside));
    ASSERT_EQ(sinks_.messages().size(), 1u);
    // The single message names the linked path followed by " is a link to ".
    EXPECT_NE(sinks_.messages()[0].find((Root() / c.linked).wstring() + L" is a link to "),
              std::wstring::npos);
  }
  fs::remove_all(outside);
}

TEST_F(PrepareImagesTest, UnreadablePartitionTableFailsWithoutHeader) {
  WritePlainImages();
  // A folder named partition.bin exists, so the partition layout is chosen, but reading it fails.
  fs::create_directories(ImageBin() / "partition.bin");  // present, but cannot be read
  EXPECT_FALSE(Prepare());
  // The table is read before head.bin is written, so a failed read leaves no header.
  EXPECT_FALSE(fs::exists(Head()));
  EXPECT_EQ(sinks_.messages(), std::vector<std::wstring>{
                                   L"读取 " + (ImageBin() / "partition.bin").wstring() + L" 文件失败"});
}

// The other three digest files are present and partition.bin exists, so the digest layout is still
// chosen. The one missing digest file fails the burn before any header is written.
TEST_F(PrepareImagesTest, MissingDigestFileFailsAndLeavesNoHeader) {
  WritePlainImages();
  WriteDigestFiles();
  fs::remove(ImageBin() / "dsp_md5.bin");
  WriteFile(ImageBin() / "partition.bin", PartitionTableBytes());
  EXPECT_FALSE(Prepare());
  EXPECT_FALSE(fs::exists(Head()));
  EXPECT_EQ(sinks_.messages(), std::vector<std::wstring>{
                                   L"读取 " + (ImageBin() / "dsp_md5.bin").wstring() + L" 文件失败"});
}

TEST_F(PrepareImagesTest, HeaderThatCannotBeCreated) {
  WritePlainImages();
  // In the legacy layout this folder makes the write fail with the generic message.
  fs::create_directories(Head());  // a folder in the header's place survives the deletion
  EXPECT_FALSE(Prepare());
  // The second call takes the partition layout, whose failure message names head.bin. No Clear was
  // called, so both messages are expected in order.
  WriteFile(ImageBin() / "partition.bin", PartitionTableBytes());
  EXPECT_FALSE(Prepare());
  EXPECT_EQ(sinks_.messages(),
            (std::vector<std::wstring>{L"文件操作失败", L"打开 " + Head().wstring() + L" 文件失败"}));
}

}  // namespace
