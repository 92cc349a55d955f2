/*
 * Wraps an OpenSSL EVP digest context behind the private Context, so md5.h needs no OpenSSL
 * header. The constructor starts an MD5 digest, Update feeds bytes, and HexDigest finishes it and
 * turns the raw bytes into lower-case hex. If the context could not be allocated, Update does
 * nothing and HexDigest returns an empty string.
 */
#include "md5.h"

#include <openssl/evp.h>

#include <cstdio>

struct Md5::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

Md5::Md5() : context_(std::make_unique<Context>()) {
  if (context_->ctx) {
    EVP_DigestInit_ex(context_->ctx.get(), EVP_md5(), nullptr);
  }
}

Md5::~Md5() = default;

void Md5::Update(const void* data, size_t size) {
  if (context_->ctx && size > 0) {
    EVP_DigestUpdate(context_->ctx.get(), data, size);
  }
}

std::string Md5::HexDigest() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed finalise also gives the empty string rather than a partial digest.
  if (!context_->ctx || EVP_DigestFinal_ex(context_->ctx.get(), digest, &length) != 1) {
    return std::string();
  }
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    char byte[3];
    std::snprintf(byte, sizeof byte, "%02x", digest[i]);
    hex += byte;
  }
  return hex;
}
