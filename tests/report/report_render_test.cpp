// The HTML report in a real browser: headless Chromium opens the page offline and draws it
// without a failed load or a script error. Skipped where Chromium is not installed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "burn_support.h"
#include "record_generator.h"
#include "test_environment.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Walks the PATH entries in order and returns the first executable named `name`, using
// /usr/bin:/bin when PATH is unset. An empty result makes the test skip rather than fail.
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

TEST(ReportRender, ChromiumDrawsThePageWithoutErrors) {
  const std::string chromium = FindOnPath("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  // The seed comes from the test environment, so the generated records can be reproduced when a
  // run fails.
  const uint32_t seed = corvane_test::Seed();
  burntest::TempDir dir("corvane_report_render");
  const std::string records = dir.Path() + "/r.jsonl";
  {
    // Generator options name line-2 COM7 as badStation and badCom. The seed fixes the sequence of
    // records.
    reporttest::RecordGenerator generator({.badStation = "line-2", .badCom = 7}, seed);
    std::ofstream out(records);
    // Cycles i % 3 over the three stations, so each station gets 300 of the 900 records.
    for (int i = 0; i < 900; ++i) out << generator.Next(i % 3 == 0 ? "line-1" : i % 3 == 1 ? "line-2" : "line-3") << "\n";
  }
  const std::string html = dir.Path() + "/report.html";
  std::string output;
  ASSERT_EQ(burntest::RunProgram({burntest::SiblingProgram("corvane-report"), "--quiet", "--html",
                                  html, records},
                                 &output),
            0)
      << output;

  // These flags keep the browser from reaching the network and keep its profile inside the
  // temporary directory. Logging goes to stderr, and the fault strings below are searched in the
  // captured output of the run.
  const std::vector<std::string> browser = {
      chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--user-data-dir=" + dir.Path() + "/profile", "--enable-logging=stderr", "--v=0"};
  auto run = [&](const std::string& action, std::string* out) {
    std::vector<std::string> argv = browser;
    argv.push_back(action);
    argv.push_back("file://" + html);
    return burntest::RunProgram(argv, out);
  };

  std::string dom;
  ASSERT_EQ(run("--dump-dom", &dom), 0) << dom;
  // The browser built every chart of the page.
  size_t charts = 0;
  // Counts each "<svg" by searching again from one past the last hit. A page with an added or
  // missing chart changes the expected count of 6.
  for (size_t at = dom.find("<svg"); at != std::string::npos; at = dom.find("<svg", at + 1)) ++charts;
  EXPECT_EQ(charts, 6u) << dom;
  EXPECT_THAT(dom, HasSubstr("<polyline"));
  for (const char* fault : {"Failed to load resource", "net::ERR_", "Uncaught", "SyntaxError"}) {
    EXPECT_THAT(dom, Not(HasSubstr(fault)));
  }

  const std::string png = dir.Path() + "/report.png";
  std::string shot;
  ASSERT_EQ(run("--screenshot=" + png, &shot), 0) << shot;
  std::ifstream in(png, std::ios::binary);
  // Only the first 8 bytes are read and compared with the PNG file signature. This shows that a
  // PNG image was written, not what it shows.
  std::string signature(8, '\0');
  in.read(signature.data(), 8);
  EXPECT_EQ(signature, "\x89PNG\r\n\x1a\n") << shot;
}

}  // namespace
