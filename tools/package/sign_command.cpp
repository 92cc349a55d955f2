// keygen, sign and verify: the engineer's side of signed packages; the station checks the same
// signatures before a burn.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "package/PackageSignature.h"
#include "package/StationSettings.h"
#include "startup/CommandLine.h"
#include "zemora/path.h"

namespace {

// The operands and the one option of keygen, sign or verify.
struct KeyOptions {
  // Filled by whichever path option the command declares. An empty optional means the option was
  // not given: keygen and sign refuse that, and verify falls back to the settings' folder.
  std::optional<std::string> path;  // --out, --key or --keys
  std::vector<std::string> operands;
};

// `name` on `command`: a path that may not be empty.
void AddPathOption(CLI::App& command, const char* name, const char* type,
                   const std::shared_ptr<KeyOptions>& options, const char* description) {
  // An empty value is rejected while parsing; a repeated option keeps its last value, since each
  // call overwrites path.
  Corvane::AddOption(
      command, name,
      [options](const std::string& path) -> std::string {
        if (path.empty()) return "needs a value";
        options->path = path;
        return "";
      },
      description)
      ->type_name(type);
}

// The one operand, or a message.
bool OneOperand(const std::vector<std::string>& args, const char* command, std::string* operand) {
  // Exactly one non-empty operand is accepted. No operands gives "sign needs a package"; {"a","b"}
  // gives "sign: unexpected \"b\""; a lone empty operand is reported as unexpected with empty
  // quotes.
  if (args.size() != 1 || args[0].empty()) {
    PrintError(std::string(command) + (args.empty() ? " needs a package" : ": unexpected \"" +
                                                                             args.back() + "\""));
    return false;
  }
  *operand = args[0];
  return true;
}

int RunKeygen(const KeyOptions& options) {
  if (!options.path) {
    PrintError("keygen needs --out NAME.pem");
    return kExitUsage;
  }
  const std::string& privatePath = *options.path;
  // The public key's path is derived from the private one, so --out is the only path keygen needs.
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

int RunSign(const KeyOptions& options) {
  if (!options.path) {
    PrintError("sign needs --key KEY.pem");
    return kExitUsage;
  }
  const std::string& keyPath = *options.path;
  std::string package;
  // The key option is checked before the operand, so a call missing both reports the missing
  // --key.
  if (!OneOperand(options.operands, "sign", &package)) return kExitUsage;
  std::string keyId;
  std::string error;
  if (!SignPackage(package, keyPath, &keyId, &error)) {
    PrintError(error);
    return kExitFailure;
  }
  // The signature lies at the path SignaturePathFor gives for the package, and keyId, filled by
  // SignPackage, names the key that signed it.
  std::printf("%s signed by key %s\n", SignaturePathFor(package).c_str(), keyId.c_str());
  return kExitOk;
}

int RunVerify(const KeyOptions& options) {
  std::string package;
  if (!OneOperand(options.operands, "verify", &package)) return kExitUsage;
  std::string keysDir;
  // An explicit --keys wins over the station's TRUSTED_KEYS setting; when neither is set, verify
  // ends as a usage error.
  if (options.path) {
    keysDir = *options.path;
  } else {
    keysDir = Zemora::path::to_native(GetStationSettings().m_strTrustedKeys);
    if (keysDir.empty()) {
      PrintError("verify needs --keys DIR, or TRUSTED_KEYS in the station's settings");
      return kExitUsage;
    }
  }
  const SignatureVerdict verdict = VerifyPackage(package, keysDir);
  // An invalid verdict prints the refusal text built from the package and verdict and exits with
  // failure; a valid one prints the verdict's reason.
  if (!verdict.Valid()) {
    PrintError(RefusalText(package, verdict));
    return kExitFailure;
  }
  std::printf("%s: %s\n", package.c_str(), verdict.reason.c_str());
  return kExitOk;
}

}  // namespace

PackageCommand AddKeygenCommand(Corvane::CommandLine& line) {
  // Each command gets its own options object, shared by its option callback and run closure, so
  // the values live until the command runs.
  auto options = std::make_shared<KeyOptions>();
  CLI::App* keygen = line.AddCommand(
      "keygen", {"--out NAME.pem"},
      "Makes an Ed25519 signing key: NAME.pem (private, mode 0600) and NAME.pub.pem\n"
      "(public, for TRUSTED_KEYS).");
  AddPathOption(*keygen, "--out", "NAME.pem", options,
                "the private key's file; never written over");
  return {keygen, [options] { return RunKeygen(*options); }};
}

PackageCommand AddSignCommand(Corvane::CommandLine& line) {
  auto options = std::make_shared<KeyOptions>();
  CLI::App* sign = line.AddCommand("sign", {"--key KEY.pem PACKAGE"},
                                   "Writes the detached signature PACKAGE.sig.");
  AddPathOption(*sign, "--key", "KEY.pem", options, "the private key that signs");
  // TakeAll collects every positional word, so OneOperand, not the parser, reports extra operands
  // in its own message.
  sign->add_option("PACKAGE", options->operands)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return {sign, [options] { return RunSign(*options); }};
}

PackageCommand AddVerifyCommand(Corvane::CommandLine& line) {
  auto options = std::make_shared<KeyOptions>();
  CLI::App* verify = line.AddCommand(
      "verify", {"[--keys DIR] PACKAGE"},
      "Checks PACKAGE.sig against the public keys (*.pem) of the trusted keys' folder.");
  AddPathOption(*verify, "--keys", "DIR", options,
                "the trusted public keys (default: TRUSTED_KEYS of the station's settings)");
  verify->add_option("PACKAGE", options->operands)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  return {verify, [options] { return RunVerify(*options); }};
}
