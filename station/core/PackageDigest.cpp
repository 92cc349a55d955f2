/*
 * Streams a file through OpenSSL's EVP MD5 in 64 KiB chunks and writes the digest as lower-case
 * hex. A failure to open, initialise, read or finish gives an empty string.
 */
#include "core/PackageDigest.h"

#include <openssl/evp.h>

#include <cstdio>
#include <memory>

std::string FileMd5(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                        &std::fclose);
  if (!file) return std::string();
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return std::string();
  unsigned char buffer[64 * 1024];
  size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
    EVP_DigestUpdate(context.get(), buffer, got);
  }
  // fread returning 0 ends the loop both at end of file and on error; ferror tells the two apart,
  // so a partial read gives no digest.
  if (std::ferror(file.get())) return std::string();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::string();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // Each byte becomes two characters, high nibble first: 0xA5 gives "a5".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}
