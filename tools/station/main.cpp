// corvane-station: the engineer's settings of a station. The engineer password is only ever
// typed (without echo) or piped in, never given on the command line, where every user of the
// machine could read it.
#include <openssl/crypto.h>

#include <cstdio>
#include <string>
#include <vector>

#include "package/AuditLog.h"
#include "package/SettingsLock.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "secret_input.h"
#include "startup/CommandLine.h"
#include "startup/ProgramStart.h"
#include "zemora/path.h"

namespace {

// The statuses returned by the commands below.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr const char* kProgram = "corvane-station";

constexpr const char* kDescription =
    "The engineer's settings of a burn station (section [SECURITY] of tarvikdebug.ini).\n"
    "\n"
    "Commands:\n"
    "  passwd    set the engineer password: asked twice without echo on a terminal, else\n"
    "            read from the first line of standard input; when one is set already, the\n"
    "            current password is asked (or read) first. Only a salted PBKDF2-HMAC-SHA256\n"
    "            hash is stored (ENGINEER_PASSWORD), never the password.\n"
    "  lock      LOCKED=1: the window changes no setting until the password is given, and\n"
    "            corvane-burn refuses options that override the settings\n"
    "  unlock    LOCKED=0, after the password";

constexpr const char* kNotes =
    "Every change and every refused password goes to Logs/audit-YYYYMMDD.jsonl.\n"
    "Exit status: 0 done, 1 refused (wrong password, passwords differ) or failed, 2 usage.";

// A secret that is wiped when it goes.
struct Secret {
  std::string text;
  // Overwrites the characters through OPENSSL_cleanse, which the compiler does not remove as a
  // dead store, before the string releases its buffer.
  ~Secret() { OPENSSL_cleanse(text.data(), text.size()); }
};

// Swaps the line into *secret so that the text lives only in the Secret. It returns false and
// leaves *secret untouched when ReadSecret gives nullopt.
bool Ask(const char* prompt, Secret* secret) {
  std::optional<std::string> line = ReadSecret(prompt);
  if (!line) return false;
  secret->text.swap(*line);
  // After the swap, *line holds the Secret's previous text, which is wiped too before the optional
  // goes.
  OPENSSL_cleanse(line->data(), line->size());
  return true;
}

class Station {
 public:
  // The lock is read once here. Every check of this command compares against the file as it was at
  // that moment.
  explicit Station(const Corvane::ProgramStart& start)
      : m_start(start), m_ini(StationIniPath()), m_lock(ReadSettingsLock(m_ini)) {}

  // The current password when one is set: true when it was given right (the refusal audited).
  bool CurrentPasswordGiven(const char* command) {
    // With no hash stored, nothing is asked, so the first passwd needs no current password.
    if (m_lock.passwordHash.empty()) return true;
    Secret current;
    if (!Ask("Current engineer password: ", &current)) {
      m_start.Error("no password given");
      return false;
    }
    if (CheckEngineerPassword(current.text, m_lock.passwordHash)) return true;
    // The refusal is audited under the command's setting, for example "SECURITY/LOCKED". A missing
    // answer is reported but not audited.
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
    // The length is counted in bytes of the read line.
    if (password.text.size() < kShortestPassword) {
      m_start.Error("the password needs at least " + std::to_string(kShortestPassword) +
                    " characters");
      return kExitFailure;
    }
    // Only a terminal is asked twice. Piped input gives a single line, so a program supplies the
    // password once.
    if (SecretFromTerminal()) {
      Secret again;
      if (!Ask("Again: ", &again) || again.text != password.text) {
        m_start.Error("the passwords differ; nothing changed");
        return kExitFailure;
      }
    }
    const std::string hash = HashEngineerPassword(password.text);
    // An empty hash means HashEngineerPassword could not make one; the message puts this down to
    // missing random bytes.
    if (hash.empty()) {
      m_start.Error("cannot make the password's hash (no random bytes)");
      return kExitFailure;
    }
    StoreEngineerPasswordHash(m_ini, hash);
    // Reads the file back and checks the new password against what is stored there. A write that
    // did not take effect is then reported instead of being announced as done.
    if (!CheckEngineerPassword(password.text, ReadSettingsLock(m_ini).passwordHash)) {
      m_start.Error("cannot store the password in " + Zemora::path::to_native(m_ini));
      return kExitFailure;
    }
    // The audit records "(set)" and never the hash. The old value is nullopt when no password was
    // set before.
    Audit({"change", "SECURITY/ENGINEER_PASSWORD",
           m_lock.passwordHash.empty() ? std::nullopt : std::optional<std::string>("(set)"),
           "(set)", ""});
    std::printf("engineer password set in %s\n", Zemora::path::to_native(m_ini).c_str());
    return kExitOk;
  }

  int SetLocked(bool locked) {
    // Locking is refused until a password exists. Locking asks for no password; only unlocking
    // does.
    if (locked && m_lock.passwordHash.empty()) {
      m_start.Error("set the engineer password first (corvane-station passwd)");
      return kExitFailure;
    }
    if (!locked && !CurrentPasswordGiven("LOCKED")) return kExitFailure;
    // The file is written and audited only on a real change. Locking an already locked station
    // still prints and returns kExitOk.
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

// The command line: --root and one command word. A password is never an argument: it would be
// in every process listing and shell history. False with *error set when it is wrong.
bool ParseCommandLine(const Corvane::ProgramStart& start, Corvane::CommandLine& line, int argc,
                      char** argv, std::string* command, std::string* error) {
  start.AddRootOption(line);
  std::vector<std::string> words;
  line.Options().add_option("COMMAND", words, "passwd, lock or unlock");
  if (!line.Parse(argc, argv, error)) return false;
  // For help or version the function returns true with *command left empty; ExitCode then handles
  // the request.
  if (line.HelpAsked() || line.VersionAsked()) return true;
  if (words.empty()) {
    *error = "a command is needed: passwd, lock or unlock";
  } else if (words[0] != "passwd" && words[0] != "lock" && words[0] != "unlock") {
    *error = "unknown command \"" + words[0] + "\"";
  } else if (words.size() > 1) {
    *error = words[0] + " takes no argument (the password is asked)";
  }
  // The caller passes an empty *error, so a non-empty one here was set by one of the three checks
  // above.
  if (!error->empty()) return false;
  *command = words[0];
  return true;
}

namespace {

int RunMain(const Corvane::ProgramStart& start, int argc, char** argv) {
  Corvane::CommandLine line(kProgram, {"[--root DIR] COMMAND"}, kDescription, kNotes);
  std::string command;
  std::string error;
  const bool parsed = ParseCommandLine(start, line, argc, argv, &command, &error);
  if (!parsed) start.UsageError(error);
  return start.ExitCode(parsed, line.HelpAsked(), line.VersionAsked(), line.Help().c_str(), [&] {
    // The folder is checked before Station is built, because the constructor reads the ini file.
    if (!start.CheckStationFolder()) return kExitFailure;
    Station station(start);
    if (command == "passwd") return station.Passwd();
    // ParseCommandLine accepts only passwd, lock and unlock, so any other command here is lock or
    // unlock.
    return station.SetLocked(command == "lock");
  });
}

}  // namespace

int main(int argc, char** argv) {
  const Corvane::ProgramStart start(kProgram);
  return start.Guarded([&] { return RunMain(start, argc, argv); });
}
