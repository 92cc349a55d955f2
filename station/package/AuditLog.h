#pragma once
// The station's audit trail: every change of a setting and every refused attempt, one JSON line
// each, appended to Logs/audit-YYYYMMDD.jsonl in the station folder (the local date). A line
// holds the time (UTC), the user account, the program, what happened and, for a change, the key
// with its old and new value. Secrets never reach it: callers pass "(set)" for a password.
// Qt-free; the window and the command-line tools share it.
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct AuditEvent {
  std::string event;  // "change", "refused", "unlock", "lock"
  std::string key;    // the setting ("UARTOPTION/BAUDRATE") or the option ("--rate")
  std::optional<std::string> oldValue;  // UTF-8; absent for a key that was not set
  std::optional<std::string> newValue;
  std::string detail;  // why an attempt was refused, or what it was; may be ""
};

// Now in UTC as "YYYY-MM-DDTHH:MM:SS.mmmZ", the time of every record and audit line.
std::string UtcTimestamp();
// "audit-YYYYMMDD.jsonl" for that local date.
std::string AuditFileName(const std::tm& localDate);
// Appends the event to the station folder's audit file, creating Logs/ when missing; the line
// reaches the disk before this returns. False when it could not be written (also logged).
bool AppendAudit(const std::wstring& stationRoot, const std::string& program,
                 const AuditEvent& event);
// The account the process runs as ("uid N" when it has no name).
std::string CurrentUserName();
// Every key of an INI file as "SECTION/KEY" (upper case, as the store's names ignore case) with its
// value in UTF-8, for comparing the file before and after a dialog changed it.
using SettingsSnapshot = std::map<std::string, std::string>;
SettingsSnapshot ReadSettingsSnapshot(const std::wstring& iniPath);
// One "change" event per key added, removed or changed from `before` to `after`; the engineer
// password's value shows as "(set)".
std::vector<AuditEvent> SettingsChanges(const SettingsSnapshot& before,
                                        const SettingsSnapshot& after);

// "sha256:<hex>" of the settings file, "" when there is none: a record of a run names the
// settings it ran with, so a changed file shows in the report.
std::string SettingsDigest(const std::wstring& iniPath);
