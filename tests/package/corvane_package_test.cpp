// The corvane-package program, run as a child process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "child_process.h"
#include "package/BurnHeader.h"
#include "test_support.h"

using corvane_test::ReadWholeFile;

namespace {

using namespace package_test;

// Result of one tool run. exitCode stays -1 when the child could not be started, and out and err
// hold everything the child wrote to standard output and standard error.
struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Each test gets a fresh temporary folder, dir_. The child runs inside it and its captured streams
// are written there, so relative operands and leftover files never cross between tests.
class ToolTest : public ::testing::Test {
 protected:
  // Puts the program path in front of args, which is taken by value for that reason. It runs the
  // child with its streams sent to two files in Dir(), waits up to five minutes, and returns the
  // exit code with both files read back.
  ToolRun Tool(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {}) {
    args.insert(args.begin(), CORVANE_PACKAGE_TOOL);
    const std::string outPath = (dir_.path() / ".out").string();
    const std::string errPath = (dir_.path() / ".err").string();
    corvane_test::ChildProcess::Setup setup;
    setup.argv = std::move(args);
    setup.stdoutFile = outPath;
    setup.stderrFile = errPath;
    setup.folder = dir_.path().string();  // relative operands are the test's files
    // Any extraEnv entries follow the CORVANE_ROOT entry.
    // PrepareUsesTheEnvironmentRootAndFactoryMode passes its root this way rather than with
    // --root.
    setup.environment = {"CORVANE_ROOT"};
    setup.environment.insert(setup.environment.end(), extraEnv.begin(), extraEnv.end());
    corvane_test::ChildProcess tool(setup);
    ToolRun run;
    // A start failure marks the test failed but still returns a run with exitCode -1 and empty
    // streams. The caller's own exit-code assertions then fail instead of reading missing files.
    if (!tool.Started()) {
      ADD_FAILURE() << "cannot start " << setup.argv[0];
      return run;
    }
    // The files are read only after Finish returns, so they hold the child's complete output.
    run.exitCode = tool.Finish(std::chrono::minutes(5));
    run.out = ReadWholeFile(outPath);
    run.err = ReadWholeFile(errPath);
    // Removing the capture files leaves Dir() holding only the test's own files for the folder
    // scans and Tree comparisons that follow.
    fs::remove(outPath);
    fs::remove(errPath);
    return run;
  }

  fs::path Dir() const { return dir_.path(); }

