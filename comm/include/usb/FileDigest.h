#pragma once
// MD5 digests of files and memory blocks as 32 upper-case hexadecimal digits, and the whole-file
// readers they use. Shared by the DFU engine's read-back check and the UART script's check step.
//
// Failures are logged (ERROR) and reported by the result; a digest operation that fails returns
// an empty text. File sizes are 32-bit: larger files are refused.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zemora/export.h"

namespace file_digest {

// 32 digits and a terminating NUL.
constexpr size_t kMd5TextSize = 33;

// Writes the digest of the block into md5Text (zeroed first).
ZEM_EXPORT void CalBufferMd5(const unsigned char* data, size_t length,
                             char (&md5Text)[kMd5TextSize]);

// Reads the whole file into a new array (replacing whatever content held) and reports its length.
// On failure content is left as it was, or empty when no array could be obtained.
ZEM_EXPORT bool ReadFileContext(const std::wstring& path, std::unique_ptr<unsigned char[]>& content,
                                uint32_t& length);
// Reads the first wantSize bytes of the file into a new array of exactly that size; refuses a
// size larger than the file.
ZEM_EXPORT bool ReadFileSomeSizeContext(const std::wstring& path,
                                        std::unique_ptr<unsigned char[]>& content,
                                        const uint32_t& wantSize);

// Digest of the whole file, or empty on failure.
ZEM_EXPORT std::wstring CalFileMd5(const std::wstring& path);
// Digest of the first size bytes of the file, or empty on failure (also when the file is shorter).
ZEM_EXPORT std::wstring CalFileSomeSizeMd5(const std::wstring& path, const uint32_t& size);

}  // namespace file_digest
