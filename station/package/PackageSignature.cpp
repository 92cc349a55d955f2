/*
 * Signs firmware packages with Ed25519 keys and checks them against a folder of trusted public
 * keys. Both sides hash the whole package with SHA-256, build the same short statement from its
 * size and digest, and sign or verify that statement rather than the package bytes. The signer
 * writes a detached text file of name-value lines through a temporary file renamed into place. The
 * checker parses that file strictly, finds the trusted key whose id matches, rebuilds the
 * statement from the package and turns each kind of failure into its own verdict. Key pairs are
 * also created here, as PEM files written only to new paths.
 */
#include "package/PackageSignature.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "package/Base64.h"

namespace {

// This is the first line of the statement and the value the format field must equal exactly, so
// changing it invalidates every existing signature.
constexpr const char* kFormat = "corvane-package-signature 1";
constexpr const char* kAlgorithm = "ed25519";
// These sizes are fixed by Ed25519: a signature is 64 bytes and a raw public key 32. KeyIdOf and
// SignPackage check what OpenSSL returns against them.
constexpr size_t kEd25519SignatureSize = 64;
constexpr size_t kEd25519KeySize = 32;
// A signature file is a few hundred bytes; anything much larger is not one.
constexpr long kMaxSignatureFileSize = 4096;

// These deleters let unique_ptr free OpenSSL objects and close files on every early return.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct FileClose {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using Bio = std::unique_ptr<BIO, BioFree>;
using File = std::unique_ptr<std::FILE, FileClose>;

// Produces lowercase hex, two digits per byte, high nibble first: byte 0xA7 gives 10 then 7, so
// "a7". Lowercase matters because IsHex accepts only lowercase digits.
std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

// The newest OpenSSL error for a message, "" when it left none.
std::string OpenSslError() {
  // Takes one code off the thread's OpenSSL error queue and clears the rest, so a later message
  // does not pick up stale errors. The leading ": " lets callers append the result directly.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string();
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(": ") + text;
}

// Stores the message when the caller asked for one and returns false, so each failure is a single
// return statement.
bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// Null counts as not Ed25519, so the result of a failed parse can be passed straight in.
bool IsEd25519(const EVP_PKEY* key) { return key != nullptr && EVP_PKEY_id(key) == EVP_PKEY_ED25519; }

// SHA-256 of the raw public key, as hexadecimal text.
std::string KeyIdOf(const EVP_PKEY* key) {
  // The id hashes the 32 raw public-key bytes, so it is the same whether the key came from a
  // private or a public PEM file. An empty id on failure matches no signature, since a signature's
  // id must be 64 hex digits.
  std::array<unsigned char, kEd25519KeySize> raw{};
  size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
    return std::string();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(raw.data(), raw.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return std::string();
  }
  return Hex(digest, length);
}

Pkey ReadPublicKey(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) return nullptr;
  Pkey key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  // A file that is not a public key leaves errors queued; clearing them keeps them out of later
  // messages. Keys of other types are dropped, so the caller counts only Ed25519 keys.
  ERR_clear_error();
  return IsEd25519(key.get()) ? std::move(key) : nullptr;
}

// Writes the whole text to a file created here (mode `mode`, never through an existing file or a
// link). False with errno set.
bool WriteNewFile(const std::string& path, const std::string& text, mode_t mode) {
  // O_CREAT with O_EXCL fails if the path exists, and O_NOFOLLOW refuses a final symbolic link, so
  // no existing file is ever written through.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  // open applies the umask to mode. fchmod then sets the exact mode, for example 0644 even under a
  // umask of 077.
  bool ok = ::fchmod(fd, mode) == 0;
  const char* data = text.data();
  size_t left = text.size();
  while (ok && left > 0) {
    const ssize_t written = ::write(fd, data, left);
    // An interrupted write is retried, and partial writes advance the pointer until every byte is
    // out. A zero or failed write ends the loop so it cannot spin.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      ok = false;
      break;
    }
    data += written;
    left -= static_cast<size_t>(written);
  }
  // fsync runs even after a failed write. errno as it stands before close is kept and restored
  // after unlink, and on any failure the partly written file is removed.
  ok = ::fsync(fd) == 0 && ok;
  const int saved = errno;
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    ::unlink(path.c_str());
    errno = saved;
  }
  return ok;
}

// Builds the PEM text in memory; the private key is written unencrypted, with no cipher and no
// passphrase. An empty string means failure, which GenerateSigningKey checks for.
std::string PemText(EVP_PKEY* key, bool privateKey) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::string();
  const int ok = privateKey
                     ? PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
                     : PEM_write_bio_PUBKEY(bio.get(), key);
  if (ok != 1) return std::string();
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return size > 0 ? std::string(data, static_cast<size_t>(size)) : std::string();
}

