// File readers and digests on real files in a temporary folder.
#include "usb/FileDigest.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "usb_test_support.h"
#include "test_environment.h"

namespace {

using namespace file_digest;
using usb_test::LogCapture;
using usb_test::TempDir;
using usb_test::WriteFile;

// Accepts exactly 32 characters of uppercase hexadecimal. Lowercase text fails, so this check also
// tests the case of the digest.
bool IsDigestText(const std::wstring& text) {
  if (text.size() != 32) return false;
  for (wchar_t c : text) {
    if (!((c >= L'0' && c <= L'9') || (c >= L'A' && c <= L'F'))) return false;
  }
  return true;
}

TEST(FileDigest, BlockDigestsMatchTheRfcVectors) {
  const struct {
    const char* message;
    const char* digest;
  } vectors[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& v : vectors) {
    char text[kMd5TextSize];
    // The buffer is filled with 'z' first so that EXPECT_STREQ can only pass if CalBufferMd5 wrote
    // the whole text and its terminator.
    std::memset(text, 'z', sizeof text);
    CalBufferMd5(reinterpret_cast<const unsigned char*>(v.message), std::strlen(v.message), text);
    EXPECT_STREQ(text, v.digest) << v.message;
  }
}

TEST(FileDigest, EmptyFileHasTheEmptyMessageDigest) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "empty.bin";
  WriteFile(file, "");
  std::unique_ptr<unsigned char[]> content;
  // The 99 is only there to show that the reader overwrites the length with 0 for an empty file.
  uint32_t length = 99;
  EXPECT_TRUE(ReadFileContext(file.wstring(), content, length));
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(CalFileMd5(file.wstring()), L"D41D8CD98F00B204E9800998ECF8427E");
  // Asking for 0 bytes of an empty file still gives the empty-message digest.
  EXPECT_EQ(CalFileSomeSizeMd5(file.wstring(), 0), L"D41D8CD98F00B204E9800998ECF8427E");
}

TEST(FileDigest, PrefixDigestAgreesWithWholeFileAndRefusesOneByteTooMany) {
  TempDir dir;
  const unsigned seed = corvane_test::Seed();
  std::mt19937 random(seed);
  std::string bytes(70001, '\0');
  for (char& b : bytes) b = static_cast<char>(random());
  const std::filesystem::path file = dir.path() / "image.bin";
  WriteFile(file, bytes);
  const uint32_t size = static_cast<uint32_t>(bytes.size());

  const std::wstring whole = CalFileMd5(file.wstring());
  EXPECT_TRUE(IsDigestText(whole));
  // Asking for exactly the file's size gives the same digest as reading the whole file.
  EXPECT_EQ(CalFileSomeSizeMd5(file.wstring(), size), whole);

  char prefix[kMd5TextSize];
  CalBufferMd5(reinterpret_cast<const unsigned char*>(bytes.data()), 1000, prefix);
  // The prefix text is not read as a C string. Only its 32 digest characters are compared.
  EXPECT_EQ(CalFileSomeSizeMd5(file.wstring(), 1000), std::wstring(prefix, prefix + 32));

  LogCapture log;
  // One byte past the 70001-byte file is refused with an empty result, and both sizes are logged.
  EXPECT_EQ(CalFileSomeSizeMd5(file.wstring(), size + 1), L"");
  EXPECT_TRUE(log.Has("file [" + file.string() + "] actual size is 70001, but you want to read "
                      "size is 70002",
                      google::GLOG_ERROR));
  EXPECT_TRUE(log.Has("ReadFileSomeSizeContext [" + file.string() + "] error!", google::GLOG_ERROR));
}

TEST(FileDigest, MissingFileIsReportedAndLeavesTheBufferAlone) {
  TempDir dir;
  const std::filesystem::path missing = dir.path() / "missing.bin";
  LogCapture log;
  EXPECT_EQ(CalFileMd5(missing.wstring()), L"");
  EXPECT_EQ(CalFileSomeSizeMd5(missing.wstring(), 6), L"");
  // Each of the two calls logs its own not-exist record, so the count is 2.
  EXPECT_EQ(log.Count("file [" + missing.string() + "] not exist error!", google::GLOG_ERROR), 2);
  EXPECT_TRUE(log.Has("ReadFileContext [" + missing.string() + "] error!"));
  EXPECT_TRUE(log.Has("ReadFileSomeSizeContext [" + missing.string() + "] error!"));

  std::unique_ptr<unsigned char[]> content(new unsigned char[1]{42});
  unsigned char* const before = content.get();
  uint32_t length = 7;
  // A failed read keeps the caller's buffer pointer and length exactly as they were.
  EXPECT_FALSE(ReadFileContext(missing.wstring(), content, length));
  EXPECT_EQ(content.get(), before);
  EXPECT_EQ(length, 7u);
}

TEST(FileDigest, ReaderReplacesTheCallersBuffer) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "six.bin";
  WriteFile(file, std::string("\x0A\x1B\x2C\x3D\x4E\x5F", 6));
  // The 100-byte buffer is replaced by the six file bytes. The 2-byte prefix read then replaces it
  // again.
  std::unique_ptr<unsigned char[]> content(new unsigned char[100]());
  uint32_t length = 0;
  ASSERT_TRUE(ReadFileContext(file.wstring(), content, length));
  ASSERT_EQ(length, 6u);
  EXPECT_EQ(content[0], 0x0A);
  EXPECT_EQ(content[5], 0x5F);
  ASSERT_TRUE(ReadFileSomeSizeContext(file.wstring(), content, 2));
  EXPECT_EQ(content[1], 0x1B);
}

TEST(FileDigest, FolderIsNotReadAsAFile) {
  TempDir dir;
  LogCapture log;
  // A folder path gives an empty digest, and the reader's error is logged.
  EXPECT_EQ(CalFileMd5(dir.wpath()), L"");
  EXPECT_TRUE(log.Has("ReadFileContext [", google::GLOG_ERROR));
}

}  // namespace
