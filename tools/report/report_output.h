#pragma once
// The three faces of the line report: a table for the terminal, CSV for spreadsheets and one
// self-contained HTML page with inline SVG charts (no scripts, no fonts, nothing fetched).
#include <cstdio>
#include <ostream>
#include <string>

#include "line_summary.h"
#include "record_stream.h"

// A failure classes cell: "handshake 3, transfer 1", most frequent first.
std::string FailureClassesText(const SocketSummary& socket);

// "bad records: N with a time before ... or after ...", for a summary with ImplausibleTimes().
std::string BadRecordsLine(const LineSummary& summary);

void WriteTable(std::FILE* out, const LineSummary& summary, const StreamCounts& counts);
void WriteCsv(std::ostream& out, const LineSummary& summary);
void WriteHtml(std::ostream& out, const LineSummary& summary, const StreamCounts& counts);
