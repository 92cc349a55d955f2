/*
 * Keeps the engineer password of a locked station as a salted PBKDF2-HMAC-SHA256 hash in the
 * settings file and checks passwords against it. HashEngineerPassword makes the stored text.
 * CheckEngineerPassword parses it back and derives again with the stored salt and count. The
 * remaining functions move the lock flag and the hash between the ini file and callers.
 */
#include "package/SettingsLock.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <vector>

#include "package/Base64.h"
#include "zemora/ini.h"

namespace {

constexpr const char* kScheme = "pbkdf2-sha256";
constexpr size_t kSaltSize = 16;
constexpr size_t kKeySize = 32;
// A stored count outside these bounds is not one this program wrote: refused rather than run for
// hours.
constexpr long kFewestIterations = 1000;
constexpr long kMostIterations = 100000000;

// Sizes are passed to OpenSSL as int; the output is always kKeySize bytes.
bool Derive(const std::string& password, const unsigned char* salt, size_t saltSize,
            int iterations, unsigned char* key) {
  return PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                           static_cast<int>(saltSize), iterations, EVP_sha256(),
                           static_cast<int>(kKeySize), key) == 1;
}

// Empty parts are kept: "a$$b" gives "a", "", "b", and a trailing "$" adds an empty last part. A
// malformed hash thus shows up as a wrong part count or an empty field.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

}  // namespace

SettingsLock ReadSettingsLock(const std::wstring& iniPath) {
  Zemora::ini file(iniPath.c_str());
  SettingsLock lock;
  int locked = 0;
  file.getInt(kSecuritySection, kLockedKey, locked);
  // Any nonzero LOCKED value counts as locked, for example 2.
  lock.locked = locked != 0;
  file.getString(kSecuritySection, kEngineerPasswordKey, lock.passwordHash);
  return lock;
}

std::string HashEngineerPassword(const std::string& password, int iterations) {
  std::array<unsigned char, kSaltSize> salt{};
  std::array<unsigned char, kKeySize> key{};
  // Each call draws a fresh salt, so hashing the same password twice gives different texts. The
  // count is not bounded here; CheckEngineerPassword accepts only 1000 to 100000000.
  if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
      !Derive(password, salt.data(), salt.size(), iterations, key.data())) {
    return std::string();
  }
  std::string hash = std::string(kScheme) + "$" + std::to_string(iterations) + "$" +
                     Base64(salt.data(), salt.size()) + "$" + Base64(key.data(), key.size());
  // The derived key is wiped from the stack once encoded.
  OPENSSL_cleanse(key.data(), key.size());
  return hash;
}

bool CheckEngineerPassword(const std::string& password, const std::string& storedHash) {
  const std::vector<std::string> parts = Split(storedHash, '$');
  // Nine digits at most keeps stol in range even for a 32-bit long, since 999999999 is below 2^31.
  // The bounds below then make the cast to int exact.
  if (parts.size() != 4 || parts[0] != kScheme || parts[1].empty() || parts[1].size() > 9 ||
      parts[1].find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const long iterations = std::stol(parts[1]);
  std::vector<unsigned char> salt;
  std::vector<unsigned char> expected;
  if (iterations < kFewestIterations || iterations > kMostIterations ||
      !FromBase64(parts[2], kSaltSize, &salt) || !FromBase64(parts[3], kKeySize, &expected)) {
    return false;
  }
  std::array<unsigned char, kKeySize> key{};
  const bool same = Derive(password, salt.data(), salt.size(), static_cast<int>(iterations),
                           key.data()) &&
                    CRYPTO_memcmp(key.data(), expected.data(), kKeySize) == 0;
  OPENSSL_cleanse(key.data(), key.size());
  return same;
}

void StoreEngineerPasswordHash(const std::wstring& iniPath, const std::string& hash) {
  Zemora::ini(iniPath.c_str()).setString(kSecuritySection, kEngineerPasswordKey, hash.c_str());
}

void StoreLocked(const std::wstring& iniPath, bool locked) {
  Zemora::ini(iniPath.c_str()).setInt(kSecuritySection, kLockedKey, locked ? 1 : 0);
}
