// corvane-report against generated results files: its counts against an independent count,
// unfinished and malformed lines, filters, several stations merged, its outputs and usage.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>

#include "burn_support.h"
#include "record_generator.h"
#include "test_environment.h"
#include "whole_file.h"

#include <nlohmann/json.hpp>

using corvane_test::ReadWholeFile;

namespace {

using reporttest::GeneratedRecord;
using reporttest::Truth;
using ::testing::HasSubstr;
using ::testing::Not;

// Fields of one CSV line; quoted fields may hold commas and doubled quotes.
std::vector<std::string> CsvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back() += '"';
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else if (c != '\r') {
      fields.back() += c;
    }
  }
  return fields;
}

double ExactQuantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  const auto rank = std::max<size_t>(1, static_cast<size_t>(std::ceil(q * static_cast<double>(values.size()))));
  return values[rank - 1];
}

class ReportCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = corvane_test::Seed();
    generator_ = reporttest::RecordGenerator(plan_, seed_);
  }

  // Writes `count` records spread over `stations` to a file; counts those `keep` accepts.
  std::string WriteRecords(const std::string& name, const std::vector<std::string>& stations,
                           int count, const std::function<bool(const GeneratedRecord&)>& keep,
                           const std::string& tail = "") {
    const std::string path = dir_.Path() + "/" + name;
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < count; ++i) {
      GeneratedRecord record;
      out << generator_.Next(stations[static_cast<size_t>(i) % stations.size()], &record) << '\n';
      if (keep(record)) reporttest::Count(truth_, record);
    }
    out << tail;
    return path;
  }

  int Run(std::vector<std::string> args, std::string* output, const std::string& input = "/dev/null") {
    args.insert(args.begin(), burntest::SiblingProgram("corvane-report"));
    return burntest::RunProgram(args, output, input);
  }

  // Every row of the CSV file equals the independent count.
  void ExpectCsvMatchesTruth(const std::string& csvPath) {
    std::istringstream csv(ReadWholeFile(csvPath));
    std::string line;
    ASSERT_TRUE(std::getline(csv, line));
    EXPECT_EQ(line, "station,socket,boards,burned,failed,other,yield,median_s,p95_s,failure_classes,"
                    "factory_tests,factory_test_failures\r");
    size_t rows = 0;
    while (std::getline(csv, line)) {
      const auto f = CsvFields(line);
      ASSERT_EQ(f.size(), 12u) << line;
      const int com = f[1] == "all" ? 0 : std::stoi(f[1].substr(3));
      const auto it = truth_.find({f[0], com});
      ASSERT_NE(it, truth_.end()) << line;
      const reporttest::GroupCount& g = it->second;
      ++rows;
      EXPECT_EQ(std::stoull(f[2]), g.boards) << line;
      EXPECT_EQ(std::stoull(f[3]), g.burned) << line;
      EXPECT_EQ(std::stoull(f[4]), g.failed) << line;
      EXPECT_EQ(std::stoull(f[5]), g.other) << line;
      if (g.burned + g.failed > 0) {
        EXPECT_NEAR(std::stod(f[6]), double(g.burned) / double(g.burned + g.failed), 5e-5) << line;
      } else {
        EXPECT_EQ(f[6], "") << line;
      }
      if (!g.burnTimes.empty()) {
        // Within 1 % of the exact percentile, plus the CSV's rounding to 10 ms.
        for (auto [column, q] : {std::pair{7, 0.5}, std::pair{8, 0.95}}) {
          const double exact = ExactQuantile(g.burnTimes, q);
          EXPECT_NEAR(std::stod(f[static_cast<size_t>(column)]), exact, exact * 0.01 + 0.005)
              << line << " q=" << q;
        }
      }
      std::string classes;
      for (const auto& [name, count] : g.classes) {
        classes += (classes.empty() ? "" : ";") + name + "=" + std::to_string(count);
      }
      EXPECT_EQ(f[9], classes) << line;
      EXPECT_EQ(std::stoull(f[10]), g.tested) << line;
      EXPECT_EQ(std::stoull(f[11]), g.testFailures) << line;
    }
    EXPECT_EQ(rows, truth_.size());
  }

  burntest::TempDir dir_{"corvane_report"};
  uint32_t seed_ = 0;
  reporttest::ShiftPlan plan_{.badStation = "line-2", .badCom = 7};
  reporttest::RecordGenerator generator_{plan_, seed_};
  Truth truth_;
  std::function<bool(const GeneratedRecord&)> all_ = [](const GeneratedRecord&) { return true; };
};

