/*
 * Tests Zemora::path in four areas. The string splitting functions are run over a table of
 * drive-letter and Linux inputs. File queries and CreateDir run on real entries in a temporary
 * folder. The executable and loaded-module lookups are checked against /proc/self/exe and
 * libraries in this process. The per-process folder caches are checked by running the probe
 * program under a chosen name and environment. Expected values use forward slashes, as the
 * functions produce them.
 */
#include "zemora/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"
#include "zemora/code_page.h"

using namespace std::string_literals;
namespace fs = std::filesystem;

namespace {

using corvane_test::ChildResult;
using corvane_test::RunChild;

// One input with the expected result of each of the four splitting calls; every output uses '/'
// whatever separators the input had.
struct SplitCase {
  std::wstring input;
  std::wstring dirname;
  std::wstring basename;
  std::pair<std::wstring, std::wstring> split;
  std::pair<std::wstring, std::wstring> splitext;
};

TEST(PathSplitting, FollowsThePathModel) {
  // Across the table, dirname drops trailing separators but keeps a root such as "C:/" or "/".
  // basename drops only the last extension. split names a path that ends in a separator ".".
  // splitext joins the folder and stem with '/', so a bare name gains a leading slash.
  const SplitCase cases[] = {
      {L"C:\\Tools\\Burn\\tool.exe",
       L"C:/Tools/Burn",
       L"tool",
       {L"C:/Tools/Burn", L"tool.exe"},
       {L"C:/Tools/Burn/tool", L".exe"}},
      {L"C:/Tools/archive.tar.gz",
       L"C:/Tools",
       L"archive.tar",
       {L"C:/Tools", L"archive.tar.gz"},
       {L"C:/Tools/archive.tar", L".gz"}},
      {L"C:\\Tools\\Burn\\",
       L"C:/Tools/Burn",
       L"",
       {L"C:/Tools/Burn", L"."},
       {L"C:/Tools/Burn/", L"."}},
      {L"tool.exe", L"", L"tool", {L"", L"tool.exe"}, {L"/tool", L".exe"}},
      // Root name and root separator.
      {L"C:\\x.exe", L"C:/", L"x", {L"C:/", L"x.exe"}, {L"C:/x", L".exe"}},
      {L"C:x.exe", L"C:", L"x", {L"C:", L"x.exe"}, {L"C:/x", L".exe"}},
      {L"/usr/lib/libz.so.1",
       L"/usr/lib",
       L"libz.so",
       {L"/usr/lib", L"libz.so.1"},
       {L"/usr/lib/libz.so", L".1"}},
      {L"/boot.bin", L"/", L"boot", {L"/", L"boot.bin"}, {L"/boot", L".bin"}},
      // Runs of mixed separators count as one.
      {L"a\\\\b//\\c.txt", L"a/b", L"c", {L"a/b", L"c.txt"}, {L"a/b/c", L".txt"}},
      {L"Image/ImageBin//",
       L"Image/ImageBin",
       L"",
       {L"Image/ImageBin", L"."},
       {L"Image/ImageBin/", L"."}},
      {L"README", L"", L"README", {L"", L"README"}, {L"/README", L""}},
      // A colon after a separator is part of a Linux name, not a drive.
      {L"/data/a:b.log", L"/data", L"a:b", {L"/data", L"a:b.log"}, {L"/data/a:b", L".log"}},
      // Read up to the first NUL.
      {L"/opt/x.bin\0/ignored/y.txt"s, L"/opt", L"x", {L"/opt", L"x.bin"}, {L"/opt/x", L".bin"}},
      // Root only.
      {L"/", L"/", L"", {L"/", L""}, {L"/", L""}},
      {L"", L"", L"", {L"", L""}, {L"/", L""}},
  };
  for (const SplitCase& c : cases) {
    const std::string shown = Zemora::Unicode_to_UTF8(c.input);
    EXPECT_EQ(Zemora::path::dirname(c.input), c.dirname) << shown;
    EXPECT_EQ(Zemora::path::basename(c.input), c.basename) << shown;
    EXPECT_EQ(Zemora::path::split(c.input), c.split) << shown;
    EXPECT_EQ(Zemora::path::splitext(c.input), c.splitext) << shown;
  }
}

class TempFolder : public ::testing::Test {
 protected:
  // Converts a narrow native path into the wide string that Zemora::path takes.
  std::wstring Wide(const fs::path& p) const { return Zemora::path::from_native(p.string()); }

