/*
 * Wraps OpenSSL's block encoder and decoder. Encoding sizes the buffer for the output plus the
 * terminating NUL that EVP_EncodeBlock writes. Decoding accepts only text of the exact length for
 * the expected byte count, then drops the zero bytes that '=' padding adds to the decoded length.
 */
#include "package/Base64.h"

#include <openssl/evp.h>

#include <utility>

std::string Base64(const unsigned char* bytes, size_t size) {
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes,
                                     static_cast<int>(size));
  text.resize(length > 0 ? static_cast<size_t>(length) : 0);
  return text;
}

bool FromBase64(const std::string& text, size_t size, std::vector<unsigned char>* out) {
  if (text.size() != 4 * ((size + 2) / 3)) return false;
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  const int length = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  size_t padding = 0;
  for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++padding;
  // EVP_DecodeBlock counts padded groups as full: for size 4 the text has 8 characters ending
  // "==", length is 6, padding is 2, and 6 - 2 = 4 passes.
  if (length < 0 || static_cast<size_t>(length) - padding != size) return false;
  bytes.resize(size);
  *out = std::move(bytes);
  return true;
}
