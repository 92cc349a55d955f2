// Signed packages: keys, signatures, and the burn preparation of a station with trusted keys.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "package/ImagePackage.h"
#include "package/PackageSignature.h"
#include "package/StationSettings.h"
#include "test_support.h"

using corvane_test::ReadWholeFile;

namespace {

using namespace package_test;

// Builds the package format these tests use: for each record the name, a newline, the decimal
// content length, a newline, then the raw content with no separator after it. For example,
// {"boot.bin", "boot"} gives "boot.bin\n4\nboot".
std::string Package(std::initializer_list<std::pair<std::string, std::string>> records) {
  std::string bytes;
  for (const auto& [name, content] : records) {
    bytes += name + "\n" + std::to_string(content.size()) + "\n" + content;
  }
  return bytes;
}

// Masks with 07777 so only permission bits are compared and the file-type bits are ignored. A
// failed stat is reported as a test failure and yields 0.
mode_t ModeOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

class PackageSignatureTest : public ::testing::Test {
 protected:
  // Each test starts with one key pair, "engineer", with only its public half copied into the keys
  // folder, and an unsigned two-record package. The 5000-byte app record leaves room for the
  // truncation case to cut 100 bytes.
  void SetUp() override {
    fs::create_directories(Keys());
    ASSERT_TRUE(NewKey("engineer", &keyId_));
    fs::copy_file(Dir() / "engineer.pub.pem", Keys() / "engineer.pub.pem");
    WriteFile(PackagePath(), Package({{"boot.bin", "boot"}, {"app.bin", std::string(5000, 'a')}}));
  }

  fs::path Dir() const { return dir_.path(); }
  fs::path Keys() const { return Dir() / "trusted"; }
  fs::path PackagePath() const { return Dir() / "flash_all.bin"; }

  // The private key goes to <dir>/<name>.pem and the public key to the path PublicKeyPathFor
  // derives from it. A failure is both recorded and returned so that SetUp can stop on it.
  bool NewKey(const std::string& name, std::string* keyId) {
    std::string error;
    const std::string privatePath = (Dir() / (name + ".pem")).string();
    const bool made = GenerateSigningKey(privatePath, PublicKeyPathFor(privatePath), keyId, &error);
    EXPECT_TRUE(made) << error;
    return made;
  }
  // An ASSERT inside this void helper ends only the helper, so a signing failure is recorded but
  // the calling case goes on. The signature lands beside the package as <package>.sig.
  void Sign(const fs::path& package, const std::string& key = "engineer") {
    std::string error;
    std::string keyId;
    ASSERT_TRUE(SignPackage(package.string(), (Dir() / (key + ".pem")).string(), &keyId, &error))
        << error;
  }
  // Checks the fixed package path against whatever public keys the Keys() folder holds at the
  // moment of the call.
  SignatureVerdict Verify() const { return VerifyPackage(PackagePath().string(), Keys().string()); }