  corvane_test::TempDir tmp_{"common_text"};
  // Declared after tmp_, so it is initialized from a TempDir that is already constructed;
  // reordering these members would break that.
  fs::path root_ = tmp_.path();
};

TEST_F(TempFolder, QueriesOnFilesFoldersAndOtherEntries) {
  const fs::path file = root_ / "\xE4\xB8\x8B\xE8\xBD\xBD.bin";  // a non-ASCII name
  std::ofstream(file) << "12345";
  // A FIFO exists but is neither a file nor a folder, and the table expects size 0 for it.
  ASSERT_EQ(mkfifo((root_ / "fifo").c_str(), 0600), 0);
  // A link to a missing target does not exist and the link to the file counts as the file with its
  // size, so the queries follow links.
  fs::create_symlink(root_ / "nowhere", root_ / "dangling");
  fs::create_symlink(file, root_ / "link");

  struct Case {
    fs::path path;
    bool isdir, isfile, exists;
    uint64_t size;
  };
  const Case cases[] = {
      {root_, true, false, true, 0},
      {file, false, true, true, 5},
      {root_ / "link", false, true, true, 5},
      {root_ / "fifo", false, false, true, 0},
      {root_ / "dangling", false, false, false, 0},
      {root_ / "missing.bin", false, false, false, 0},
      {"", false, false, false, 0},
  };
  for (const Case& c : cases) {
    const std::wstring p = Wide(c.path);
    EXPECT_EQ(Zemora::path::isdir(p), c.isdir) << c.path;
    EXPECT_EQ(Zemora::path::isfile(p), c.isfile) << c.path;
    EXPECT_EQ(Zemora::path::exists(p), c.exists) << c.path;
    // Sizes are checked only for entries that are not folders.
    if (!Zemora::path::isdir(p)) {
      EXPECT_EQ(Zemora::path::file_size(p), c.size) << c.path;
    }
  }
  // The path is read only up to the NUL, so the trailing text does not change the answer.
  EXPECT_EQ(Zemora::path::file_size(Wide(file) + L"\0trailing"s), 5u);
}

TEST_F(TempFolder, CreateDirMakesOneFolder) {
  std::wstring fresh = Wide(root_ / "Logs");
  const std::wstring before = fresh;
  // CreateDir takes a non-const reference, yet the string is checked to come back unchanged.
  EXPECT_TRUE(Zemora::path::CreateDir(fresh));
  EXPECT_EQ(fresh, before);
  EXPECT_TRUE(fs::is_directory(root_ / "Logs"));

  EXPECT_FALSE(Zemora::path::CreateDir(fresh));  // already there

  std::wstring deep = Wide(root_ / "a" / "b");
  // Only one level is created: with the parent missing the call fails and leaves nothing behind.
  EXPECT_FALSE(Zemora::path::CreateDir(deep));
  EXPECT_FALSE(fs::exists(root_ / "a"));

  std::wstring empty;
  // An empty path fails rather than creating anything.
  EXPECT_FALSE(Zemora::path::CreateDir(empty));
}

TEST(ProgramFolders, AppdirIsTheExecutablesFolder) {
  const fs::path exe = fs::read_symlink("/proc/self/exe");
  EXPECT_EQ(Zemora::path::app(), Zemora::path::from_native(exe.string()));
  EXPECT_EQ(Zemora::path::appdir(), Zemora::path::from_native(exe.parent_path().string()));
  // No trailing separator, so appending "/Logs" gives a single slash.
  EXPECT_NE(Zemora::path::appdir().back(), L'/');
  // The same address on both calls shows appdir returns one cached string.
  EXPECT_EQ(&Zemora::path::appdir(), &Zemora::path::appdir());
  EXPECT_EQ(Zemora::path::appdir() + L"/Logs",
            Zemora::path::from_native((exe.parent_path() / "Logs").string()));
  // A null or empty module name means the executable itself.
  EXPECT_EQ(Zemora::path::module(nullptr), Zemora::path::app());
  EXPECT_EQ(Zemora::path::moduledir(L""), Zemora::path::appdir());
}

TEST(ProgramFolders, ModuleFindsLoadedSharedObjects) {
  // A full file name and a bare name without prefix or suffix must both resolve.
  for (const wchar_t* name : {L"libZemCommon.so", L"ZemCommon"}) {
    const std::wstring path = Zemora::path::module(name);
    // The loaded file is named by the library's ABI number: libZemCommon.so.1.
    EXPECT_EQ(Zemora::path::split(path).second.rfind(L"libZemCommon.so", 0), 0u)
        << Zemora::Unicode_to_UTF8(path);
    EXPECT_TRUE(Zemora::path::isfile(path));
  }
  // Versioned system libraries answer to their base name.
  const std::wstring libc = Zemora::path::module(L"libc.so");
  EXPECT_TRUE(Zemora::path::isfile(libc)) << Zemora::Unicode_to_UTF8(libc);
  // The bare name "libc" resolves to the same file.
  EXPECT_EQ(Zemora::path::module(L"libc"), libc);

  // A library that is not loaded gives empty strings.
  EXPECT_EQ(Zemora::path::module(L"libNotLoadedAnywhere.so"), L"");
  EXPECT_EQ(Zemora::path::moduledir(L"libNotLoadedAnywhere.so"), L"");
}

// Splits the child's output at newlines; a final newline adds no empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(TempFolder, ProbeUnderADottedNameAndChosenEnvironment) {
  const fs::path probe = root_ / "tool.setup.exe";
  // The name has two dots, so appname(false) can be seen to cut at the first dot ("tool") while
  // appname(true) keeps the whole name.
  fs::copy_file(PATH_PROBE, probe);
  // Gives the owner read, write and execute permission, so the copy can be run.
  fs::permissions(probe, fs::perms::owner_all);
  const std::string tmp = (root_ / "tmp").string();

  ChildResult run = RunChild(probe.string(), {},
                             {"TMPDIR=" + tmp, "HOME=/home/operator",
                              "XDG_CONFIG_HOME=/srv/config/", "XDG_DESKTOP_DIR=relative/ignored"});
  ASSERT_EQ(run.status, 0) << run.err;
  // Lines are in the probe's print order. TMPDIR gains a trailing slash and XDG_CONFIG_HOME loses
  // one. The relative XDG_DESKTOP_DIR is ignored in favour of HOME/Desktop.
  const std::vector<std::string> expected = {probe.string(),          root_.string(), "tool",
                                             "tool.setup.exe",        tmp + "/",      "/srv/config",
                                             "/home/operator/Desktop"};
  EXPECT_EQ(Lines(run.out), expected);

  // With only HOME set, temp falls back to "/tmp/" and appdata to HOME/.config, and HOME's
  // trailing slash is not doubled.
  run = RunChild(probe.string(), {}, {"HOME=/home/operator/"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> defaults = {
      probe.string(),           root_.string(),          "tool", "tool.setup.exe", "/tmp/",
      "/home/operator/.config", "/home/operator/Desktop"};
  EXPECT_EQ(Lines(run.out), defaults);
}

}  // namespace
