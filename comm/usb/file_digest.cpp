// File readers and MD5 digests (OpenSSL EVP).
#include "usb/FileDigest.h"

#include <glog/logging.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <new>

#include "zemora/code_page.h"
#include "zemora/path.h"

namespace file_digest {
namespace {

// unique_ptr never calls its deleter on a null pointer, so fclose only ever sees an opened file.
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Steps shared by both readers: existence, opening, size. Logs its own failures.
bool OpenForReading(const std::wstring& path, const std::string& ansiPath, FileHandle& file,
                    uint32_t& size) {
  // The error_code overloads keep filesystem failures from throwing. An error in exists counts as
  // "not exist".
  const std::filesystem::path native(Zemora::path::to_native(path));
  std::error_code ec;
  if (path.empty() || !std::filesystem::exists(native, ec)) {
    LOG(ERROR) << "file [" << ansiPath << "] not exist error!";
    return false;
  }
  file.reset(std::fopen(native.c_str(), "rb"));
  if (!file) {
    LOG(ERROR) << "open file [" << ansiPath << "] error!";
    return false;
  }
  const uintmax_t fullSize = std::filesystem::file_size(native, ec);
  if (ec) {
    LOG(ERROR) << "open file [" << ansiPath << "] error!";
    return false;
  }
  // Lengths travel as uint32_t, so larger files are refused rather than truncated.
  if (fullSize > std::numeric_limits<uint32_t>::max()) {
    LOG(ERROR) << "file [" << ansiPath << "] size is " << fullSize
               << ", larger than 4 GiB, refused!";
    return false;
  }
  size = static_cast<uint32_t>(fullSize);
  return true;
}

// Reads until the file delivers no more, asking for the bytes still missing each time.
bool ReadInto(std::FILE* file, unsigned char* buffer, uint32_t size, const std::string& ansiPath) {
  size_t done = 0;
  while (done < size) {
    const size_t got = std::fread(buffer + done, 1, size - done, file);
    if (got == 0) break;
    done += got;
  }
  if (std::ferror(file)) {
    LOG(ERROR) << "read file [" << ansiPath << "] error!";
    return false;
  }
  return true;
}

std::wstring DigestText(const unsigned char* data, size_t length) {
  char text[kMd5TextSize];
  CalBufferMd5(data, length, text);
  return Zemora::ANSI_to_Unicode(std::string(text));
}

}  // namespace

void CalBufferMd5(const unsigned char* data, size_t length, char (&md5Text)[kMd5TextSize]) {
  // Zeroed first so that on failure the text is empty; DigestsMatch then never counts it as a
  // match.
  std::memset(md5Text, 0, kMd5TextSize);
  unsigned char digest[EVP_MAX_MD_SIZE] = {};
  unsigned int digestLength = 0;
  static const unsigned char kNothing = 0;
  // Null data is replaced by a one-byte dummy with length 0, so it hashes as empty input.
  if (EVP_Digest(data != nullptr ? data : &kNothing, data != nullptr ? length : 0, digest,
                 &digestLength, EVP_md5(), nullptr) != 1 ||
      digestLength != 16) {
    LOG(ERROR) << "MD5 digest could not be computed!";
    return;
  }
  static const char kHex[] = "0123456789ABCDEF";
  // Each byte becomes two uppercase hex digits, so 0xA5 gives "A5". The 32 digits are ended by the
  // zeroed rest of the buffer.
  for (unsigned int i = 0; i < 16; ++i) {
    md5Text[2 * i] = kHex[digest[i] >> 4];
    md5Text[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
}

bool ReadFileContext(const std::wstring& path, std::unique_ptr<unsigned char[]>& content,
                     uint32_t& length) {
  const std::string ansiPath = Zemora::Unicode_to_ANSI(path);
  FileHandle file;
  uint32_t size = 0;
  if (!OpenForReading(path, ansiPath, file, size)) return false;
  length = size;
  // At least one byte is allocated so that an empty file still gets a buffer. The buffer is
  // value-initialised to zero, and the nothrow allocation fails without a log.
  content.reset(new (std::nothrow) unsigned char[size == 0 ? 1 : size]());
  if (!content) return false;
  return ReadInto(file.get(), content.get(), size, ansiPath);
}

bool ReadFileSomeSizeContext(const std::wstring& path, std::unique_ptr<unsigned char[]>& content,
                             const uint32_t& wantSize) {
  const std::string ansiPath = Zemora::Unicode_to_ANSI(path);
  FileHandle file;
  uint32_t size = 0;
  if (!OpenForReading(path, ansiPath, file, size)) return false;
  // Reading more than the file holds is refused; asking for fewer bytes reads only the file's
  // first wantSize bytes.
  if (wantSize > size) {
    LOG(ERROR) << "file [" << ansiPath << "] actual size is " << size << ", but you "
               << "want to read size is " << wantSize;
    return false;
  }
  content.reset(new (std::nothrow) unsigned char[wantSize == 0 ? 1 : wantSize]());
  if (!content) {
    LOG(ERROR) << "pFileContext is NULL!";
    return false;
  }
  return ReadInto(file.get(), content.get(), wantSize, ansiPath);
}

std::wstring CalFileMd5(const std::wstring& path) {
  std::unique_ptr<unsigned char[]> content;
  uint32_t length = 0;
  if (!ReadFileContext(path, content, length)) {
    LOG(ERROR) << "ReadFileContext [" << Zemora::Unicode_to_ANSI(path) << "] error!";
    // An empty result marks any read failure, and callers treat it as "no digest".
    return std::wstring();
  }
  return DigestText(content.get(), length);
}

std::wstring CalFileSomeSizeMd5(const std::wstring& path, const uint32_t& size) {
  std::unique_ptr<unsigned char[]> content;
  if (!ReadFileSomeSizeContext(path, content, size)) {
    LOG(ERROR) << "ReadFileSomeSizeContext [" << Zemora::Unicode_to_ANSI(path) << "] error!";
    return std::wstring();
  }
  return DigestText(content.get(), size);
}

}  // namespace file_digest