  TempDir dir_;
  std::string keyId_;
};

TEST_F(PackageSignatureTest, KeygenWritesAPrivateKeyOnlyItsOwnerReadsAndNeverOverwrites) {
  // The private key must be readable and writable by its owner alone, and the public key must not
  // be writable by group or others.
  EXPECT_EQ(ModeOf(Dir() / "engineer.pem"), 0600u);
  EXPECT_EQ(ModeOf(Dir() / "engineer.pub.pem") & 0022u, 0u);
  EXPECT_NE(ReadWholeFile(Dir() / "engineer.pem").find("BEGIN PRIVATE KEY"), std::string::npos);
  EXPECT_NE(ReadWholeFile(Dir() / "engineer.pub.pem").find("BEGIN PUBLIC KEY"), std::string::npos);
  EXPECT_EQ(keyId_.size(), 64u);

  const std::string before = ReadWholeFile(Dir() / "engineer.pem");
  std::string error;
  std::string keyId;
  // Key generation onto an existing private path fails with an "exists" error. It keeps the old
  // key bytes and also leaves the public path unwritten, so no mismatched pair appears.
  EXPECT_FALSE(GenerateSigningKey((Dir() / "engineer.pem").string(),
                                  (Dir() / "other.pub.pem").string(), &keyId, &error));
  EXPECT_NE(error.find("exists"), std::string::npos) << error;
  EXPECT_EQ(ReadWholeFile(Dir() / "engineer.pem"), before);
  EXPECT_FALSE(fs::exists(Dir() / "other.pub.pem"));
  // A trailing ".pem" becomes ".pub.pem", and a name without it simply gets ".pub.pem" appended.
  EXPECT_EQ(PublicKeyPathFor("keys/line1.pem"), "keys/line1.pub.pem");
  EXPECT_EQ(PublicKeyPathFor("line1"), "line1.pub.pem");
}

TEST_F(PackageSignatureTest, SignedPackageVerifiesAndNamesItsSigner) {
  Sign(PackagePath());
  const std::string signature = ReadWholeFile(Dir() / "flash_all.bin.sig");
  // The signature file names its key on a "key-id: " line. The verdict reports that id and the
  // keys-folder file it matched.
  EXPECT_NE(signature.find("key-id: " + keyId_ + "\n"), std::string::npos) << signature;
  const SignatureVerdict verdict = Verify();
  EXPECT_EQ(verdict.status, SignatureStatus::Valid) << verdict.reason;
  EXPECT_EQ(verdict.keyId, keyId_);
  EXPECT_EQ(verdict.keyFile, (Keys() / "engineer.pub.pem").string());
  // A private key among the trusted ones is not taken for a public key, nor is it needed.
  fs::copy_file(Dir() / "engineer.pem", Keys() / "a-private.pem");
  EXPECT_TRUE(Verify().Valid());
}

// Every way a package can differ from what an engineer signed is refused with its own reason.
TEST_F(PackageSignatureTest, EveryDamagedOrForeignSignatureIsRefused) {
  std::string otherKeyId;
  ASSERT_TRUE(NewKey("stranger", &otherKeyId));
  struct Case {
    const char* name;
    std::function<void()> spoil;
    SignatureStatus status;
    std::string reasonPart;
  };
  // All cases share this signature path and the original bytes. The loop below restores both
  // before each case.
  const fs::path sig = Dir() / "flash_all.bin.sig";
  const std::string original = ReadWholeFile(PackagePath());
  const std::vector<Case> cases = {
      {"missing signature", [] {}, SignatureStatus::Missing, "not signed"},
      {"one byte changed",
       [&] {
         Sign(PackagePath());
         std::string bytes = original;
         // Flips the lowest bit of the middle byte, so the size stays the same and only the
         // content differs; the reason must say so.
         bytes[bytes.size() / 2] ^= 0x01;
         WriteFile(PackagePath(), bytes);
       },
       SignatureStatus::PackageChanged, "same size, other content"},
      {"truncated",
       [&] {
         Sign(PackagePath());
         // Cutting 100 bytes changes the size, and the reason must quote the size that was signed.
         WriteFile(PackagePath(), original.substr(0, original.size() - 100));
       },
       SignatureStatus::PackageChanged, "signed " + std::to_string(original.size())},
      {"unknown key", [&] { Sign(PackagePath(), "stranger"); }, SignatureStatus::UnknownKey,
       otherKeyId + ", which is not trusted"},
      {"another package's signature",
       [&] {
         // The other package is signed with the same known key, so only what the signature covers
         // tells the two packages apart.
         WriteFile(Dir() / "other.bin", Package({{"boot.bin", "other"}}));
         Sign(Dir() / "other.bin");
         fs::copy_file(Dir() / "other.bin.sig", sig, fs::copy_options::overwrite_existing);
       },
       SignatureStatus::PackageChanged, "not the package that was signed"},
      {"forged signature bytes",
       [&] {
         Sign(PackagePath());
         std::string text = ReadWholeFile(sig);
         // "signature: " is 11 characters, so +12 lands on the second character of the value.
         // Swapping between A and B always changes it while keeping the format readable, which
         // makes this BadSignature rather than Malformed.
         const size_t at = text.find("signature: ") + 12;
         text[at] = text[at] == 'A' ? 'B' : 'A';
         WriteFile(sig, text);
       },
       SignatureStatus::BadSignature, "does not verify"},
      {"signature lines claim the changed package",
       [&] {
         // Someone edits the size and digest lines to fit a changed package: the signature
         // still covers the old statement.
         Sign(PackagePath());
         // Keeps the original package's signature text, then flips bit 0x20 of the first byte. A
         // copy of the changed bytes is signed to get a sha256 line that fits them.
         std::string text = ReadWholeFile(sig);
         std::string bytes = original;
         bytes[0] ^= 0x20;
         WriteFile(PackagePath(), bytes);
         WriteFile(Dir() / "changed.bin", bytes);
         Sign(Dir() / "changed.bin");
         const std::string claimed = ReadWholeFile(Dir() / "changed.bin.sig");
         // Returns the line starting at key up to, but not including, its newline. The key is
         // assumed to be present.
         const auto line = [](const std::string& all, const std::string& key) {
           const size_t from = all.find(key);
           return all.substr(from, all.find('\n', from) - from);
         };
         // Only the sha256 line is swapped. The signed bytes still cover the old line, so the
         // verdict is BadSignature rather than PackageChanged.
         text.replace(text.find(line(text, "sha256: ")), line(text, "sha256: ").size(),
                      line(claimed, "sha256: "));
         WriteFile(sig, text);
       },
       SignatureStatus::BadSignature, "does not verify"},
      {"not a signature file", [&] { WriteFile(sig, "hello\n"); }, SignatureStatus::Malformed,
       "not a package signature"},
      {"empty signature file", [&] { WriteFile(sig, ""); }, SignatureStatus::Malformed,
       "not a package signature"},
      {"no trusted key at all",
       [&] {
         Sign(PackagePath());
         // Removing the only public key leaves the folder with nothing to try, a status distinct
         // from UnknownKey.
         fs::remove(Keys() / "engineer.pub.pem");
       },
       SignatureStatus::NoTrustedKeys, "holds no Ed25519 public key"},
  };
  // The resets restore the original bytes, remove any signature and put back a public key that an
  // earlier case removed, so every spoil starts from the same unsigned package and one known key.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(PackagePath(), original);
    fs::remove(sig);
    if (!fs::exists(Keys() / "engineer.pub.pem")) {
      fs::copy_file(Dir() / "engineer.pub.pem", Keys() / "engineer.pub.pem");
    }
    c.spoil();
    const SignatureVerdict verdict = Verify();
    EXPECT_FALSE(verdict.Valid());
    EXPECT_EQ(verdict.status, c.status) << verdict.reason;
    EXPECT_NE(verdict.reason.find(c.reasonPart), std::string::npos) << verdict.reason;
    // Whatever the status, the refusal text must name the package path so the operator can tell
    // which package was refused.
    const std::string text = RefusalText(PackagePath().string(), verdict);
    EXPECT_NE(text.find(PackagePath().string()), std::string::npos) << text;
  }
}

