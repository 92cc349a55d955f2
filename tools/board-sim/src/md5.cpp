/*
 * Computes the MD5 of a byte span through OpenSSL's EVP interface and returns it as lowercase hex,
 * two digits per digest byte, or an empty string when any OpenSSL step fails.
 */
#include "board_sim/md5.h"

#include <openssl/evp.h>

#include <memory>

namespace boardsim {

std::string Md5Hex(std::span<const std::uint8_t> data) {
  // The unique_ptr frees the context on every return path, including the early failure one.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (unsigned i = 0; i < length; ++i) {
    text.push_back(kHex[digest[i] >> 4]);
    text.push_back(kHex[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace boardsim
