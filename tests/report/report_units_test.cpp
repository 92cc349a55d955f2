// The report's pieces alone: times, record lines, the burn-time histogram and the summary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>

#include "burn_time_histogram.h"
#include "line_summary.h"
#include "record_stream.h"
#include "report_record.h"
#include "test_environment.h"

namespace {

// Table test of ParseUtcTime: each text must give exactly its milliseconds since the epoch, or
// nullopt when rejected.
TEST(ReportTime, ParsesTheFormsItAcceptsAndNothingElse) {
  const int64_t day = 1797206400000;  // 2026-12-14T00:00:00Z
  const int64_t morning = day + (8 * 3600 + 30 * 60 + 15) * 1000LL;  // 08:30:15
  const struct {
    const char* text;
    std::optional<int64_t> ms;
  } cases[] = {
      {"2026-12-14", day},
      {"2026-12-14T08:30", day + (8 * 3600 + 30 * 60) * 1000LL},
      {"2026-12-14 08:30:15", morning},
      {"2026-12-14T08:30:15.250Z", morning + 250},
      {"2026-12-14T08:30:15.2Z", morning + 200},
      {"2026-12-14T16:30:15+08:00", morning},
      {"2026-12-14T03:30:15-0500", morning},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29", 1709164800000},
      {"", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-14T25:00", std::nullopt},
      {"2026-12-14T08", std::nullopt},
      {"2026-12-14T08:30:15.", std::nullopt},
      {"2026-12-14Z junk", std::nullopt},
      {"14.12.2026", std::nullopt},
      {"2026-02-31", std::nullopt},
      {"2026-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2000-02-29", 951782400000},
      {"2026-04-31", std::nullopt},
      {"2026-12-31", 1798675200000},
      {"2026-12-14T08:30:15+99:99", std::nullopt},
      {"2026-12-14T08:30:15+24:00", std::nullopt},
      {"2026-12-14T08:30:15-05:60", std::nullopt},
  };
  // Parses each text and compares it with the expected milliseconds, or nullopt, naming the text
  // when a case fails.
  for (const auto& c : cases) EXPECT_EQ(ParseUtcTime(c.text), c.ms) << c.text;
  // Formatting drops milliseconds instead of rounding: the extra 999 ms still prints as a whole
  // second, with a trailing Z.
  EXPECT_EQ(FormatUtcTime(day + 8 * 3600000 + 999), "2026-12-14T08:00:00Z");
  EXPECT_EQ(FormatUtcTime(1709164800000), "2024-02-29T00:00:00Z");
}

TEST(ReportRecordLine, KeepsWhatTheReportCountsAndNamesWhatIsWrong) {
  ReportRecord r;
  std::string error;
  // The nested "com" in items and the nested "result" in retries must not overwrite the top-level
  // fields. A non-ASCII failure text is accepted.
  ASSERT_TRUE(ParseReportRecord(
      R"({"time":"2026-12-14T08:00:01.500Z","station":"L1","com":7,"device":"/dev/x",)"
      R"("items":[{"key":"com","com":99,"size":1}],"duration_s":41.25,)"
      R"("retries":{"result":"x"},"result":"failed","failure":"通信失败","failure_class":"timeout"})",
      r, &error))
      << error;
  EXPECT_EQ(r.kind, ReportRecord::Kind::Burn);
  EXPECT_EQ(r.station, "L1");
  EXPECT_EQ(r.com, 7);            // the nested "com" inside items is not the board's
  EXPECT_EQ(r.result, "failed");  // nor is the nested "result"
  EXPECT_EQ(r.failureClass, "timeout");
  EXPECT_DOUBLE_EQ(r.durationSeconds, 41.25);
  EXPECT_EQ(r.timeMs, *ParseUtcTime("2026-12-14T08:00:01.500Z"));

  // "tests":null is accepted, the factory-test kind is recognised, and a record without "station"
  // gets an empty station.
  ASSERT_TRUE(ParseReportRecord(
      R"({"time":"2026-12-14T08:00:00Z","com":3,"kind":"factory-test","tests":null,"result":"not-tested"})",
      r, &error));
  EXPECT_EQ(r.kind, ReportRecord::Kind::FactoryTest);
  EXPECT_EQ(r.station, "");
  ASSERT_TRUE(
      ParseReportRecord(R"({"time":"2026-12-14","com":3,"kind":"rework","result":"ok"})", r, &error));
  EXPECT_EQ(r.kind, ReportRecord::Kind::Other);
  // A continuous run's removal of a board whose burn has its own record: no result, no board.
  ASSERT_TRUE(ParseReportRecord(
      R"({"time":"2026-12-14T08:00:00Z","kind":"board-removed","station":"L1","com":3,"board":2})",
      r, &error))
      << error;
  EXPECT_EQ(r.kind, ReportRecord::Kind::Removal);
  LineSummary removals;
  removals.Add(r);
  // A removal record adds nothing: it is counted neither as a record nor as another kind, and it
  // creates no station.
  EXPECT_EQ(removals.Records(), 0u);
  EXPECT_EQ(removals.OtherKinds(), 0u);
  EXPECT_TRUE(removals.Stations().empty());

  // Each bad line must be rejected with an error that begins with its reason. The rest of the
  // message may add detail.
  const struct {
    const char* line;
    const char* reason;
  } bad[] = {
      {R"({"time":"2026-12-14T08:00:00Z","com":3,"res)", "not valid JSON"},
      {R"([1,2])", "not a JSON object"},
      {R"("text")", "not a JSON object"},
      {R"({"com":3,"result":"ok"})", "no \"time\" text"},
      {R"({"time":"soon","com":3,"result":"ok"})", "bad \"time\" \"soon\""},
      {R"({"time":"2026-12-14","com":"3","result":"ok"})", "no integer \"com\""},
      {R"({"time":"2026-12-14","com":3.5,"result":"ok"})", "no integer \"com\""},
      {R"({"time":"2026-12-14","com":3,"result":null})", "no \"result\" text"},
      {R"({"time":"2026-12-14","com":3,"result":"ok"} trailing)", "not valid JSON"},
      {R"({"time":"2026-12-14","com":3,"duration_s":1e308,"result":"ok"})",
       "impossible \"duration_s\" 1e+308"},
      {R"({"time":"2026-12-14","com":3,"duration_s":-0.5,"result":"ok"})",
       "impossible \"duration_s\" -0.5"},
      {R"({"time":"2026-12-14","com":3,"duration_s":-3,"result":"ok"})",
       "impossible \"duration_s\" -3"},
      {R"({"time":"2026-12-14","com":3,"duration_s":604801,"result":"ok"})",
       "impossible \"duration_s\" 604801"},
      {R"({"time":"2026-02-31","com":3,"result":"ok"})", "bad \"time\" \"2026-02-31\""},
  };
  for (const auto& c : bad) {
    // The error is cleared each time, so the prefix check below sees only this line's message.
    error.clear();
    EXPECT_FALSE(ParseReportRecord(c.line, r, &error)) << c.line;
    // rfind(reason, 0) can only match at position 0, so this is a starts-with test.
    EXPECT_EQ(error.rfind(c.reason, 0), 0u) << c.line << " -> " << error;
  }
}

TEST(BurnTimeHistogramTest, PercentilesAreWithinOnePercent) {
  const uint32_t seed = corvane_test::Seed();
  std::mt19937 random(seed);
  // The three ranges cover times below the 10 ms first bin, a narrow band, and a span over several
  // thousand seconds.
  for (const auto& [from, to] : {std::pair{0.0, 0.05}, std::pair{20.0, 60.0}, std::pair{0.5, 4000.0}}) {
    BurnTimeHistogram histogram;
    std::vector<double> exact;
    std::uniform_real_distribution<double> draw(from, to);
    for (int i = 0; i < 5001; ++i) {
      exact.push_back(draw(random));
      histogram.Add(exact.back());
    }
    std::sort(exact.begin(), exact.end());
    EXPECT_EQ(histogram.Count(), exact.size());
    // Min and Max are compared for exact equality, so they are kept apart from the bins.
    EXPECT_EQ(histogram.Min(), exact.front());
    EXPECT_EQ(histogram.Max(), exact.back());
    for (double q : {0.01, 0.5, 0.95, 0.99, 1.0}) {
      // Nearest-rank truth: with n = 5001 and q = 0.5, ceil(2500.5) - 1 = 2500 is the middle
      // sample, and q = 1.0 gives index 5000, the maximum.
      const double truth = exact[static_cast<size_t>(std::ceil(q * static_cast<double>(exact.size()))) - 1];
      // Below 10 ms every time shares the first bin, clamped to the exact extremes.
      const double slack = std::max(truth * 0.01, from < 0.01 ? 0.01 : 0.0);
      EXPECT_NEAR(histogram.Quantile(q), truth, slack) << "q=" << q << " range " << from << ".." << to;
    }
  }
  // A time beyond the last bin lands in it, by a conversion that stays in range.
  BurnTimeHistogram huge;
  // 1e308 is far beyond the last bin, yet it lands in one filled bin whose lower edge is above
  // 400000.
  huge.Add(1e308);
  ASSERT_EQ(huge.Filled().size(), 1u);
  EXPECT_GT(huge.Filled().front().from, 400000.0);

  BurnTimeHistogram one;
  one.Add(42.5);
  // A single sample gives itself back exactly, because quantiles are clamped to the exact min and
  // max. An empty histogram gives 0.
  EXPECT_EQ(one.Quantile(0.5), 42.5);
  EXPECT_EQ(BurnTimeHistogram().Quantile(0.5), 0);
}

TEST(LineSummaryTest, CountsBoardsYieldsClassesAndHours) {
  LineSummary summary;
  // Builds a burn record with its duration marked present. Seconds default to 30, so the failed
  // records also carry a time.
  auto record = [](const char* station, int com, const char* time, const char* result,
                   const char* failureClass = "", double seconds = 30) {
    ReportRecord r;
    r.station = station;
    r.com = com;
    r.timeMs = *ParseUtcTime(time);
    r.result = result;
    r.failureClass = failureClass;
    r.durationSeconds = seconds;
    r.hasDuration = true;
    return r;
  };
  summary.Add(record("A", 3, "2026-12-14T08:10", "ok", "", 30));
  summary.Add(record("A", 3, "2026-12-14T08:50", "ok", "", 40));
  summary.Add(record("A", 3, "2026-12-14T09:05", "failed", "handshake"));
  summary.Add(record("A", 4, "2026-12-14T09:10", "failed", ""));
  summary.Add(record("A", 4, "2026-12-14T09:20", "stopped"));
  summary.Add(record("", 4, "2026-12-14T09:30", "failed", "a class from a newer station"));
  ReportRecord test = record("A", 3, "2026-12-14T09:40", "failed");
  test.kind = ReportRecord::Kind::FactoryTest;
  summary.Add(test);
  ReportRecord other = test;
  other.kind = ReportRecord::Kind::Other;
  summary.Add(other);

  const StationSummary& a = summary.Stations().at("A");
  // Station A has 5 boards from its five burn records. The factory-test and Other records are not
  // boards.
  EXPECT_EQ(a.total.boards, 5u);
  EXPECT_EQ(a.total.burned, 2u);
  EXPECT_EQ(a.total.failed, 2u);
  EXPECT_EQ(a.total.other, 1u);
  // Yield is burned / (burned + failed) = 2 / 4 = 0.5. The stopped board is left out; counting it
  // as a board would give 0.4.
  EXPECT_DOUBLE_EQ(a.total.Yield(), 0.5);
  // Socket 3 has ok, ok, failed, which gives 2/3. Socket 4 has failed and stopped, which gives 0.
  EXPECT_DOUBLE_EQ(a.sockets.at(3).Yield(), 2.0 / 3);
  EXPECT_DOUBLE_EQ(a.sockets.at(4).Yield(), 0);
  // An empty failure class is counted under "unclassified".
  EXPECT_EQ(a.sockets.at(4).failureClasses.at("unclassified"), 1u);
  EXPECT_EQ(a.sockets.at(3).testFailures, 1u);
  EXPECT_NEAR(a.sockets.at(3).burnTimes.Quantile(0.5), 30, 0.3);
  // The day constant divided by 3600000 is 499224 hours, plus 8 gives 499232 hours, then times 60
  // gives minutes. Only the two ok burns appear, keyed at minute 10 and minute 50 after that.
  const int64_t eight = 499232 * 60;  // 08:00 of that day, in minutes
  EXPECT_EQ((std::map<int64_t, uint64_t>{{eight + 10, 1}, {eight + 50, 1}}), a.burnedPerMinute);
  // A record with an empty station is filed under kUnnamedStation.
  EXPECT_EQ(summary.Stations().at(LineSummary::kUnnamedStation).total.failed, 1u);
  EXPECT_EQ(summary.OtherKinds(), 1u);
  // Records counts 7 of the 8 added: the six burns and the factory test. The Other record is
  // counted only by OtherKinds.
  EXPECT_EQ(summary.Records(), 7u);
  // Failure classes are gathered over the whole line: handshake, unclassified, and the class from
  // the unnamed station.
  EXPECT_EQ(summary.FailureClassesByCount().size(), 3u);
  ASSERT_EQ(summary.RecentTestFailures().size(), 1u);
  EXPECT_EQ(summary.RecentTestFailures().front().com, 3);
}

// Records of a wrong clock count as boards but stay out of the time span and the hourly counts.
TEST(LineSummaryTest, ImplausibleTimesAreCountedApart) {
  const int64_t latest = *ParseUtcTime("2026-12-15");
  // Times later than `latest` are implausible, and so are times before a lower bound that falls
  // between the last two cases here.
  LineSummary summary(latest);
  for (const char* time : {"2026-12-14T08:10", "9999-12-31", "1999-12-31T23:59:59", "2026-12-16",
                           "2000-01-01"}) {
    ReportRecord r;
    r.station = "A";
    r.com = 3;
    r.timeMs = *ParseUtcTime(time);
    r.result = "ok";
    summary.Add(r);
  }
  EXPECT_EQ(summary.Records(), 5u);
  EXPECT_EQ(summary.Line().burned, 5u);
  // Three of the five are implausible: 9999-12-31, 2026-12-16 and 1999-12-31T23:59:59. All five
  // still count as burned boards.
  EXPECT_EQ(summary.ImplausibleTimes(), 3u);
  EXPECT_TRUE(summary.HasTimeSpan());
  // The time span and the per-minute counts use only the two plausible times.
  EXPECT_EQ(summary.FirstTimeMs(), *ParseUtcTime("2000-01-01"));
  EXPECT_EQ(summary.LastTimeMs(), *ParseUtcTime("2026-12-14T08:10"));
  EXPECT_EQ(summary.Stations().at("A").burnedPerMinute.size(), 2u);
}

TEST(RecordStreamTest, AnOverlongLineIsMalformedAndTheNextOneStillCounts) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string good = R"({"time":"2026-12-14T08:00:00Z","station":"L","com":3,"result":"ok"})";
  // The "time" value alone has kMaxRecordLine bytes, so this line is certainly longer than the
  // limit.
  const std::string huge = "{\"time\":\"" + std::string(kMaxRecordLine, 'x') + "\"}";
  const std::string text = good + "\n" + huge + "\n" + good + "\n" + huge;
  ASSERT_EQ(std::fwrite(text.data(), 1, text.size(), file), text.size());
  // The stdio buffer must be flushed before reading through the raw descriptor from fileno. rewind
  // moves the shared offset back to the start.
  std::fflush(file);
  std::rewind(file);
  std::FILE* errors = std::tmpfile();
  ASSERT_NE(errors, nullptr);
  LineSummary summary;
  StreamCounts counts;
  EXPECT_TRUE(ReadRecords(fileno(file), "f", RecordFilter{}, summary, counts, errors));
  // Both good lines count, including the one after the overlong line, so reading picks up again at
  // the next line feed.
  EXPECT_EQ(counts.records, 2u);
  EXPECT_EQ(counts.malformed, 1u);
  EXPECT_EQ(counts.torn, 1u);  // the last one has no line feed: it may still be being written
  std::rewind(errors);
  char message[200] = {};
  // The message carries the stream's name "f" and the line number 2 of the first overlong line.
  // The 200-byte buffer holds that one line.
  ASSERT_NE(std::fgets(message, sizeof message, errors), nullptr);
  EXPECT_STREQ(message, ("f:2: malformed record skipped: line longer than " +
                         std::to_string(kMaxRecordLine) + " bytes\n").c_str());
  std::fclose(errors);
  std::fclose(file);
}

}  // namespace
