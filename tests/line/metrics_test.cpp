// The metrics registry's text, its HTTP server, and the counting view fed as the controller
// feeds it, with the text checked by Prometheus's own linter.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "burn_support.h"
#include "metrics/MetricsRegistry.h"
#include "metrics/MetricsServer.h"
#include "metrics/MetricsView.h"
#include "prometheus_server.h"
#include "temp_dir.h"

namespace {

using namespace Corvane;
using namespace Corvane::metrics;

// A view that only remembers what reached it.
class CountingInner : public BurnView {
 public:
  // Keeps only how many COM ports the rebuild named, so the view test can see the call reached it:
  // {3, 4} leaves rows at 2.
  void OnRowsRebuilt(const std::vector<int>& comPorts, const std::vector<RowColour>&) override {
    rows = comPorts.size();
  }
  void OnRowText(int, const std::wstring&) override {}
  void OnRowColour(int, RowColour) override {}
  void OnButtons(const ButtonsState&) override {}
  // Counted so the view test can tell which calls were passed on: after two finished ports and one
  // stopped port it expects 2.
  void OnPortFinished(const PortOutcome&) override { ++finished; }
  void OnSlotCycle(const SlotCycle&) override { ++cycles; }
  // True only for slot 7, so a true answer from the view for slot 7 shows it returned what the
  // inner view said.
  bool DivertSlotInput(int slot) override { return slot == 7; }
  size_t rows = 0;
  int finished = 0;
  int cycles = 0;
};

TEST(MetricsRegistry, RendersEachKindInTheTextFormat) {
  Registry registry;
  registry.Declare("jobs_total", Kind::Counter, "Jobs.\nDone \\ counted.");
  registry.Declare("queue", Kind::Gauge, "Queue length.");
  registry.Declare("wait_seconds", Kind::Histogram, "Waits.", {0.5, 2});
  registry.Declare("unused", Kind::Gauge, "Never set.");
  // No value given adds 1, so with the 2 below the series reads 3; the label's quote, backslash
  // and newline come out escaped, while the HELP text above escapes only its backslash and
  // newline.
  registry.Add("jobs_total", {{"site", "a\"b\\c\nd"}});
  registry.Add("jobs_total", {{"site", "a\"b\\c\nd"}}, 2);
  registry.Set("queue", {}, 0.25);
  // With bounds 0.5 and 2: 0.1 and 0.5 fall in le="0.5" (2), 1.0 joins them in le="2" (3), 3.0
  // only in +Inf (4), and the sum is 0.1+0.5+1.0+3.0 = 4.6.
  for (double v : {0.1, 0.5, 1.0, 3.0}) registry.Observe("wait_seconds", {{"s", "x"}}, v);
  // Figures of another kind than declared are dropped, not exposed under a wrong type.
  registry.Set("jobs_total", {{"site", "z"}}, 9);
  // Dropped like the Set above, so queue keeps 0.25; the declared but never set "unused" gauge
  // renders no lines at all.
  registry.Observe("queue", {}, 1);
  EXPECT_EQ(registry.Render(),
            "# HELP jobs_total Jobs.\\nDone \\\\ counted.\n"
            "# TYPE jobs_total counter\n"
            "jobs_total{site=\"a\\\"b\\\\c\\nd\"} 3\n"
            "# HELP queue Queue length.\n"
            "# TYPE queue gauge\n"
            "queue 0.25\n"
            "# HELP wait_seconds Waits.\n"
            "# TYPE wait_seconds histogram\n"
            "wait_seconds_bucket{s=\"x\",le=\"0.5\"} 2\n"
            "wait_seconds_bucket{s=\"x\",le=\"2\"} 3\n"
            "wait_seconds_bucket{s=\"x\",le=\"+Inf\"} 4\n"
            "wait_seconds_sum{s=\"x\"} 4.6\n"
            "wait_seconds_count{s=\"x\"} 4\n");
}

TEST(MetricsRegistry, ListenAddresses) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  };
  // Accepted only as host:port with the port in 0..65535; a bare port, an empty host or port,
  // trailing characters and an unbracketed or empty IPv6 host are refused.
  const Case cases[] = {
      {"127.0.0.1:9464", true, "127.0.0.1", 9464}, {"0.0.0.0:0", true, "0.0.0.0", 0},
      {"[::1]:80", true, "::1", 80},               {"station7:65535", true, "station7", 65535},
      {"9464", false, "", 0},                      {":9464", false, "", 0},
      {"host:", false, "", 0},                     {"host:65536", false, "", 0},
      {"host:-1", false, "", 0},                   {"host:12x", false, "", 0},
      {"::1:80", false, "", 0},                    {"[]:80", false, "", 0},
  };
  for (const Case& c : cases) {
    std::string host, error;
    int port = -1;
    EXPECT_EQ(ParseListenAddress(c.text, &host, &port, &error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(host, c.host) << c.text;
      EXPECT_EQ(port, c.port) << c.text;
    } else {
      // A refusal names the text it was given, so an operator sees which --metrics value was
      // wrong.
      EXPECT_NE(error.find(c.text), std::string::npos) << error;
    }
  }
}