  TempDir dir_;
};

TEST_F(ToolTest, PackListAndPrepareRoundTrip) {
  WriteFile(Dir() / "src/boot.bin", "hello");
  WriteFile(Dir() / "src/spl.bin", std::string("\n2\n\0", 4));
  WriteFile(Dir() / "src/app.bin", "");
  fs::create_directories(Dir() / "src/ignored-folder");

  ToolRun pack = Tool({"pack", (Dir() / "out.bin").string(), (Dir() / "src").string()});
  ASSERT_EQ(pack.exitCode, 0) << pack.err;
  EXPECT_EQ(ReadWholeFile(Dir() / "out.bin"),
            "app.bin\n0\nboot.bin\n5\nhellospl.bin\n4\n" + std::string("\n2\n\0", 4));

  // list prints each record's name and a digest per record, then a count, here "3 records".
  ToolRun list = Tool({"list", (Dir() / "out.bin").string()});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_NE(list.out.find("boot.bin"), std::string::npos);
  EXPECT_NE(list.out.find("5d41402abc4b2a76b9719d911017c592"), std::string::npos);  // "hello"
  EXPECT_NE(list.out.find("d41d8cd98f00b204e9800998ecf8427e"), std::string::npos);  // empty
  EXPECT_NE(list.out.find("3 records"), std::string::npos);

  fs::create_directories(Dir() / "station");
  // prepare unpacks into station/addtion/Image/ImageBin and writes head.bin there. It uses --rate
  // 460800 as the high rate and drops the dsp and pcm items, so its report names the legacy layout
  // with 4 entries and never mentions dsp.bin.
  ToolRun prepare = Tool({"--root", (Dir() / "station").string(), "prepare", "--package",
                      (Dir() / "out.bin").string(), "--rate", "460800", "--without", "dsp,pcm"});
  ASSERT_EQ(prepare.exitCode, 0) << prepare.err;
  const fs::path imageBin = Dir() / "station/addtion/Image/ImageBin";
  for (const char* name : {"boot.bin", "spl.bin", "app.bin"}) {
    EXPECT_EQ(ReadWholeFile(imageBin / name), ReadWholeFile(Dir() / "src" / name)) << name;
  }
  EXPECT_NE(prepare.out.find("legacy, high rate 460800, 4 entries"), std::string::npos)
      << prepare.out;
  EXPECT_EQ(prepare.out.find("dsp.bin"), std::string::npos);

  // head reads the written header back. It reports a detected layout, since none is given with
  // --layout, and prints each entry's size in hex and in decimal, for example 0x4 (4).
  ToolRun head = Tool({"head", (imageBin / "head.bin").string()});
  ASSERT_EQ(head.exitCode, 0) << head.err;
  EXPECT_NE(head.out.find("layout: legacy (detected)"), std::string::npos) << head.out;
  EXPECT_NE(head.out.find("entry 0: index 0 size 0x4 (4)"), std::string::npos) << head.out;
}

// No --root is given, so the root comes from CORVANE_ROOT. In --factory mode head.bin goes into
// factorytest. Its first little-endian word is the HBAUDRATE from tarvikdebug.ini, here 3000000,
// and no addtion folder is created.
TEST_F(ToolTest, PrepareUsesTheEnvironmentRootAndFactoryMode) {
  fs::create_directories(Dir() / "factorytest");
  WriteFile(Dir() / "tarvikdebug.ini", "[UARTOPTION]\nHBAUDRATE=3000000\n");
  ToolRun run = Tool({"prepare", "--factory"}, {"CORVANE_ROOT=" + Dir().string()});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  const auto head = ReadBytes(Dir() / "factorytest/head.bin");
  ASSERT_EQ(head.size(), 1024u);
  EXPECT_EQ(ReadLe32(head.data()), 3000000u);
  EXPECT_NE(run.out.find("factorytest/rtthread.bin"), std::string::npos);
  EXPECT_FALSE(fs::exists(Dir() / "addtion"));
}

TEST_F(ToolTest, FailuresGiveAMessageAndANonZeroExit) {
  // Input files for the cases below. bad.bin declares 100 bytes but holds 5, twice.bin names a.bin
  // twice, and 10abc.bin has letters after its size. c:d.bin has a colon in its file name, which
  // pack refuses as a record name.
  WriteFile(Dir() / "bad.bin", "evil.bin\n100\nshort");
  WriteFile(Dir() / "empty.bin", "");
  WriteFile(Dir() / "twice.bin", "a.bin\n1\nxa.bin\n1\ny");
  WriteFile(Dir() / "10abc.bin", "a.bin\n10abc\n0123456789");
  WriteFile(Dir() / "c:d.bin", "x");
  fs::create_directories(Dir() / "station");
  const struct {
    std::vector<std::string> args;
    int exitCode;
    const char* says;
  } cases[] = {
      {{}, 2, "a command is needed"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"list"}, 2, "list needs"},
      {{"list", (Dir() / "bad.bin").string()}, 1, "beyond the end"},
      {{"list", (Dir() / "missing.bin").string()}, 1, "cannot open"},
      {{"list", (Dir() / "empty.bin").string()}, 1, "empty.bin: the package holds no records"},
      {{"list", (Dir() / "twice.bin").string()}, 1, "two records are named \"a.bin\""},
      {{"list", (Dir() / "10abc.bin").string()}, 1, "size line \"10abc\" of \"a.bin\""},
      {{"pack", (Dir() / "p.bin").string(), (Dir() / "c:d.bin").string()}, 1, "record name"},
      {{"pack", (Dir() / "p.bin").string(), (Dir() / "nothing").string()}, 1, "not a regular"},
      {{"head", (Dir() / "bad.bin").string()}, 1, "no burn header layout"},
      {{"head", "--layout", "round", (Dir() / "bad.bin").string()}, 2, "unknown layout"},
      {{"--root", (Dir() / "nowhere").string(), "prepare"}, 1, "does not exist"},
      {{"--root", (Dir() / "station").string(), "prepare", "--without", "boot"}, 2, "--without"},
      {{"--root", (Dir() / "station").string(), "prepare", "--rate", "fast"}, 2, "--rate"},
      {{"--root", (Dir() / "station").string(), "prepare", "--package",
        (Dir() / "bad.bin").string()},
       1, "preparation failed"},
      {{"--root", (Dir() / "station").string(), "prepare", "--factory"}, 1, "文件操作失败"},
      {{"--root"}, 2, "--root"},
      // Each command's own options: errors name the option and end with exit 2.
      {{"head", "--bogus", (Dir() / "bad.bin").string()}, 2, "unknown option --bogus"},
      {{"head", (Dir() / "bad.bin").string(), "--layout"}, 2, "option --layout needs a value"},
      {{"list", "-x", (Dir() / "bad.bin").string()}, 2, "unknown option -x"},
      {{"pack", "--fast", (Dir() / "p.bin").string(), (Dir() / "c:d.bin").string()}, 2,
       "unknown option --fast"},
      {{"--root", (Dir() / "station").string(), "prepare", "--rate"}, 2,
       "option --rate needs a value"},
      {{"--root", (Dir() / "station").string(), "prepare", "--package=", "--factory"}, 2,
       "option --package needs a value"},
      {{"--root", (Dir() / "station").string(), "prepare", "--factory=yes"}, 2,
       "option --factory takes no value"},
      {{"--root", (Dir() / "station").string(), "prepare", "--root", "x"}, 2,
       "unknown option --root"},
      {{"keygen", "--out="}, 2, "option --out needs a value"},
      {{"keygen", "--out", (Dir() / "k.pem").string(), "extra"}, 2, "unexpected argument"},
      {{"sign", "--key"}, 2, "option --key needs a value"},
      {{"verify", "--keys=", (Dir() / "bad.bin").string()}, 2, "option --keys needs a value"},
      {{"verify", "--key", "k", (Dir() / "bad.bin").string()}, 2, "unknown option --key"},
      {{"-v", "--bogus", "list", (Dir() / "bad.bin").string()}, 2, "unknown option --bogus"},
  };
  // Usage errors end with exit 2: a missing command, an unknown option, an option without a value,
  // or a stray operand. Failures of the input or the file system end with exit 1. Each case must
  // also print its fragment on standard error, and the joined argument line in the trace shows
  // which case failed.
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    SCOPED_TRACE(line);
    ToolRun run = Tool(c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // A failed pack leaves neither the package nor its temporary file.
  for (const auto& entry : fs::directory_iterator(Dir())) {
    // rfind with position 0 is a starts-with test. No entry beginning with p.bin may remain after
    // the failed packs, neither the package nor a temporary name built on it.
    EXPECT_EQ(entry.path().filename().string().rfind("p.bin", 0), std::string::npos)
        << entry.path();
  }
  // --help alone exits 0. The keygen cases that ended in a usage error must not have written
  // k.pem.
  EXPECT_EQ(Tool({"--help"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(Dir() / "k.pem"));
}

// Every command has its own --help; a word after the command that names another command is an
// operand of the first.
TEST_F(ToolTest, CommandsHaveTheirOwnHelpAndOperands) {
  const struct {
    const char* command;
    const char* shows;
  } helps[] = {
      {"pack", "Usage: corvane-package pack PACKAGE DIR\n"},
      {"list", "Usage: corvane-package list PACKAGE\n"},
      {"head", "  --layout L "},
      {"prepare", "  --without LIST "},
      {"keygen", "  --out NAME.pem "},
      {"sign", "  --key KEY.pem "},
      {"verify", "  --keys DIR "},
  };
  for (const auto& h : helps) {
    SCOPED_TRACE(h.command);
    // Each command's --help goes to standard output with exit 0. It shows that command's own usage
    // or option line plus the shared "-h, --help" line.
    ToolRun run = Tool({h.command, "--help"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find(h.shows), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("  -h, --help "), std::string::npos) << run.out;
  }
  ToolRun overview = Tool({"help"});
  EXPECT_EQ(overview.exitCode, 0);
  EXPECT_NE(overview.out.find("Usage: corvane-package [-v] [--root DIR] COMMAND"),
            std::string::npos)
      << overview.out;
  // An error after a command points the operator to that command's help rather than the general
  // one.
  ToolRun error = Tool({"sign", "--bogus"});
  EXPECT_NE(error.err.find("Try 'corvane-package sign --help'."), std::string::npos) << error.err;

  WriteFile(Dir() / "list", "x");
  WriteFile(Dir() / "head", "y");
  // The child runs in Dir(), so "list" and "head" after pack are file operands even though they
  // name commands. The records keep the operand order, list then head, not name order, and each
  // record takes the operand's file name.
  ToolRun pack = Tool({"pack", "out.bin", "list", "head"});
  ASSERT_EQ(pack.exitCode, 0) << pack.err;
  EXPECT_EQ(ReadWholeFile(Dir() / "out.bin"), "list\n1\nxhead\n1\ny");
}

// The package replaces only a regular file: a device, a pipe, a folder or a link at the output
// path is refused and left as it was.
TEST_F(ToolTest, OutputThatIsNotARegularFileIsRefused) {
  // One case per non-regular output: a pipe, a folder, and a link to a regular file. /dev/null is
  // checked after the loop.
  WriteFile(Dir() / "src/boot.bin", "hello");
  ASSERT_EQ(::mkfifo((Dir() / "fifo").c_str(), 0600), 0);
  fs::create_directories(Dir() / "folder");
  WriteFile(Dir() / "target.bin", "old");
  fs::create_symlink(Dir() / "target.bin", Dir() / "link.bin");
  struct Case {
    const char* name;
    fs::path output;
    fs::file_type type;
  } cases[] = {
      {"fifo", Dir() / "fifo", fs::file_type::fifo},
      {"folder", Dir() / "folder", fs::file_type::directory},
      {"link", Dir() / "link.bin", fs::file_type::symlink},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolRun run = Tool({"pack", c.output.string(), (Dir() / "src").string()});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("exists and is not a regular file"), std::string::npos) << run.err;
    // symlink_status looks at the path itself. The pipe stays a pipe, the folder a folder, and the
    // link a link that was neither replaced nor followed.
    EXPECT_EQ(fs::symlink_status(c.output).type(), c.type);
  }
  // /dev/null stands for any device (the refusal comes before any permission question).
  ToolRun run = Tool({"pack", "/dev/null", (Dir() / "src").string()});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("/dev/null exists and is not a regular file"), std::string::npos);
  // The link's target keeps "old", so refusing the link also left the file it points to unwritten.
  EXPECT_EQ(ReadWholeFile(Dir() / "target.bin"), "old");
  // Nothing temporary is left beside the refused outputs.
  for (const auto& entry : fs::directory_iterator(Dir())) {
    // No temporary file made for a refused output may stay behind, neither one with a leftover
    // template name nor one named after the pipe.
    EXPECT_EQ(entry.path().filename().string().find(".XXXXXX"), std::string::npos);
    EXPECT_EQ(entry.path().filename().string().find("fifo."), std::string::npos) << entry.path();
  }
}

// Reading commands given a folder or a pipe end with a message, never an uncaught exception.
TEST_F(ToolTest, ReadingCommandsRefuseWhatIsNotAFile) {
  ASSERT_EQ(::mkfifo((Dir() / "fifo").c_str(), 0600), 0);
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"head", Dir().string()}, "is a folder, not a head.bin"},
      {{"head", "--layout", "legacy", Dir().string()}, "is a folder, not a head.bin"},
      {{"head", (Dir() / "fifo").string()}, "is not a regular file, not a head.bin"},
      {{"list", Dir().string()}, "is not a file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    ToolRun run = Tool(c.args);
    // Every refusal here is an ordinary failure with exit 1 and a message. Only a caught error
    // leads to that, so an uncaught exception would fail the check.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

// keygen, sign and verify from the command line: the round trip, and each refusal with its own
// non-zero exit and a message naming the package.
TEST_F(ToolTest, KeygenSignAndVerify) {
  const std::string key = (Dir() / "line1.pem").string();
  ToolRun keygen = Tool({"keygen", "--out", key});
  ASSERT_EQ(keygen.exitCode, 0) << keygen.err;
  struct stat info {};
  ASSERT_EQ(::stat(key.c_str(), &info), 0);
  // The private key must be readable and writable by its owner only, mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // keygen writes the public key beside the private one, with .pub.pem in place of .pem.
  ASSERT_TRUE(fs::exists(Dir() / "line1.pub.pem"));
  // A second keygen to the same name ends with exit 1 and leaves the existing key in place.
  EXPECT_EQ(Tool({"keygen", "--out", key}).exitCode, 1);  // never over a key
  fs::create_directories(Dir() / "keys");
  // verify's keys folder gets the public key as line1.pem. That folder is later reached both
  // through --keys and through TRUSTED_KEYS.
  fs::copy_file(Dir() / "line1.pub.pem", Dir() / "keys/line1.pem");

  const std::string package = (Dir() / "flash_all.bin").string();
  WriteFile(package, "boot.bin\n4\nboot");
  // verify fails with exit 1 on a package that has no signature, and the message names the
  // package.
  ToolRun unsigned_ = Tool({"verify", "--keys", (Dir() / "keys").string(), package});
  EXPECT_EQ(unsigned_.exitCode, 1);
  EXPECT_NE(unsigned_.err.find(package + " is refused: it is not signed"), std::string::npos)
      << unsigned_.err;

  ToolRun sign = Tool({"sign", "--key", key, package});
  ASSERT_EQ(sign.exitCode, 0) << sign.err;
  // The --keys=VALUE form is accepted the same way as --keys VALUE.
  ToolRun verify = Tool({"verify", "--keys=" + (Dir() / "keys").string(), package});
  EXPECT_EQ(verify.exitCode, 0) << verify.err;
  EXPECT_NE(verify.out.find("signed by key"), std::string::npos) << verify.out;

  // Without --keys the station's TRUSTED_KEYS is used.
  WriteFile(Dir() / "tarvikdebug.ini", "[SECURITY]\nTRUSTED_KEYS=keys\n");
  // With --root set to Dir(), the relative TRUSTED_KEYS value "keys" reaches the same folder that
  // --keys named above.
  EXPECT_EQ(Tool({"--root", Dir().string(), "verify", package}).exitCode, 0);
  // Changing the case of the data keeps the package's size and record layout but changes its
  // bytes. verify therefore refuses it as not the signed package.
  WriteFile(package, "boot.bin\n4\nBOOT");
  ToolRun changed = Tool({"--root", Dir().string(), "verify", package});
  EXPECT_EQ(changed.exitCode, 1);
  EXPECT_NE(changed.err.find("not the package that was signed"), std::string::npos) << changed.err;

  fs::remove(Dir() / "tarvikdebug.ini");
  for (const std::vector<std::string>& usage :
       {std::vector<std::string>{"verify", package}, {"keygen"}, {"sign", package},
        {"sign", "--key", key}, {"verify", "--keys"}}) {
    // With no tarvikdebug.ini left, verify without --keys has no key source. It ends with exit 2
    // like keygen and sign with a missing key or operand.
    EXPECT_EQ(Tool(usage).exitCode, 2) << usage.back();
  }
}

// Careless and hostile packages and folders given to prepare: each bad one ends with exit 1 and a
// message naming the package (or the link) and the reason, the image folder keeps the earlier
// package, and nothing outside the station folder changes. The good ones stay good.
TEST_F(ToolTest, PrepareRefusesBadInputAndTouchesNothingOutside) {
  const fs::path station = Dir() / "station";
  const fs::path imageBin = station / "addtion/Image/ImageBin";
  const fs::path outside = Dir() / "outside";
  // Three records of "old" are prepared before every case. A refused package must leave all three,
  // and a good one must replace the whole set.
  const std::string earlier = "boot.bin\n3\nold" "app.bin\n3\nold" "partition.bin\n3\nold";
  struct Case {
    const char* what;
    std::string package;
    const char* linked;  // a level of the image folder made a link to `outside`, or null
    int exitCode;
    std::string says;
  };
  const Case cases[] = {
      {"good", "boot.bin\n3\nnew" "app.bin\n3\nnew", nullptr, 0, ""},
      {"good, CRLF size lines", "boot.bin\n3\r\nnew", nullptr, 0, ""},
      {"empty", "", nullptr, 1, "holds no records"},
      {"only line ends", "\n\n", nullptr, 1, "holds no records"},
      {"truncated", "boot.bin\n3\nnewapp.bin\n30\nne", nullptr, 1, "beyond the end"},
      {"letters in the size", "boot.bin\n10abc\nnew", nullptr, 1, "size line \"10abc\""},
      {"empty size line", "boot.bin\n\nnew", nullptr, 1, "size line \"\""},
      {"two records of one name", "app.bin\n1\nxapp.bin\n1\ny", nullptr, 1,
       "two records are named \"app.bin\""},
      {"escaping name", "../../evil.bin\n1\nx", nullptr, 1, "refused record name"},
      {"linked image folder", "app.bin\n3\nnew", "addtion/Image/ImageBin", 1,
       (imageBin.string() + " is a link to " + outside.string())},
      {"linked addtion", "app.bin\n3\nnew", "addtion", 1,
       ((station / "addtion").string() + " is a link to " + outside.string())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from a freshly built station and outside folder, with the earlier package
    // already prepared. One case's leftovers cannot make the next pass or fail.
    fs::remove_all(station);
    fs::remove_all(outside);
    fs::create_directories(station);
    WriteFile(outside / "app.bin", "keep");
    WriteFile(outside / "Image/ImageBin/app.bin", "keep");
    WriteFile(Dir() / "earlier.bin", earlier);
    ASSERT_EQ(Tool({"--root", station.string(), "prepare", "--package",
                    (Dir() / "earlier.bin").string()})
                  .exitCode,
              0);
    // The chosen level of the image path is replaced by a directory link to outside. This is done
    // after the earlier prepare, so that prepare still wrote into real folders.
    if (c.linked != nullptr) {
      fs::remove_all(station / c.linked);
      fs::create_directory_symlink(outside, station / c.linked);
    }
    const std::set<std::string> stationBefore = Tree(station);
    const std::set<std::string> outsideBefore = Tree(outside);
    const fs::path package = Dir() / "flash_all.bin";
    WriteFile(package, c.package);

    ToolRun run = Tool({"--root", station.string(), "prepare", "--package", package.string()});
    EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
    // The outside folder must be unchanged in every case, good or bad, linked or not.
    EXPECT_EQ(Tree(outside), outsideBefore);
    EXPECT_EQ(ReadWholeFile(outside / "app.bin"), "keep");
    EXPECT_EQ(ReadWholeFile(outside / "Image/ImageBin/app.bin"), "keep");
    if (c.exitCode == 0) {
      EXPECT_EQ(ReadWholeFile(imageBin / "boot.bin"), "new");
      // After a good package partition.bin is gone. The image folder then holds only the new
      // package's items, not a mix with the earlier ones.
      EXPECT_FALSE(fs::exists(imageBin / "partition.bin"));
      continue;
    }
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    // Linked cases check only the message, which names the link rather than the package, and the
    // outside folder. Their station tree already differs from a plain one because of the link.
    if (c.linked == nullptr) {
      EXPECT_NE(run.err.find(package.string()), std::string::npos) << run.err;
      EXPECT_EQ(Tree(station), stationBefore);
      for (const char* name : {"boot.bin", "app.bin", "partition.bin"}) {
        EXPECT_EQ(ReadWholeFile(imageBin / name), "old") << name;
      }
    }
  }
}

}  // namespace
