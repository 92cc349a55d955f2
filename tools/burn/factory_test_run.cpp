/*
 * Adds an optional factory-test stage after a burn. DeclareOptions binds the flags, and
 * OptionsTaken builds a hand-over whose runner factory applies them. Attach links the hand-over to
 * the burn controller, and FactoryConsoleView forwards slot-burn events to it. After the burn, Run
 * drives the runner as a dialog would: it initialises the runner, starts it, and polls until the
 * run is over or a stop is requested. It then stores each finished board's results in m_tested and
 * optionally writes one record per slot. PrintSummary and AllPassed read only m_tested, so they
 * must follow Run.
 */
#include "factory_test_run.h"

#include <chrono>

#include "core/CommandOptions.h"
#include "factory_test/PlantTestTexts.h"
#include "core/BoardRecords.h"
#include "core/RecordWriter.h"
#include "startup/CommandLine.h"
#include "zemora/code_page.h"

using Corvane::JsonRecord;
using Corvane::TextOrNull;

namespace {

std::string Utf8(const std::wstring& text) { return Zemora::Unicode_to_UTF8(text); }

// Names and results are paired by index, stopping at the shorter list, and joined with ", ".
std::string TestsLine(const std::vector<std::wstring>& names, const std::vector<int>& results) {
  std::string line;
  for (size_t i = 0; i < names.size() && i < results.size(); ++i) {
    if (!line.empty()) line += ", ";
    line += Utf8(names[i]) + " " + Corvane::ResultName(results[i]);
  }
  return line;
}

// Prints each board's line as its tests end; called with the runner's lock held, so it only
// prints.
class ConsoleTestView : public Corvane::PlantTestView {
 public:
  ConsoleTestView(std::FILE* out, bool quiet, const std::function<std::string(int)>& device)
      : m_out(out), m_quiet(quiet), m_device(device) {}

  void OnTable(const std::vector<std::vector<Corvane::TableCell>>&) override {}
  void OnCell(int, int, const Corvane::TableCell&) override {}
  void OnStartButton(const std::wstring&, bool) override {}
  void OnRunFinished(const std::wstring& message) override {
    if (m_quiet) return;
    std::fprintf(m_out, "%s\n", Utf8(message).c_str());
    std::fflush(m_out);
  }
  void OnSlotFinished(const Corvane::SlotTestReport& report) override {
    if (m_quiet) return;
    // A board with no results counts as failed, matching BoardTests::Passed.
    bool passed = !report.results.empty();
    for (int result : report.results) passed = passed && result == Corvane::RESULT_PASS;
    std::fprintf(m_out, "COM%-4d %-24s factory test %s: %s\n", report.comNumber,
                 m_device(report.comNumber).c_str(), passed ? "passed" : "FAILED",
                 TestsLine(report.names, report.results).c_str());
    std::fflush(m_out);
  }

 private:
  std::FILE* const m_out;
  const bool m_quiet;
  // This holds a reference to the caller's function, so the view must not outlive the Run call
  // that made it.
  const std::function<std::string(int)>& m_device;
};

}  // namespace

bool FactoryTestCli::BoardTests::Passed() const {
  // No results means the board was not tested, which is not a pass.
  if (results.empty()) return false;
  for (int result : results) {
    if (result != Corvane::RESULT_PASS) return false;
  }
  return true;
}

void FactoryTestCli::DeclareOptions(CLI::App& app) {
  const std::string group = "Factory test (with --factory)";
  const auto wait = [](std::chrono::milliseconds& out) {
    return [&out](const std::string& text) -> std::string {
      // An empty string reports success to the parser. Any other text is the usage error shown.
      return Corvane::ParseWaitMs(text, out) ? "" : "needs a wait in milliseconds, not " + text;
    };
  };
  app.add_flag("--test", m_bEnabled,
               "after the burn, run the factory tests (uart, adc, mic, gpio) on every board that "
               "took the test firmware; the exit status is then 0 only when every board burned "
               "and passed every test")
      ->group(group);
  Corvane::AddOption(app, "--test-limit", wait(m_timeLimit),
                     "time limit of every test (default 3000, the mic test 60000)")
      ->type_name("MS")
      ->group(group);
  Corvane::AddOption(app, "--wait-mic", wait(m_micPause),
                     "pause before the mic test's recording command (default 200)")
      ->type_name("MS")
      ->group(group);
}

void FactoryTestCli::OptionsTaken() {
  if (!m_bEnabled) return;
  // Names are captured only with --test. The summary header comes from them, and without the
  // hand-over, Attach and Run do nothing.
  for (const FactoryTestCase& test : FactoryTestCases()) m_names.push_back(test.displayName);
  m_handOver = std::make_unique<Corvane::FactoryHandOver>([this] { return MakeRunner(); });
}

std::shared_ptr<Corvane::PlantTestRunner> FactoryTestCli::MakeRunner() const {
  std::vector<FactoryTestCase> cases = FactoryTestCases();
  // A negative value means the option was not given, so each case keeps its own limit. A given
  // limit replaces every case's limit, including the mic test's.
  if (m_timeLimit.count() >= 0) {
    for (FactoryTestCase& test : cases) test.timeLimitMs = static_cast<int>(m_timeLimit.count());
  }
  Corvane::PlantTestOptions options;
  if (m_micPause.count() >= 0) options.micPause = m_micPause;
  return std::make_shared<Corvane::PlantTestRunner>(Corvane::MakeFactoryTestList(cases), options);
}

