// keygen, sign and verify: the engineer's side of signed packages; the station checks the same
// signatures before a burn.
#include <cstdio>

#include "commands.h"
#include "package/PackageSignature.h"
#include "package/StationSettings.h"
#include "zemora/path.h"

namespace {

// Takes "--NAME VALUE" (or "--NAME=VALUE") out of args into *value; false after a message when
// the value is missing.
bool TakeOption(std::vector<std::string>& args, const std::string& name, std::string* value,
                bool* found) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 >= args.size() || args[i + 1].empty()) {
        PrintError(name + " needs a value");
        return false;
      }
      *value = args[i + 1];
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i),
                 args.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      *found = true;
      return true;
    }
    if (args[i].rfind(name + "=", 0) == 0) {
      *value = args[i].substr(name.size() + 1);
      args.erase(args.begin() + static_cast<std::ptrdiff_t>(i));
      if (value->empty()) {
        PrintError(name + " needs a value");
        return false;
      }
      *found = true;
      return true;
    }
  }
  return true;
}

// The one operand left, or a message.
bool OneOperand(const std::vector<std::string>& args, const char* command, std::string* operand) {
  if (args.size() != 1 || args[0].empty() || (args[0][0] == '-' && args[0] != "-")) {
    PrintError(std::string(command) + (args.empty() ? " needs a package" : ": unexpected \"" +
                                                                             args.back() + "\""));
    return false;
  }
  *operand = args[0];
  return true;
}

}  // namespace

int RunKeygen(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string privatePath;
  bool found = false;
  if (!TakeOption(args, "--out", &privatePath, &found)) return kExitUsage;
  if (!found || !args.empty()) {
    PrintError(args.empty() ? "keygen needs --out NAME.pem" : "keygen: unexpected \"" + args[0] + "\"");
    return kExitUsage;
  }
  const std::string publicPath = PublicKeyPathFor(privatePath);
  std::string keyId;
  std::string error;
  if (!GenerateSigningKey(privatePath, publicPath, &keyId, &error)) {
    PrintError(error);
    return kExitFailure;
  }
  std::printf("private key: %s (keep it secret)\npublic key:  %s\nkey id:      %s\n",
              privatePath.c_str(), publicPath.c_str(), keyId.c_str());
  return kExitOk;
}

int RunSign(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string keyPath;
  bool found = false;
  if (!TakeOption(args, "--key", &keyPath, &found)) return kExitUsage;
  if (!found) {
    PrintError("sign needs --key KEY.pem");
    return kExitUsage;
  }
  std::string package;
  if (!OneOperand(args, "sign", &package)) return kExitUsage;
  std::string keyId;
  std::string error;
  if (!SignPackage(package, keyPath, &keyId, &error)) {
    PrintError(error);
    return kExitFailure;
  }
  std::printf("%s signed by key %s\n", SignaturePathFor(package).c_str(), keyId.c_str());
  return kExitOk;
}

int RunVerify(const std::vector<std::string>& given) {
  std::vector<std::string> args = given;
  std::string keysDir;
  bool found = false;
  if (!TakeOption(args, "--keys", &keysDir, &found)) return kExitUsage;
  std::string package;
  if (!OneOperand(args, "verify", &package)) return kExitUsage;
  if (!found) {
    keysDir = Zemora::path::to_native(GetStationSettings().m_strTrustedKeys);
    if (keysDir.empty()) {
      PrintError("verify needs --keys DIR, or TRUSTED_KEYS in the station's settings");
      return kExitUsage;
    }
  }
  const SignatureVerdict verdict = VerifyPackage(package, keysDir);
  if (!verdict.Valid()) {
    PrintError(RefusalText(package, verdict));
    return kExitFailure;
  }
  std::printf("%s: %s\n", package.c_str(), verdict.reason.c_str());
  return kExitOk;
}