// A station with trusted keys unpacks only a verified package; a refusal unpacks nothing and
// tells the operator which package and why.
TEST_F(PackageSignatureTest, PreparationWithTrustedKeysUnpacksOnlyAVerifiedPackage) {
  // Setting m_strTrustedKeys is what makes PrepareImages demand a valid signature. The items come
  // from the partition table and all four switches are on.
  const fs::path root = Dir() / "station";
  const fs::path imageBin = root / "addtion/Image/ImageBin";
  fs::create_directories(imageBin);
  StationSettings settings;
  settings.items = PartitionItems();
  settings.m_strTrustedKeys = Keys().wstring();
  const ItemSwitches switches = {{L"app", true}, {L"dsp", true}, {L"module", true}, {L"pcm", true}};
  PrepareImagesInput input;
  input.packagePath = PackagePath().wstring();
  // Collects the messages PrepareImages reports; they are counted and searched below.
  corvane_test::SinkCapture sinks;

  // Unsigned: refused before anything is unpacked.
  EXPECT_FALSE(PrepareImages(root.wstring(), settings, switches, input));
  EXPECT_FALSE(fs::exists(imageBin / "boot.bin"));
  // A refusal must produce exactly one message, naming the package and the reason.
  ASSERT_EQ(sinks.messages().size(), 1u);
  EXPECT_NE(sinks.messages()[0].find(PackagePath().wstring()), std::wstring::npos);
  EXPECT_NE(sinks.messages()[0].find(L"not signed"), std::wstring::npos);

  // The files already in the folder carry no signature either.
  WriteFile(imageBin / "boot.bin", "left over");
  // pathBoxEmpty asks to burn the files already in the folder. With a keys folder set this is
  // refused too, nothing further is written, and the message points at TRUSTED_KEYS.
  PrepareImagesInput loose;
  loose.pathBoxEmpty = true;
  EXPECT_FALSE(PrepareImages(root.wstring(), settings, switches, loose));
  EXPECT_FALSE(fs::exists(imageBin / "head.bin"));
  EXPECT_NE(sinks.messages().back().find(L"TRUSTED_KEYS"), std::wstring::npos);

  Sign(PackagePath());
  // Cleared so that the success check sees only messages from the next call.
  sinks.Clear();
  EXPECT_TRUE(PrepareImages(root.wstring(), settings, switches, input));
  EXPECT_TRUE(sinks.messages().empty());
  EXPECT_EQ(ReadWholeFile(imageBin / "boot.bin"), "boot");
  // head.bin exists after success even though the package holds no record of that name.
  EXPECT_TRUE(fs::exists(imageBin / "head.bin"));

  // Without trusted keys the station burns unsigned packages as it always did.
  fs::remove(Dir() / "flash_all.bin.sig");
  // An empty keys-folder setting turns the check off, so the same package prepares without its
  // signature.
  settings.m_strTrustedKeys.clear();
  EXPECT_TRUE(PrepareImages(root.wstring(), settings, switches, input));
}

TEST_F(PackageSignatureTest, TrustedKeysFolderIsReadFromTheSettingsBesideTheFile) {
  StationSettings settings;
  const fs::path ini = Dir() / "tarvikdebug.ini";
  // A relative folder is resolved against the folder of the ini, with spaces around "=" dropped.
  // An absolute path is kept as written, and a file without the entry leaves the setting empty
  // even on the same settings object.
  WriteFile(ini, "[SECURITY]\nTRUSTED_KEYS = keys\n");
  LoadStationSettings(settings, ini.wstring());
  EXPECT_EQ(settings.m_strTrustedKeys, (Dir() / "keys").wstring());
  WriteFile(ini, "[SECURITY]\nTRUSTED_KEYS=/etc/corvane/keys\n");
  LoadStationSettings(settings, ini.wstring());
  EXPECT_EQ(settings.m_strTrustedKeys, L"/etc/corvane/keys");
  WriteFile(ini, "[UARTOPTION]\nBAUDRATE=115200\n");
  LoadStationSettings(settings, ini.wstring());
  EXPECT_TRUE(settings.m_strTrustedKeys.empty());
}

}  // namespace
