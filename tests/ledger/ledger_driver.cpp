// A second station on the ledger, as its own process, for the tests that need one:
//   ledger-driver burn PATH STATION COUNT POOL...   COUNT boards, each value printed
//                                                   "POOL VALUE", marked burned, then a clean end
//   ledger-driver hold PATH STATION POOL...         one board reserved, its values printed, then
//                                                   "holding"; waits for its standard input to end
//   ledger-driver lock PATH                         holds the file's write lock (another program
//                                                   writing); "locked", then waits likewise
// Exit status 0, or 1 after a message on standard error.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ledger/IdentityLedger.h"

using namespace Corvane;

namespace {

int Fail(const std::string& text) {
  std::fprintf(stderr, "ledger-driver: %s\n", text.c_str());
  return 1;
}

void WaitForStdinEnd() {
  std::string line;
  while (std::getline(std::cin, line)) {
  }
}

int Lock(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return Fail("cannot open " + path);
  char* error = nullptr;
  if (sqlite3_exec(db,
                   "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; "
                   "CREATE TABLE IF NOT EXISTS driver_lock(x); INSERT INTO driver_lock VALUES(1);",
                   nullptr, nullptr, &error) != SQLITE_OK) {
    return Fail(error ? error : "cannot lock");
  }
  std::printf("locked\n");
  std::fflush(stdout);
  WaitForStdinEnd();
  sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 2 && args[0] == "lock") return Lock(args[1]);
  const bool burn = args.size() >= 5 && args[0] == "burn";
  const bool hold = args.size() >= 4 && args[0] == "hold";
  if (!burn && !hold)
    return Fail("usage: burn PATH STATION COUNT POOL... | hold PATH STATION POOL...");
  LedgerError error;
  LedgerOpenOptions options;
  options.busyTimeoutMs = 20000;
  auto ledger = OpenIdentityLedger(args[1], options, &error);
  if (!ledger) return Fail(error.message);
  SessionOptions session;
  session.station = args[2];
  SessionStart started;
  if ((error = ledger->StartSession(session, &started))) return Fail(error.message);
  for (const auto& v : started.voided)
    std::printf("voided %s %s\n", v.pool.c_str(), v.value.c_str());
  const std::vector<std::string> pools(args.begin() + (burn ? 4 : 3), args.end());
  const int count = burn ? std::atoi(args[3].c_str()) : 1;
  for (int board = 0; board < count; ++board) {
    Claim claim;
    ClaimRequest request;
    request.socket = board % 12 + 1;
    request.package = "driver";
    if ((error = ledger->Reserve(pools, request, &claim))) return Fail(error.message);
    for (const auto& v : claim.values) std::printf("%s %s\n", v.pool.c_str(), v.value.c_str());
    std::fflush(stdout);
    if (hold) break;
    if ((error = ledger->MarkBurned(claim.id, {"driver-" + std::to_string(board), "ok"}))) {
      return Fail(error.message);
    }
  }
  if (hold) {
    std::printf("holding\n");
    std::fflush(stdout);
    WaitForStdinEnd();
  }
  if ((error = ledger->EndSession())) return Fail(error.message);
  return 0;
}