TEST_F(ReportCommand, FilesOfSeveralStationsAddUpToAnIndependentCount) {
  // Three stations' own files and one where a collector interleaved two stations; each file is
  // larger than one read, so lines straddle reads.
  const std::string a = WriteRecords("line-1.jsonl", {"line-1"}, 1500, all_);
  const std::string b = WriteRecords("line-2.jsonl", {"line-2"}, 1500, all_);
  const std::string c = WriteRecords("mixed.jsonl", {"站 3", "line-4, east"}, 1500, all_);
  const std::string csv = dir_.Path() + "/out.csv";
  std::string output;
  EXPECT_EQ(Run({"--csv", csv, a, b, c}, &output), 0) << output;
  EXPECT_THAT(output, HasSubstr("4500 records from "));
  EXPECT_THAT(output, HasSubstr("line-2" + std::string(11, ' ') + "COM7"));
  ExpectCsvMatchesTruth(csv);

  // The same records as one stream on standard input.
  const std::string all = dir_.Path() + "/all.jsonl";
  std::ofstream(all, std::ios::binary) << ReadWholeFile(a) << ReadWholeFile(b) << ReadWholeFile(c);
  std::remove(csv.c_str());
  output.clear();
  EXPECT_EQ(Run({"--quiet", "--csv", csv, "-"}, &output, all), 0) << output;
  EXPECT_EQ(output, "");
  ExpectCsvMatchesTruth(csv);
}

// A station's results folder (one file a day, written by the window and by corvane-burn) is read
// whole: every day's file, nothing else in the folder, a day's last line cut short by a crash
// skipped with a note.
TEST_F(ReportCommand, ResultsFolderOfSeveralDaysFromBothProgramsIsReadWhole) {
  const std::string folder = dir_.Path() + "/results";
  std::filesystem::create_directories(folder + "/old");
  const char* const programs[] = {"CorvaneBurnTool", "corvane-burn"};
  int written = 0;
  for (const char* day : {"2026-12-12", "2026-12-13", "2026-12-14"}) {
    std::ofstream out(folder + "/" + day + ".jsonl", std::ios::binary);
    for (int i = 0; i < 300; ++i) {
      GeneratedRecord record;
      auto json = nlohmann::ordered_json::parse(
          generator_.Next(i % 2 == 0 ? "line-1" : "line-2", &record));
      json["program"] = programs[written++ % 2];
      out << json.dump() << '\n';
      reporttest::Count(truth_, record);
    }
    if (std::string(day) == "2026-12-13") out << R"({"time":"2026-12-13T23:59:59Z","sta)";
  }
  // Not records of the folder: another kind of file, and a folder of its own.
  std::ofstream(folder + "/notes.txt") << "not a record\n";
  std::ofstream(folder + "/old/2026-01-01.jsonl") << "not read\n";

  const std::string csv = dir_.Path() + "/out.csv";
  std::string output;
  EXPECT_EQ(Run({"--csv", csv, folder + "/"}, &output), 0) << output;
  EXPECT_THAT(output, HasSubstr("900 records from "));
  EXPECT_THAT(output, HasSubstr("2026-12-13.jsonl"));  // the unfinished line's note
  EXPECT_THAT(output, Not(HasSubstr("notes.txt")));
  ExpectCsvMatchesTruth(csv);

  // A folder with no records says so, and is no failure.
  std::filesystem::create_directories(dir_.Path() + "/empty");
  output.clear();
  EXPECT_EQ(Run({"--quiet", dir_.Path() + "/empty"}, &output), 0) << output;
  EXPECT_THAT(output, HasSubstr("no records (*.jsonl) in this folder"));
}

