#pragma once
// Signed firmware packages: an engineer signs flash_all.bin with an Ed25519 key, the station
// burns it only when the signature is by one of its trusted public keys.
//
// The signature is detached, in "<package>.sig", a small text of "name: value" lines:
//
//   format: corvane-package-signature 1
//   algorithm: ed25519
//   key-id: <64 hex digits: SHA-256 of the signer's raw 32-byte public key>
//   size: <package size in bytes>
//   sha256: <64 hex digits: SHA-256 of the package>
//   signature: <base64 of the 64-byte Ed25519 signature>
//
// What is signed is the statement "corvane-package-signature 1\nsize <n>\nsha256 <hex>\n" built
// from the package itself, so a package of any size is signed in one Ed25519 operation and a
// signature never covers another package. The size and sha256 lines only let a refusal say why;
// verification recomputes both from the package and trusts neither.
//
// Keys are PEM files (PKCS#8 private key, SubjectPublicKeyInfo public key). Qt-free; the window
// and the command-line tools share it.
#include <cstdio>
#include <string>

inline constexpr const char* kSignatureSuffix = ".sig";

// "<package>.sig".
std::string SignaturePathFor(const std::string& packagePath);
// The public key's file for a private key's: "NAME.pem" -> "NAME.pub.pem" (any other name gets
// ".pub.pem" appended).
std::string PublicKeyPathFor(const std::string& privateKeyPath);

// Makes a new Ed25519 key pair: the private key created with mode 0600 (never over an existing
// file), the public key beside it. False with the reason in *error; nothing is left behind then.
bool GenerateSigningKey(const std::string& privateKeyPath, const std::string& publicKeyPath,
                        std::string* keyId, std::string* error);

// Signs the package with the private key into SignaturePathFor(packagePath) (replaced
// atomically). False with the reason in *error.
bool SignPackage(const std::string& packagePath, const std::string& privateKeyPath,
                 std::string* keyId, std::string* error);

// Why a package was accepted or refused.
enum class SignatureStatus {
  Valid,
  NoTrustedKeys,       // the trusted keys folder cannot be read or holds no public key
  PackageUnreadable,   // the package cannot be opened or read
  Missing,             // no signature file
  Malformed,           // the signature file is not one this station writes
  UnknownKey,          // signed by a key that is not among the trusted ones
  PackageChanged,      // the package is not the one that was signed (changed or cut short)
  BadSignature,        // the signature does not verify for this package and key
};

struct SignatureVerdict {
  SignatureStatus status = SignatureStatus::Missing;
  std::string keyId;    // the signer's key id as the signature names it ("" when unknown)
  std::string keyFile;  // the trusted key that verified it (Valid only)
  std::string reason;   // for people: why it was refused, or who signed it
  bool Valid() const { return status == SignatureStatus::Valid; }
};

// Checks packagePath against its signature file and the public keys (*.pem) in trustedKeysDir.
SignatureVerdict VerifyPackage(const std::string& packagePath, const std::string& trustedKeysDir);
// The same on a package already open (read from its start; left at its start again), so that the
// bytes checked are the bytes then unpacked. packagePath names it and finds its signature.
SignatureVerdict VerifyPackage(std::FILE* package, const std::string& packagePath,
                               const std::string& trustedKeysDir);

// The operator's text of a refusal: "the package P is refused: <reason>".
std::string RefusalText(const std::string& packagePath, const SignatureVerdict& verdict);
