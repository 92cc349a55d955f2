// corvane-station: the engineer's settings of a station. The engineer password is only ever
// typed (without echo) or piped in, never given on the command line, where every user of the
// machine could read it.
#include <openssl/crypto.h>

#include <cstdio>
#include <string>

#include "package/AuditLog.h"
#include "package/SettingsLock.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "secret_input.h"
#include "startup/ProgramStart.h"
#include "zemora/path.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr const char* kProgram = "corvane-station";

constexpr const char* kUsage =
    "Usage: corvane-station [--root DIR] COMMAND\n"
    "The engineer's settings of a burn station (section [SECURITY] of tarvikdebug.ini).\n"
    "\n"
    "Commands:\n"
    "  passwd    set the engineer password: asked twice without echo on a terminal, else\n"
    "            read from the first line of standard input; when one is set already, the\n"
    "            current password is asked (or read) first. Only a salted PBKDF2-HMAC-SHA256\n"
    "            hash is stored (ENGINEER_PASSWORD), never the password.\n"
    "  lock      LOCKED=1: the window changes no setting until the password is given, and\n"
    "            corvane-burn refuses options that override the settings\n"
    "  unlock    LOCKED=0, after the password\n"
    "\n"
    "Options:\n"
    "  --root DIR     the station's base folder (default: $CORVANE_ROOT, else the\n"
    "                 program's folder)\n"
    "  -h, --help     show this help\n"
    "  --version      show the version\n"
    "\n"
    "Every change and every refused password goes to Logs/audit-YYYYMMDD.jsonl.\n"
    "Exit status: 0 done, 1 refused (wrong password, passwords differ) or failed, 2 usage.\n";

// A secret that is wiped when it goes.
struct Secret {
  std::string text;
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

bool Ask(const char* prompt, Secret* secret) {
  std::optional<std::string> line = ReadSecret(prompt);
  if (!line) return false;
  secret->text.swap(*line);
  OPENSSL_cleanse(line->data(), line->size());
  return true;
}

class Station {
 public:
  explicit Station(const Corvane::ProgramStart& start)
      : m_start(start), m_ini(StationIniPath()), m_lock(ReadSettingsLock(m_ini)) {}

  // The current password when one is set: true when it was given right (the refusal audited).
  bool CurrentPasswordGiven(const char* command) {
    if (m_lock.passwordHash.empty()) return true;
    Secret current;
    if (!Ask("Current engineer password: ", &current)) {
      m_start.Error("no password given");
      return false;
    }
    if (CheckEngineerPassword(current.text, m_lock.passwordHash)) return true;
    Audit({"refused", std::string("SECURITY/") + command, std::nullopt, std::nullopt,
           "wrong engineer password"});
    m_start.Error("wrong password");
    return false;
  }

  int Passwd() {
    if (!CurrentPasswordGiven("ENGINEER_PASSWORD")) return kExitFailure;
    Secret password;
    if (!Ask("New engineer password: ", &password)) {
      m_start.Error("no password given");
      return kExitFailure;
    }
    if (password.text.size() < kShortestPassword) {
      m_start.Error("the password needs at least " + std::to_string(kShortestPassword) +
                    " characters");
      return kExitFailure;
    }
    if (SecretFromTerminal()) {
      Secret again;
      if (!Ask("Again: ", &again) || again.text != password.text) {
        m_start.Error("the passwords differ; nothing changed");
        return kExitFailure;
      }
    }
    const std::string hash = HashEngineerPassword(password.text);
    if (hash.empty()) {
      m_start.Error("cannot make the password's hash (no random bytes)");
      return kExitFailure;
    }
    StoreEngineerPasswordHash(m_ini, hash);
    if (!CheckEngineerPassword(password.text, ReadSettingsLock(m_ini).passwordHash)) {
      m_start.Error("cannot store the password in " + Zemora::path::to_native(m_ini));
      return kExitFailure;
    }
    Audit({"change", "SECURITY/ENGINEER_PASSWORD",
           m_lock.passwordHash.empty() ? std::nullopt : std::optional<std::string>("(set)"),
           "(set)", ""});
    std::printf("engineer password set in %s\n", Zemora::path::to_native(m_ini).c_str());
    return kExitOk;
  }

  int SetLocked(bool locked) {
    if (locked && m_lock.passwordHash.empty()) {
      m_start.Error("set the engineer password first (corvane-station passwd)");
      return kExitFailure;
    }
    if (!locked && !CurrentPasswordGiven("LOCKED")) return kExitFailure;
    if (m_lock.locked != locked) {
      StoreLocked(m_ini, locked);
      Audit({"change", "SECURITY/LOCKED", m_lock.locked ? "1" : "0", locked ? "1" : "0", ""});
    }
    std::printf("station %s\n", locked ? "locked" : "unlocked");
    return kExitOk;
  }

 private:
  void Audit(const AuditEvent& event) const { AppendAudit(StationRoot(), kProgram, event); }

  const Corvane::ProgramStart& m_start;
  const std::wstring m_ini;
  const SettingsLock m_lock;
};

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start(kProgram);
  bool help = false;
  bool version = false;
  std::string command;
  bool parsed = start.TakeRootOption(argc, argv);
  for (int i = 1; parsed && i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (command.empty() && (arg == "passwd" || arg == "lock" || arg == "unlock")) {
      command = arg;
    } else {
      // A password given here would be in every process listing and shell history.
      start.UsageError(command.empty() ? "unknown command \"" + arg + "\""
                                       : command + " takes no argument (the password is asked)");
      parsed = false;
    }
  }
  if (parsed && command.empty() && !help && !version) {
    start.UsageError("a command is needed: passwd, lock or unlock");
    parsed = false;
  }
  return start.ExitCode(parsed, help, version, kUsage, [&] {
    if (!start.CheckStationFolder()) return kExitFailure;
    Station station(start);
    if (command == "passwd") return station.Passwd();
    return station.SetLocked(command == "lock");
  });
}