TEST_F(ReportCommand, MalformedAndUnfinishedLinesAreNamedAndSkipped) {
  std::string path = dir_.Path() + "/station.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    for (int line = 1; line <= 12; ++line) {
      if (line == 4) {
        out << "{\"time\":\"2026-12-14T09:00:00.000Z\",\"com\":3,\"res\n";  // a crash's leftover
      } else if (line == 7) {
        out << "{\"time\":\"2026-12-14T09:00:00.000Z\",\"station\":\"x\",\"result\":\"ok\"}\n";
      } else if (line == 9) {
        out << "\n";  // blank lines are no records and no faults
      } else {
        GeneratedRecord record;
        out << generator_.Next("line-1", &record) << "\n";
        reporttest::Count(truth_, record);
      }
    }
    out << generator_.Next("line-1").substr(0, 40);  // being written right now
  }
  const std::string csv = dir_.Path() + "/out.csv";
  std::string output;
  EXPECT_EQ(Run({"--quiet", "--csv", csv, path}, &output), 1) << output;
  EXPECT_THAT(output, HasSubstr(path + ":4: malformed record skipped: not valid JSON"));
  EXPECT_THAT(output, HasSubstr(path + ":7: malformed record skipped: no integer \"com\""));
  EXPECT_THAT(output, HasSubstr(path + ":13: unfinished last line skipped"));
  EXPECT_THAT(output, Not(HasSubstr(":9:")));
  ExpectCsvMatchesTruth(csv);

  // An unfinished last line alone is what a file being written looks like: not a failure. A
  // last line that is whole but lacks its line feed still counts.
  truth_.clear();
  path = WriteRecords("writing.jsonl", {"line-1"}, 20, all_, generator_.Next("line-1").substr(0, 55));
  output.clear();
  EXPECT_EQ(Run({"--quiet", "--csv", csv, path}, &output), 0) << output;
  EXPECT_THAT(output, HasSubstr(path + ":21: unfinished last line skipped"));
  ExpectCsvMatchesTruth(csv);
  GeneratedRecord last;
  std::ofstream(path, std::ios::binary | std::ios::app) << "\n" << generator_.Next("line-1", &last);
  reporttest::Count(truth_, last);
  output.clear();
  EXPECT_EQ(Run({"--quiet", "--csv", csv, path}, &output), 1) << output;  // line 21 is now whole
  EXPECT_THAT(output, HasSubstr(path + ":21: malformed record skipped"));
  EXPECT_THAT(output, Not(HasSubstr("unfinished")));
  ExpectCsvMatchesTruth(csv);
}

TEST_F(ReportCommand, FiltersKeepOnlyTheRecordsAsked) {
  const int64_t hour = 3600 * 1000;
  const struct {
    std::vector<std::string> args;
    std::function<bool(const GeneratedRecord&)> keep;
  } cases[] = {
      {{"--station", "line-2"}, [](const GeneratedRecord& r) { return r.station == "line-2"; }},
      {{"--station=line-1", "--station", "line-3"},
       [](const GeneratedRecord& r) { return r.station != "line-2"; }},
      {{"--since", "2026-12-14T10:00"},
       [&](const GeneratedRecord& r) { return r.timeMs >= plan_.startMs + 2 * hour; }},
      {{"--until", "2026-12-14T18:30:00+08:00"},  // 10:30 UTC
       [&](const GeneratedRecord& r) { return r.timeMs < plan_.startMs + 5 * hour / 2; }},
      {{"--since=2026-12-14 09:00", "--until", "2026-12-14T11:00:00Z", "--station", "line-1"},
       [&](const GeneratedRecord& r) {
         return r.station == "line-1" && r.timeMs >= plan_.startMs + hour &&
                r.timeMs < plan_.startMs + 3 * hour;
       }},
  };
  for (const auto& c : cases) {
    truth_.clear();
    generator_ = reporttest::RecordGenerator(plan_, seed_);
    const std::string path =
        WriteRecords("filter.jsonl", {"line-1", "line-2", "line-3"}, 2400, c.keep);
    const std::string csv = dir_.Path() + "/filter.csv";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--quiet", "--csv", csv, path});
    std::string output;
    EXPECT_EQ(Run(args, &output), 0) << output;
    SCOPED_TRACE(c.args[0]);
    ExpectCsvMatchesTruth(csv);
  }
}

TEST_F(ReportCommand, HtmlPageIsOneSelfContainedFile) {
  const std::string path = WriteRecords("r.jsonl", {"line-1", "line-2", "<b>&'\"x"}, 600, all_);
  const std::string html = dir_.Path() + "/report.html";
  std::string output;
  ASSERT_EQ(Run({"--quiet", "--html", html, path}, &output), 0) << output;
  const std::string page = ReadWholeFile(html);
  EXPECT_THAT(page, HasSubstr("<!DOCTYPE html>"));
  // Three stations' socket grids, the Pareto chart, the histogram, boards per hour.
  size_t charts = 0;
  for (size_t at = page.find("<svg"); at != std::string::npos; at = page.find("<svg", at + 1)) ++charts;
  EXPECT_EQ(charts, 6u);
  EXPECT_THAT(page, HasSubstr("&lt;b&gt;&amp;&#39;&quot;x"));
  EXPECT_THAT(page, Not(HasSubstr("<b>&")));
  for (const char* fetched : {"<script", "http:", "https:", "@import", "url(", "<link", "<img"}) {
    EXPECT_THAT(page, Not(HasSubstr(fetched)));
  }
  EXPECT_FALSE(std::ifstream(html + ".part").good());
}