struct PackageDigest {
  unsigned long long size = 0;
  std::string sha256;
};

// SHA-256 and size of the whole file from its start; the file is left at its start.
bool DigestOf(std::FILE* file, PackageDigest* out) {
  // Seeking to the start makes the digest cover the whole file wherever the caller left it. The 64
  // KiB chunks keep memory flat for any package size.
  if (std::fseek(file, 0, SEEK_SET) != 0) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return false;
  std::vector<unsigned char> buffer(64 * 1024);
  unsigned long long size = 0;
  size_t got = 0;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), file)) > 0) {
    EVP_DigestUpdate(ctx.get(), buffer.data(), got);
    size += got;
  }
  // A read error returns false before rewind. On success, rewind returns to the start and clears
  // the end-of-file flag for the next reader.
  if (std::ferror(file) != 0) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return false;
  std::rewind(file);
  out->size = size;
  out->sha256 = Hex(digest, length);
  return true;
}

// These are the exact bytes signed and verified. For a 1024-byte package they are the format line,
// "size 1024", and "sha256 " followed by 64 hex digits, each ending in a line feed.
std::string Statement(const PackageDigest& digest) {
  return std::string(kFormat) + "\nsize " + std::to_string(digest.size) + "\nsha256 " +
         digest.sha256 + "\n";
}

// Requires exactly `length` characters, all lowercase hex digits.
bool IsHex(const std::string& text, size_t length) {
  return text.size() == length &&
         text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Holds the fields as parsed; size and sha256 only serve to explain a refusal.
struct SignatureFile {
  std::string keyId;
  unsigned long long size = 0;
  std::string sha256;
  std::vector<unsigned char> signature;
};

// Reads and checks a signature file; "" or the reason it cannot be used. *missing tells a file
// that is not there from one that is bad.
std::string ReadSignatureFile(const std::string& path, SignatureFile* out, bool* missing) {
  *missing = false;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    *missing = errno == ENOENT;
    return *missing ? "no signature " + path : "cannot read " + path + ": " + std::strerror(errno);
  }
  // Reading one byte past the limit tells the two cases apart: a 4096-byte file is accepted, while
  // a larger one fills all 4097 bytes and is refused.
  std::string text(static_cast<size_t>(kMaxSignatureFileSize) + 1, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), file.get()));
  if (std::ferror(file.get()) != 0) return "cannot read " + path;
  if (text.size() > static_cast<size_t>(kMaxSignatureFileSize)) {
    return path + " is not a package signature (too large)";
  }
  std::map<std::string, std::string> fields;
  size_t start = 0;
  // Lines split on LF, a trailing CR is dropped, and blank or # lines are skipped; a last line
  // without LF is still read. Every other line needs ": ", and each name may appear only once, so
  // a second key-id line is refused rather than overriding the first.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    const size_t colon = line.find(": ");
    if (colon == std::string::npos || !fields.emplace(line.substr(0, colon), line.substr(colon + 2)).second) {
      return path + " is not a package signature (bad line \"" + line.substr(0, 40) + "\")";
    }
  }
  // A missing field reads as empty, which then fails the checks below.
  const auto field = [&](const char* name) {
    const auto it = fields.find(name);
    return it == fields.end() ? std::string() : it->second;
  };
  if (field("format") != kFormat) return path + " is not a package signature of this format";
  if (field("algorithm") != kAlgorithm) {
    return path + ": algorithm \"" + field("algorithm") + "\" is not " + kAlgorithm;
  }
  out->keyId = field("key-id");
  out->sha256 = field("sha256");
  const std::string size = field("size");
  // The id and digest must be 64 lowercase hex digits. The size must be 1 to 19 decimal digits, so
  // stoull cannot overflow (19 nines is below 2^64). The signature is decoded against the expected
  // 64-byte size.
  if (!IsHex(out->keyId, 64) || !IsHex(out->sha256, 64) || size.empty() || size.size() > 19 ||
      size.find_first_not_of("0123456789") != std::string::npos ||
      !FromBase64(field("signature"), kEd25519SignatureSize, &out->signature)) {
    return path + " is not a package signature (a field is missing or damaged)";
  }
  out->size = std::stoull(size);
  return std::string();
}

// Builds a refusal; keyFile stays empty.
SignatureVerdict Refused(SignatureStatus status, std::string reason, std::string keyId = {}) {
  SignatureVerdict verdict;
  verdict.status = status;
  verdict.reason = std::move(reason);
  verdict.keyId = std::move(keyId);
  return verdict;
}

}  // namespace

std::string SignaturePathFor(const std::string& packagePath) {
  return packagePath + kSignatureSuffix;
}

