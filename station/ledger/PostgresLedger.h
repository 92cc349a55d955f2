#pragma once
// The identity ledger of a line of stations in PostgreSQL (libpq): the same pools, claims and
// sessions as the station's own file, in the schema "corvane_ledger" of the database the URL
// names. Every change holds one advisory lock for its transaction, so stations change the ledger
// one at a time, as processes sharing a file do. A connection that is lost is made again at the
// next call; a call that fails on the way says so (Io) and its transaction is rolled back by the
// server, so a value is either reserved with its claim or not at all.
#include <memory>
#include <string>

#include "ledger/IdentityLedger.h"

namespace Corvane {

inline constexpr int kPostgresLedgerSchema = 1;
inline constexpr const char* kLedgerSchemaName = "corvane_ledger";

// Connects and reads the schema version (0 before corvane-ledger init). A database that cannot
// be reached gives a null pointer and an Io error naming the URL (without its password).
std::unique_ptr<IdentityLedger> OpenPostgresLedger(const std::string& url,
                                                   const LedgerOpenOptions& options,
                                                   LedgerError* error);

// The URL with its password (user:PASSWORD@ or password=PASSWORD) replaced by "***".
std::string MaskPassword(const std::string& url);

}  // namespace Corvane