TEST(MetricsServer, ServesMetricsAndRefusesAPortInUse) {
  Registry registry;
  registry.Declare("up_total", Kind::Counter, "Scrapes.");
  // The collector runs on every render, so two scrapes read 1 and then 2.
  registry.AddCollector([](Registry& r) { r.Add("up_total", {}); });
  MetricsServer server(registry);
  std::string error;
  // Port 0 lets the system choose; Port() reports the one actually bound.
  ASSERT_TRUE(server.Start("127.0.0.1:0", &error)) << error;
  ASSERT_GT(server.Port(), 0);
  httplib::Client client("127.0.0.1", server.Port());
  for (const char* expected : {"up_total 1\n", "up_total 2\n"}) {
    const auto answer = client.Get("/metrics");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_NE(answer->body.find(expected), std::string::npos) << answer->body;
    // rfind at position 0 is a prefix test: parameters after the version are allowed.
    EXPECT_EQ(answer->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);
  }
  const auto other = client.Get("/");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 404);

  // The same registry behind a second server; only the bind can fail, and its error must name the
  // address taken.
  MetricsServer second(registry);
  EXPECT_FALSE(second.Start(server.Address(), &error));
  EXPECT_NE(error.find(server.Address()), std::string::npos) << error;
}

// The view counts every board by socket and result, passes every call on, and its text passes
// `promtool check metrics`.
TEST(MetricsView, CountsWhatTheControllerReportsAndPassesPromtool) {
  Registry registry;
  CountingInner inner;
  // A station name with a space and quotes, checked in its escaped form below.
  MetricsView view(inner, registry, "line-1 \"east\"", "1.2.3");
  bool ledgerUp = true;
  // Returning nullopt stands for a ledger that cannot be read; the callback is asked again at each
  // render.
  view.SetLedgerFreeValues([&]() -> std::optional<std::map<std::string, long long>> {
    if (!ledgerUp) return std::nullopt;
    return std::map<std::string, long long>{{"wifimac", 41}, {"sn", 7}};
  });
  view.OnRowsRebuilt({3, 4}, {RowColour::White, RowColour::White});
  const auto now = std::chrono::steady_clock::now();
  PortOutcome ok;
  ok.comNumber = 3;
  ok.success = true;
  // Answered 1.5 s before finishing, so this burn lands in le="2"; the failed one below, at 30 s,
  // lands first in le="30" and not le="20". The stopped board has no answered time and adds no
  // observation, which leaves the count at 2.
  ok.answered = now - std::chrono::milliseconds(1500);
  ok.finished = now;
  PortOutcome failed;
  failed.comNumber = 4;
  failed.failure = FailureClass::Transfer;
  failed.answered = now - std::chrono::seconds(30);
  failed.finished = now;
  PortOutcome stopped;
  stopped.comNumber = 4;
  view.OnPortFinished(ok);
  view.OnPortFinished(failed);
  view.OnPortStopped(stopped);
  // The record of a board already counted at its end counts nothing more; a board that came and
  // went without answering is counted only from its record.
  BoardRecord recorded;
  recorded.outcome = ok;
  // Same outcome as the finished ok board, so COM3 ok stays at 1.
  view.OnBoardRecorded(recorded);
  BoardRecord unanswered;
  unanswered.outcome.comNumber = 4;
  unanswered.outcome.failure = FailureClass::Handshake;
  unanswered.unanswered = true;
  // Never answered and so never finished: it is counted only here, bringing COM4 failed to 2 with
  // one transfer and one handshake failure.
  view.OnBoardRecorded(unanswered);
  // Puts COM3 in remove_board; COM4, never cycled, shows idle.
  view.OnSlotCycle(SlotCycle{0, 0, 3, CyclePhase::RemoveBoard, 100, 1, 0});
  EXPECT_TRUE(view.DivertSlotInput(7));
  EXPECT_EQ(inner.rows, 2u);
  EXPECT_EQ(inner.finished, 2);
  EXPECT_EQ(inner.cycles, 1);

  const std::string text = registry.Render();
  const std::string station = "station=\"line-1 \\\"east\\\"\"";
  for (const std::string& line : {
           "corvane_boards_total{" + station + ",socket=\"COM3\",result=\"ok\"} 1",
           "corvane_boards_total{" + station + ",socket=\"COM3\",result=\"failed\"} 0",
           "corvane_boards_total{" + station + ",socket=\"COM4\",result=\"failed\"} 2",
           "corvane_boards_total{" + station + ",socket=\"COM4\",result=\"stopped\"} 1",
           "corvane_board_failures_total{" + station + ",socket=\"COM4\",class=\"transfer\"} 1",
           "corvane_board_failures_total{" + station + ",socket=\"COM4\",class=\"handshake\"} 1",
           "corvane_burn_duration_seconds_bucket{" + station + ",le=\"2\"} 1",
           "corvane_burn_duration_seconds_bucket{" + station + ",le=\"20\"} 1",
           "corvane_burn_duration_seconds_bucket{" + station + ",le=\"30\"} 2",
           "corvane_burn_duration_seconds_count{" + station + "} 2",
           "corvane_socket_state{" + station + ",socket=\"COM3\",state=\"remove_board\"} 1",
           "corvane_socket_state{" + station + ",socket=\"COM3\",state=\"done\"} 0",
           "corvane_socket_state{" + station + ",socket=\"COM4\",state=\"idle\"} 1",
           "corvane_ledger_free_values{" + station + ",pool=\"wifimac\"} 41",
           "corvane_ledger_up{" + station + "} 1",
           "corvane_station_info{" + station + ",version=\"1.2.3\"} 1",
       }) {
    EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
  }
  // A clock reading, so only its leading digit is matched.
  EXPECT_NE(text.find("corvane_station_start_time_seconds{" + station + "} 1"), std::string::npos)
      << text;

  // A ledger that cannot be read shows as down, without stale free values.
  ledgerUp = false;
  // Rendering reads the ledger callback again, so the change to ledgerUp shows without any other
  // call.
  const std::string down = registry.Render();
  EXPECT_NE(down.find("corvane_ledger_up{" + station + "} 0\n"), std::string::npos) << down;
  EXPECT_EQ(down.find("corvane_ledger_free_values"), std::string::npos) << down;

  // Checked after the text checks, so those still run where Prometheus's tools are absent.
  const std::string missing = corvane_test::PrometheusServer::Missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string output;
  EXPECT_EQ(corvane_test::PromtoolCheckMetrics(text, &output), 0) << output;
  // The linter does find faults: a counter without its suffix.
  EXPECT_NE(corvane_test::PromtoolCheckMetrics(
                "# HELP boards Boards.\n# TYPE boards counter\nboards 1\n", &output),
            0)
      << output;
}