void FactoryTestCli::Attach(const Corvane::BurnController& controller) {
  if (m_handOver) m_handOver->Attach(controller);
}

void FactoryTestCli::SetRecordSource(std::string station, std::string package,
                                     std::string packageMd5) {
  m_station = std::move(station);
  m_package = std::move(package);
  m_packageMd5 = std::move(packageMd5);
}

void FactoryTestCli::Run(std::FILE* out, bool quiet, Corvane::RecordWriter* log,
                         const std::function<std::string(int)>& device,
                         const std::function<bool()>& stopRequested) {
  const std::shared_ptr<Corvane::PlantTestRunner> runner =
      m_handOver ? m_handOver->Runner() : nullptr;
  if (!runner) return;  // no board took the test firmware

  ConsoleTestView view(out, quiet, device);
  runner->AttachView(&view);
  runner->OnInitDialog();
  if (!quiet) {
    std::fprintf(out, "testing the boards\n");
    std::fflush(out);
  }
  runner->OnBnClickedStart();
  // Polling every 100 ms lets a stop request interrupt a run that would otherwise wait for its
  // longest test.
  while (!runner->WaitRunOver(std::chrono::milliseconds(100))) {
    if (stopRequested()) {
      runner->OnClose();  // as closing the window: running boards end untested
      break;
    }
  }

  for (int slot = 0; slot < Corvane::kSlotCount; ++slot) {
    const Corvane::SlotTestReport report = runner->SlotReport(slot);
    // A slot with COM number 0 was not used in this run.
    if (report.comNumber == 0) continue;
    const bool done = runner->SlotTestState(slot) == Corvane::TEST_DONE;
    const std::wstring state = runner->Cell(slot, Corvane::kColumnState).text;
    if (done) m_tested[report.comNumber] = BoardTests{report.names, report.results};
    if (log == nullptr) continue;
    // The m_tested lookup only runs when done is true, and the line above stored the entry in that
    // case.
    const bool passed = done && m_tested[report.comNumber].Passed();
    JsonRecord tests = nullptr;
    if (done) {
      tests = JsonRecord::object();
      for (size_t i = 0; i < report.names.size() && i < report.results.size(); ++i) {
        tests[Utf8(report.names[i])] = Corvane::ResultName(report.results[i]);
      }
    }
    const Corvane::RecordTimes times = Corvane::RecordTimesOf(std::chrono::system_clock::now());
    JsonRecord json;
    json["id"] = Corvane::NewRecordId();
    json["time"] = times.utc;
    json["local_time"] = times.local;
    json["program"] = "corvane-burn";
    json["station"] = m_station;
    json["com"] = report.comNumber;
    json["device"] = device(report.comNumber);
    json["kind"] = "factory-test";
    json["package"] = TextOrNull(m_package);
    json["package_md5"] = TextOrNull(m_packageMd5);
    json["settings_digest"] = TextOrNull(m_settingsDigest);
    json["tests"] = std::move(tests);
    // A board that was never finished is recorded as "not-tested", with its state cell's text as
    // the failure and null tests.
    json["result"] = passed ? "ok" : done ? "failed" : "not-tested";
    json["failure"] = done ? JsonRecord(nullptr) : TextOrNull(Utf8(state));
    log->Append(json);  // a record that cannot be written is told once by the writer
  }
  // The view is a local object, so it is detached before it is destroyed.
  runner->AttachView(nullptr);
}

void FactoryTestCli::PrintSummary(std::FILE* out, const std::vector<int>& burntPorts) const {
  std::string header = "\nport   ";
  for (const std::wstring& name : m_names) {
    char cell[32];
    std::snprintf(cell, sizeof cell, " %-10s", Utf8(name).c_str());
    header += cell;
  }
  std::fprintf(out, "%s  result\n", header.c_str());
  int passed = 0;
  for (int com : burntPorts) {
    auto it = m_tested.find(com);
    std::string line;
    char cell[32];
    std::snprintf(cell, sizeof cell, "COM%-4d", com);
    line = cell;
    for (size_t i = 0; i < m_names.size(); ++i) {
      const char* text = "-";
      if (it != m_tested.end() && i < it->second.results.size()) {
        text = Corvane::ResultName(it->second.results[i]);
      }
      std::snprintf(cell, sizeof cell, " %-10s", text);
      line += cell;
    }
    // A burnt port without an m_tested entry prints "-" in every column and counts as not tested.
    const char* result = it == m_tested.end()       ? "not tested"
                         : it->second.Passed()      ? "passed"
                                                    : "failed";
    if (it != m_tested.end() && it->second.Passed()) ++passed;
    std::fprintf(out, "%s  %s\n", line.c_str(), result);
  }
  std::fprintf(out, "%d of %zu boards passed the factory test\n", passed, burntPorts.size());
  std::fflush(out);
}

bool FactoryTestCli::AllPassed(const std::vector<int>& burntPorts) const {
  for (int com : burntPorts) {
    auto it = m_tested.find(com);
    // An empty port list yields true.
    if (it == m_tested.end() || !it->second.Passed()) return false;
  }
  return true;
}

void FactoryConsoleView::OnFactoryTestReset() {
  if (m_handOver != nullptr) m_handOver->Reset();
}

void FactoryConsoleView::OnFactorySlotBurned(int slot, int comNumber) {
  if (m_handOver != nullptr) m_handOver->SlotBurned(slot, comNumber);
}

bool FactoryConsoleView::DivertSlotInput(int slot) {
  // Without a hand-over, no slot input is diverted.
  return m_handOver != nullptr && m_handOver->DivertSlotInput(slot);
}