// "keys/signer.pem" gives "keys/signer.pub.pem" and "signer.key" gives "signer.key.pub.pem". A
// name that is exactly ".pem" is not longer than the suffix, so it gets ".pem.pub.pem".
std::string PublicKeyPathFor(const std::string& privateKeyPath) {
  const std::string suffix = ".pem";
  if (privateKeyPath.size() > suffix.size() &&
      privateKeyPath.compare(privateKeyPath.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return privateKeyPath.substr(0, privateKeyPath.size() - suffix.size()) + ".pub.pem";
  }
  return privateKeyPath + ".pub.pem";
}

bool GenerateSigningKey(const std::string& privateKeyPath, const std::string& publicKeyPath,
                        std::string* keyId, std::string* error) {
  // Both halves are encoded before the disk is touched, so an encoding failure writes nothing.
  Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key) return Fail(error, "cannot make an Ed25519 key" + OpenSslError());
  const std::string privatePem = PemText(key.get(), true);
  const std::string publicPem = PemText(key.get(), false);
  if (privatePem.empty() || publicPem.empty()) {
    return Fail(error, "cannot encode the key" + OpenSslError());
  }
  // Both names are checked first so that a refusal leaves no half pair.
  struct stat info {};
  for (const std::string* path : {&privateKeyPath, &publicKeyPath}) {
    // lstat also sees a dangling link at either path. WriteNewFile's O_EXCL still covers a file
    // that appears after this check.
    if (::lstat(path->c_str(), &info) == 0) return Fail(error, *path + " exists already");
  }
  if (!WriteNewFile(privateKeyPath, privatePem, 0600)) {
    return Fail(error, "cannot write " + privateKeyPath + ": " + std::strerror(errno));
  }
  if (!WriteNewFile(publicKeyPath, publicPem, 0644)) {
    const std::string reason = std::strerror(errno);
    ::unlink(privateKeyPath.c_str());
    return Fail(error, "cannot write " + publicKeyPath + ": " + reason);
  }
  if (keyId != nullptr) *keyId = KeyIdOf(key.get());
  return true;
}

bool SignPackage(const std::string& packagePath, const std::string& privateKeyPath,
                 std::string* keyId, std::string* error) {
  Pkey key;
  {
    // The key is read in its own scope, so its BIO is closed before the package is opened.
    Bio bio(BIO_new_file(privateKeyPath.c_str(), "r"));
    if (!bio) return Fail(error, "cannot read the key " + privateKeyPath + ": " + std::strerror(errno));
    key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // A failed parse leaves key null, which the Ed25519 check below refuses with a message naming
    // the file.
    ERR_clear_error();
  }
  if (!IsEd25519(key.get())) {
    return Fail(error, privateKeyPath + " is not an Ed25519 private key");
  }
  File package(std::fopen(packagePath.c_str(), "rb"));
  PackageDigest digest;
  if (!package || !DigestOf(package.get(), &digest)) {
    return Fail(error, "cannot read the package " + packagePath + ": " + std::strerror(errno));
  }
  const std::string statement = Statement(digest);
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<unsigned char, kEd25519SignatureSize> signature{};
  size_t length = signature.size();
  // Ed25519 signs in one shot with no separate digest, so the whole statement goes to
  // EVP_DigestSign. The length must come back as exactly 64.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), signature.data(), &length,
                     reinterpret_cast<const unsigned char*>(statement.data()), statement.size()) != 1 ||
      length != signature.size()) {
    return Fail(error, "cannot sign" + OpenSslError());
  }
  const std::string id = KeyIdOf(key.get());
  // ReadSignatureFile keys lines by name, so field order does not matter to it, and it skips the
  // leading # line.
  const std::string text = std::string("# signature of a firmware package; see corvane-package verify\n") +
                           "format: " + kFormat + "\nalgorithm: " + kAlgorithm + "\nkey-id: " + id +
                           "\nsize: " + std::to_string(digest.size) + "\nsha256: " + digest.sha256 +
                           "\nsignature: " + Base64(signature.data(), length) + "\n";
  // Written beside and renamed over, so that a station never reads half a signature.
  const std::string target = SignaturePathFor(packagePath);
  // The process id keeps two signers of the same package apart. A leftover file with this name
  // makes WriteNewFile fail rather than reuse it.
  const std::string temporary = target + ".tmp" + std::to_string(::getpid());
  if (!WriteNewFile(temporary, text, 0644)) {
    return Fail(error, "cannot write " + temporary + ": " + std::strerror(errno));
  }
  // The temporary sits beside the target, so on POSIX rename replaces any previous signature in
  // one step. On failure the temporary is removed.
  if (std::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(temporary.c_str());
    return Fail(error, "cannot write " + target + ": " + reason);
  }
  if (keyId != nullptr) *keyId = id;
  return true;
}

