#pragma once
// The identity ledger in one SQLite file (the station folder's ledger.sqlite by default). WAL
// journal, a busy limit and BEGIN IMMEDIATE for every change, so the slots of one station (one
// connection; their reservations and burned marks grouped into shared transactions) and several
// processes sharing the file change it one at a time. What hands out or takes away a value is on
// the disk when its call returns (synchronous=FULL), so a power cut never hands a value out twice;
// the file is checked whole (quick_check) when it is opened. A file on a network share is not
// safe for several hosts: a line of stations shares a PostgreSQL ledger instead.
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