TEST_F(ReportCommand, UsageAndUnreadableInputs) {
  const std::string missing = dir_.Path() + "/missing.jsonl";
  const struct {
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {{"--help"}, 0, "Usage: corvane-report [OPTION]... FILE..."},
      {{"--version"}, 0, "corvane-report 1.0.0"},
      {{}, 2, "no results file given"},
      {{"--frobnicate", "-"}, 2, "unknown option --frobnicate"},
      {{"--since", "yesterday", "-"}, 2, "option --since needs a time, not \"yesterday\""},
      {{"--since", "2026-12-14", "--until", "2026-12-13", "-"}, 2, "--since must be before --until"},
      {{"--html"}, 2, "option --html needs a value"},
      {{"--help=x"}, 2, "option --help takes no value"},
      {{missing}, 1, missing + ": No such file or directory"},
      {{"--html", dir_.Path() + "/no/such/dir/r.html", "-"}, 1, "cannot write"},
  };
  for (const auto& c : cases) {
    std::string output;
    EXPECT_EQ(Run(c.args, &output), c.status) << output;
    EXPECT_THAT(output, HasSubstr(c.text));
  }
}

// One hostile line among a shift's records: an impossible time or duration is a malformed line
// named with its file and line; a time from a wrong clock (years 1 or 9999) is counted on a "bad
// records" line and left out of the charts, so the page keeps the size of an ordinary shift.
TEST_F(ReportCommand, HostileTimesAndDurationsAreNamedAndThePageStaysSmall) {
  const auto line = [](const std::string& time, const std::string& duration) {
    return "{\"time\":\"" + time + "\",\"station\":\"line-1\",\"com\":3,\"duration_s\":" +
           duration + ",\"result\":\"ok\"}\n";
  };
  struct Case {
    const char* what;
    std::string line;
    int exitCode;
    std::string says;
  };
  const Case cases[] = {
      {"ordinary", line("2026-12-14T09:00:00Z", "41.5"), 0, "records from"},
      {"year 9999", line("9999-12-31T00:00:00Z", "41.5"), 0, "bad records: 1 with a time"},
      {"year 1", line("0001-01-01T00:00:00Z", "41.5"), 0, "bad records: 1 with a time"},
      {"31 February", line("2026-02-31T09:00:00Z", "41.5"), 1,
       ":1202: malformed record skipped: bad \"time\" \"2026-02-31T09:00:00Z\""},
      {"zone +99:99", line("2026-12-14T09:00:00+99:99", "41.5"), 1,
       ":1202: malformed record skipped: bad \"time\""},
      {"duration 1e308", line("2026-12-14T09:00:00Z", "1e308"), 1,
       ":1202: malformed record skipped: impossible \"duration_s\" 1e+308"},
      {"negative duration", line("2026-12-14T09:00:00Z", "-5"), 1,
       ":1202: malformed record skipped: impossible \"duration_s\" -5"},
      {"huge integer duration", line("2026-12-14T09:00:00Z", "99999999999999999999"), 1,
       ":1202: malformed record skipped: impossible \"duration_s\""},
  };
  std::string ordinaryPage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    truth_.clear();
    const std::string path = WriteRecords("shift.jsonl", {"line-1"}, 1201, all_, c.line);
    const std::string html = dir_.Path() + "/page.html";
    std::string output;
    EXPECT_EQ(Run({"--html", html, path}, &output), c.exitCode) << output;
    EXPECT_THAT(output, HasSubstr(c.says));
    const std::string page = ReadWholeFile(html);
    if (ordinaryPage.empty()) ordinaryPage = page;
    // The same shift with one more point at most: never a page grown with the span.
    EXPECT_LT(page.size(), ordinaryPage.size() + 4096) << page.size();
    if (c.exitCode == 0 && c.what != std::string("ordinary")) {
      EXPECT_THAT(page, HasSubstr("bad records: 1"));
      EXPECT_THAT(output, Not(HasSubstr("9999-12-31")));  // not the end of the time span
    }
  }
}

// Fifty stations, each with one record in year 1 and one in 9999: the page stays small.
TEST_F(ReportCommand, StationsWithTimesAcrossMilleniaMakeASmallPage) {
  const std::string path = dir_.Path() + "/stations.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    for (int station = 0; station < 50; ++station) {
      for (const char* time : {"0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
        out << "{\"time\":\"" << time << "\",\"station\":\"s" << station
            << "\",\"com\":3,\"duration_s\":30,\"result\":\"ok\"}\n";
      }
    }
  }
  const std::string html = dir_.Path() + "/page.html";
  std::string output;
  EXPECT_EQ(Run({"--quiet", "--html", html, path}, &output), 0) << output;
  EXPECT_LT(ReadWholeFile(html).size(), 512u * 1024);
  EXPECT_THAT(ReadWholeFile(html), HasSubstr("bad records: 100"));
}

}  // namespace
