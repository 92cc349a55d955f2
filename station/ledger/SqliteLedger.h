#pragma once
// The identity ledger in one SQLite file (the station folder's ledger.sqlite by default). WAL
// journal, a busy limit and BEGIN IMMEDIATE for every change, so the slots of one station (one
// connection behind a mutex) and several processes sharing the file change it one at a time;
// synchronous=FULL, so a value handed out survives a power cut once Reserve returned.
#include <memory>
#include <string>

#include "ledger/IdentityLedger.h"

namespace Corvane {

inline constexpr int kSqliteLedgerSchema = 1;
// PRAGMA application_id of a ledger file ("CVLG"), so that another program's database is refused.
inline constexpr int kSqliteLedgerApplicationId = 0x43564C47;

std::unique_ptr<IdentityLedger> OpenSqliteLedger(const std::string& path,
                                                 const LedgerOpenOptions& options,
                                                 LedgerError* error);

}  // namespace Corvane
