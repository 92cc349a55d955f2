// Two corvane-burn stations in continuous mode on simulated boards, watched by a real Prometheus
// server: what it scraped, read back through its query API, is what the stations did.
#include <gtest/gtest.h>

#include <csignal>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

#include "burn_support.h"
#include "line_station.h"
#include "child_process.h"
#include "postgres_server.h"
#include "prometheus_server.h"

namespace {

using linetest::BurnRecords;
using linetest::LineStation;
using linetest::WaitUntil;
using corvane_test::ChildProcess;
using corvane_test::PrometheusServer;
using corvane_test::SampleValue;
using std::chrono::milliseconds;

// Only guards against a hang: a loaded machine takes its time.
const milliseconds kLimit(120000);

TEST(LineMetrics, PrometheusScrapesTwoStationsAndSeesWhatTheyDid) {
  const std::string missing = PrometheusServer::Missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  burntest::TempDir dir;
  const uint32_t seed = corvane_test::Seed();
  LineStation stations[2];
  // Station b's second board on COM4 cancels its transfer.
  const std::vector<std::string> boardArgs[2] = {{"--rounds", "2"},
                                                 {"--rounds", "2", "--fault", "COM4@2:can=2.1"}};
  for (int i = 0; i < 2; ++i) {
    LineStation& s = stations[i];
    s.id = i == 0 ? "line-a" : "line-b";
    s.dir = dir.Path() + "/" + s.id;
    s.station = burntest::MakeStation(s.dir, burntest::Layout::Partition, seed + static_cast<uint32_t>(i),
                                      16 * 1024);
    std::string error;
    ASSERT_TRUE(s.Start(boardArgs[i], &error)) << error;
  }
  PrometheusServer prometheus;
  std::string error;
  ASSERT_TRUE(prometheus.Start({"127.0.0.1:" + std::to_string(stations[0].metricsPort),
                                "127.0.0.1:" + std::to_string(stations[1].metricsPort)},
                               "1s", kLimit, &error))
      << error;

  // Every board of both stations ended (two sockets, two boards each).
  for (const LineStation& s : stations) {
    ASSERT_TRUE(WaitUntil(kLimit, [&] { return BurnRecords(s.results) == 4; })) << s.Log();
  }
  const auto allRecorded = std::chrono::system_clock::now();
  // Every query reads the same scrapes, taken once every board was recorded.
  const std::string at = prometheus.WaitForScrape(allRecorded, kLimit, &error);
  ASSERT_FALSE(at.empty()) << error;

  auto boards = prometheus.Query("corvane_boards_total", &error, at);
  ASSERT_TRUE(boards) << error;
  struct Expected {
    const char* station;
    const char* socket;
    const char* result;
    double value;
  };
  const Expected expected[] = {
      {"line-a", "COM3", "ok", 2},     {"line-a", "COM4", "ok", 2},
      {"line-a", "COM4", "failed", 0}, {"line-b", "COM3", "ok", 2},
      {"line-b", "COM4", "ok", 1},     {"line-b", "COM4", "failed", 1},
      {"line-b", "COM3", "stopped", 0},
  };
  for (const Expected& e : expected) {
    EXPECT_EQ(SampleValue(*boards, {{"station", e.station}, {"socket", e.socket},
                                    {"result", e.result}, {"job", "station"}}),
              e.value)
        << e.station << " " << e.socket << " " << e.result << "\n"
        << boards->dump() << "\n" << stations[0].Log() << stations[1].Log();
  }
  auto failures =
      prometheus.Query("sum by (station, class) (corvane_board_failures_total)", &error, at);
  ASSERT_TRUE(failures) << error;
  EXPECT_EQ(SampleValue(*failures, {{"station", "line-b"}, {"class", "transfer"}}), 1.0)
      << failures->dump();
  EXPECT_FALSE(SampleValue(*failures, {{"station", "line-a"}})) << failures->dump();
  auto burnCount = prometheus.Query("corvane_burn_duration_seconds_count", &error, at);
  ASSERT_TRUE(burnCount) << error;
  for (const char* station : {"line-a", "line-b"}) {
    EXPECT_EQ(SampleValue(*burnCount, {{"station", station}}), 4.0) << burnCount->dump();
  }
  // The sockets wait for their next board; each shows exactly one state.
  auto states = prometheus.Query("sum by (station, socket) (corvane_socket_state)", &error, at);
  ASSERT_TRUE(states) << error;
  EXPECT_EQ(states->size(), 4u) << states->dump();
  for (const auto& sample : *states) EXPECT_EQ(sample["value"][1], "1") << sample.dump();
  auto info = prometheus.Query("corvane_station_info", &error, at);
  ASSERT_TRUE(info) << error;
  EXPECT_EQ(info->size(), 2u) << info->dump();
  auto started = prometheus.Query("time() - corvane_station_start_time_seconds", &error, at);
  ASSERT_TRUE(started) << error;
  ASSERT_EQ(started->size(), 2u);
  for (const auto& sample : *started) {
    const double age = std::stod(sample["value"][1].get<std::string>());
    EXPECT_GT(age, 0);
    EXPECT_LT(age, 600);
  }

  // What a running station serves passes Prometheus's linter.
  const std::string text = stations[1].Metrics();
  ASSERT_FALSE(text.empty());
  std::string output;
  EXPECT_EQ(corvane_test::PromtoolCheckMetrics(text, &output), 0) << output << text;

  for (LineStation& s : stations) {
    kill(s.burn->Pid(), SIGTERM);
    EXPECT_NE(s.burn->Finish(kLimit), -1) << s.Log();
    s.sim.Finish(milliseconds(0));
  }
}

// A station asked to be watched on an address it cannot take refuses to start, before it
// touches a board.
TEST(LineMetrics, StationRefusesAMetricsAddressItCannotServe) {
  burntest::TempDir dir;
  const auto station = burntest::MakeStation(dir.Path(), burntest::Layout::Partition, 1, 4096);
  std::string output;
  const int status = burntest::RunProgram(
      {burntest::SiblingProgram("corvane-burn"), "--root", station.root, "--package",
       station.package, "--ports", "COM3", "--metrics", "192.0.2.1:1"},
      &output);
  EXPECT_EQ(status, 2) << output;
  EXPECT_NE(output.find("cannot serve the metrics"), std::string::npos) << output;
  EXPECT_EQ(burntest::RunProgram({burntest::SiblingProgram("corvane-burn"), "--metrics", "9464"},
                                 &output),
            2);
  EXPECT_NE(output.find("--metrics"), std::string::npos) << output;
}

}  // namespace