SignatureVerdict VerifyPackage(const std::string& packagePath, const std::string& trustedKeysDir) {
  // A package that cannot be opened is refused before its signature file is looked at.
  File package(std::fopen(packagePath.c_str(), "rb"));
  if (!package) {
    return Refused(SignatureStatus::PackageUnreadable,
                   std::string("it cannot be opened: ") + std::strerror(errno));
  }
  return VerifyPackage(package.get(), packagePath, trustedKeysDir);
}

SignatureVerdict VerifyPackage(std::FILE* package, const std::string& packagePath,
                               const std::string& trustedKeysDir) {
  SignatureFile signature;
  bool missing = false;
  // The signature file is checked first, so a missing or damaged one is reported before the
  // trusted keys folder is touched.
  if (std::string problem = ReadSignatureFile(SignaturePathFor(packagePath), &signature, &missing);
      !problem.empty()) {
    return Refused(missing ? SignatureStatus::Missing : SignatureStatus::Malformed,
                   missing ? "it is not signed (no " + SignaturePathFor(packagePath) + ")"
                           : std::move(problem));
  }

  // The trusted key the signature names.
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(trustedKeysDir.c_str()), &::closedir);
  // From here on, every refusal carries the key id the signature names.
  if (!dir) {
    return Refused(SignatureStatus::NoTrustedKeys, "the trusted keys folder " + trustedKeysDir +
                                                       " cannot be read: " + std::strerror(errno),
                   signature.keyId);
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    // Only names longer than ".pem" that end in it are tried. Sorting makes the choice fixed when
    // two files hold the same key: the first by name wins.
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".pem") == 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  Pkey key;
  std::string keyFile;
  int publicKeys = 0;
  for (const std::string& name : names) {
    std::string path = trustedKeysDir;
    path.append("/").append(name);
    // Files that do not parse as Ed25519 public keys are skipped and not counted. A folder holding
    // only other files therefore reports that it holds no trusted key.
    Pkey candidate = ReadPublicKey(path);
    if (!candidate) continue;
    ++publicKeys;
    if (KeyIdOf(candidate.get()) == signature.keyId) {
      key = std::move(candidate);
      keyFile = path;
      break;
    }
  }
  if (publicKeys == 0 && !key) {
    return Refused(SignatureStatus::NoTrustedKeys,
                   "the trusted keys folder " + trustedKeysDir + " holds no Ed25519 public key",
                   signature.keyId);
  }
  if (!key) {
    return Refused(SignatureStatus::UnknownKey,
                   "it is signed by key " + signature.keyId + ", which is not trusted here",
                   signature.keyId);
  }

  PackageDigest digest;
  // The package is hashed only once a matching key is found, and DigestOf leaves it at its start
  // for the unpacker.
  if (!DigestOf(package, &digest)) {
    return Refused(SignatureStatus::PackageUnreadable,
                   std::string("it cannot be read: ") + std::strerror(errno), signature.keyId);
  }
  const std::string statement = Statement(digest);
  MdCtx ctx(EVP_MD_CTX_new());
  // The statement verified is the one rebuilt from the bytes just read, never the size or sha256
  // written in the signature file.
  const bool verified =
      ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
      EVP_DigestVerify(ctx.get(), signature.signature.data(), signature.signature.size(),
                       reinterpret_cast<const unsigned char*>(statement.data()),
                       statement.size()) == 1;
  ERR_clear_error();
  if (!verified) {
    // Only after a failure are the recorded values compared, and only to say why. A 1000-byte
    // package signed at 1200 reads "1000 bytes, signed 1200". If both values match, the signature
    // itself is bad.
    if (digest.size != signature.size || digest.sha256 != signature.sha256) {
      std::string reason = "it is not the package that was signed (";
      reason += digest.size != signature.size
                    ? std::to_string(digest.size) + " bytes, signed " +
                          std::to_string(signature.size)
                    : "same size, other content";
      return Refused(SignatureStatus::PackageChanged, reason + ")", signature.keyId);
    }
    return Refused(SignatureStatus::BadSignature,
                   "its signature by key " + signature.keyId + " does not verify",
                   signature.keyId);
  }
  SignatureVerdict verdict;
  verdict.status = SignatureStatus::Valid;
  verdict.keyId = signature.keyId;
  verdict.keyFile = keyFile;
  verdict.reason = "signed by key " + signature.keyId + " (" + keyFile + ")";
  return verdict;
}

std::string RefusalText(const std::string& packagePath, const SignatureVerdict& verdict) {
  return "the package " + packagePath + " is refused: " + verdict.reason;
}
