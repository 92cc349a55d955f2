#pragma once
// corvane-burn's closing summaries over the boards' records (see core/BoardRecords.h, which writes
// them for both front ends).
#include <cstdio>
#include <map>
#include <vector>

#include "core/BoardRecords.h"

// The per-board summary table, one line per port in port table order.
void PrintSummary(std::FILE* out, const std::vector<int>& ports,
                  const std::map<int, Corvane::BoardResult>& results);
// The continuous mode's summary: boards per port by result, and boards per hour over the time
// the mode ran.
void PrintContinuousSummary(std::FILE* out, const std::vector<int>& ports,
                            const std::map<int, Corvane::BoardTally>& tallies, double seconds);
