#pragma once
// The locked station: with LOCKED=1 in [SECURITY] of "tarvikdebug.ini" only an engineer who gives
// the engineer password changes the station's settings; operators still start and stop runs.
//
// The password is never stored: ENGINEER_PASSWORD holds
//   "pbkdf2-sha256$<iterations>$<salt, base64>$<derived key, base64>"
// made with OpenSSL's PBKDF2-HMAC-SHA256 over a random 16-byte salt. Qt-free.
#include <string>

inline constexpr const wchar_t* kSecuritySection = L"SECURITY";
inline constexpr const wchar_t* kLockedKey = L"LOCKED";
inline constexpr const wchar_t* kEngineerPasswordKey = L"ENGINEER_PASSWORD";

// OWASP's figure for PBKDF2-HMAC-SHA256; a check takes a fraction of a second.
inline constexpr int kPasswordIterations = 600000;
// Passwords shorter than this are refused when set.
inline constexpr size_t kShortestPassword = 8;

struct SettingsLock {
  bool locked = false;       // LOCKED=1
  std::string passwordHash;  // ENGINEER_PASSWORD as stored; "" when none is set
};

// Reads [SECURITY] of the settings file; a missing file or key leaves the station unlocked.
SettingsLock ReadSettingsLock(const std::wstring& iniPath);

// A new hash of the password with a fresh salt; "" when the system gives no random bytes.
std::string HashEngineerPassword(const std::string& password,
                                 int iterations = kPasswordIterations);
// Whether the password matches the stored hash (compared in constant time). A stored text that is
// not such a hash matches nothing.
bool CheckEngineerPassword(const std::string& password, const std::string& storedHash);
// Stores the hash as ENGINEER_PASSWORD; the rest of the file stays.
void StoreEngineerPasswordHash(const std::wstring& iniPath, const std::string& hash);
// Sets or clears LOCKED.
void StoreLocked(const std::wstring& iniPath, bool locked);
