#pragma once
// MD5 as 32 lower-case hexadecimal characters, fed in pieces.
#include <cstddef>
#include <memory>
#include <string>

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(const void* data, size_t size);
  // Ends the digest; the object cannot be fed afterwards.
  std::string HexDigest();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};