// A scrape that comes while a socket changes its state finds it in exactly one state, never in
// none or two: a dashboard summing the states of a line counts each socket once.
TEST(MetricsView, AScrapeSeesEachSocketInExactlyOneState) {
  Registry registry;
  CountingInner inner;
  MetricsView view(inner, registry, "line-1", "1.2.3");
  view.OnRowsRebuilt({3}, {RowColour::White});
  const CyclePhase phases[] = {CyclePhase::WaitingForBoard, CyclePhase::Burning, CyclePhase::Done,
                               CyclePhase::RemoveBoard, CyclePhase::Failed};
  std::atomic<bool> done{false};
  // Drives the single socket COM3 round the five phases while the main thread renders, so that
  // renders fall between changes.
  std::thread changer([&] {
    for (int i = 0; i < 20000; ++i) {
      view.OnSlotCycle(SlotCycle{0, 0, 3, phases[i % 5], 0, 0, 0});
    }
    done = true;
  });
  int scrapes = 0;
  int wrong = 0;
  std::string example;
  // At least a few scrapes, however the two threads are scheduled.
  while (!done.load() || scrapes < 10) {
    const std::string text = registry.Render();
    ++scrapes;
    int states = 0;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      // Counts state series at 1; with one socket a correct render has exactly one.
      if (line.rfind("corvane_socket_state{", 0) == 0 && line.size() > 2 &&
          line.compare(line.size() - 2, 2, " 1") == 0) {
        ++states;
      }
    }
    // Keeps only the first faulty render as an example, since wrong is 0 only once.
    if (states != 1 && wrong++ == 0) example = text;
  }
  changer.join();
  EXPECT_EQ(wrong, 0) << "of " << scrapes << " scrapes, e.g.:\n" << example;
}

}  // namespace

namespace {

// The sample configuration shipped for a line is one Prometheus accepts.
TEST(MetricsSamples, LineConfigurationPassesPromtool) {
  const std::string missing = corvane_test::PrometheusServer::Missing();
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string output;
  // CORVANE_SOURCE_DIR is joined to the path by string literal concatenation, so the check reads
  // the configuration in the source tree rather than in a build copy.
  EXPECT_EQ(burntest::RunProgram({"/usr/bin/promtool", "check", "config",
                                  CORVANE_SOURCE_DIR "/packaging/prometheus-line.yml"},
                                 &output),
            0)
      << output;
}

}  // namespace
