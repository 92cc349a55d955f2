// A factory burn hands its boards to the factory test: the burn controller burns the factory
// firmware into simulated boards (the board simulator as a child process, in its factory mode),
// the factory test takes each burnt board over on the port it was burnt on, and the simulator
// checks that every test command and the microphone's stop came.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>

#include "burn_support.h"
#include "core/BurnController.h"
#include "factory_test/FactoryHandOver.h"
#include "factory_test_support.h"
#include "package/ImagePackage.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "test_environment.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"

namespace {

using namespace Corvane;
using std::chrono::milliseconds;

constexpr int kUart = 5;
constexpr int kAdc = 6;
constexpr int kMic = 7;
constexpr int kGpio = 8;

// The main window's part: forwards the factory hooks to the hand-over and counts the windows it
// would have shown (message 1129).
class HandOverView : public BurnView {
 public:
  explicit HandOverView(FactoryHandOver& handOver) : m_handOver(handOver) {}

  void OnRowsRebuilt(const std::vector<int>&, const std::vector<RowColour>&) override {}
  void OnRowText(int, const std::wstring&) override {}
  void OnRowColour(int, RowColour) override {}
  void OnButtons(const ButtonsState& buttons) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (buttons.state == UI_BURNING) m_sawBurning = true;
    m_idle = buttons.state == UI_IDLE;
    m_changed.notify_all();
  }
  void ShowStationMessage(const std::wstring&) override {}

  void OnFactoryTestReset() override { m_handOver.Reset(); }
  void OnFactorySlotBurned(int slot, int comNumber) override {
    const bool created = m_handOver.SlotBurned(slot, comNumber);
    std::lock_guard<std::mutex> lock(m_lock);
    m_burned.push_back(comNumber);
    if (created) ++m_windowsShown;
    m_changed.notify_all();
  }
  bool DivertSlotInput(int slot) override { return m_handOver.DivertSlotInput(slot); }
  void OnPortFinished(const PortOutcome& outcome) override {
    std::lock_guard<std::mutex> lock(m_lock);
    ++m_finished;
    if (outcome.success) ++m_succeeded;
    m_changed.notify_all();
  }

  // The burn of `ports` ports ended and every board that succeeded was handed over (which comes
  // after the buttons return to idle for the last one).
  bool WaitBurnEnded(int ports, milliseconds limit) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] {
      return m_sawBurning && m_idle && m_finished == ports &&
             static_cast<int>(m_burned.size()) == m_succeeded;
    });
  }
  int WindowsShown() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_windowsShown;
  }
  std::vector<int> Burned() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_burned;
  }

 private:
  FactoryHandOver& m_handOver;
  mutable std::mutex m_lock;
  std::condition_variable m_changed;
  bool m_sawBurning = false;
  bool m_idle = true;
  int m_windowsShown = 0;
  int m_finished = 0;
  int m_succeeded = 0;
  std::vector<int> m_burned;
};

TEST(FactoryHandOver, BurntBoardsAreTestedOnTheirPorts) {
  const uint32_t seed = corvane_test::Seed();
  burntest::TempDir dir("corvane_factory");
  ASSERT_FALSE(dir.Path().empty());
  const burntest::Station station =
      burntest::MakeStation(dir.Path(), burntest::Layout::Factory, seed, 16 * 1024);
  SetStationRoot(Zemora::ANSI_to_Unicode(station.root));
  LoadStationSettings();
  Zemora::SetMessageSink([](const std::wstring&, const std::wstring&, Zemora::MessageIcon) {});

  burntest::BoardSim sim;
  std::string error;
  ASSERT_TRUE(sim.Start(2, 3, dir.Path(),
                        {"--factory", "--reference", station.reference, "--timeout", "60",
                         "--packet-timeout", "2000", "--fault", "COM3:uart=split,adc=fail,gpio=silent",
                         "--fault", "COM4:uart=broken,mic=silent"},
                        &error))
      << error;

  PlantTestOptions options;
  options.micPause = milliseconds(50);
  FactoryHandOver handOver([&options] {
    return std::make_shared<PlantTestRunner>(
        MakeFactoryTestList(factorytest::CasesWithLimits({600, 600, 600, 600})), options);
  });
  HandOverView view(handOver);
  BurnTimings timings;
  timings.handshakeWait = milliseconds(250);
  timings.reopenWait = milliseconds(5);
  timings.openSettle = milliseconds(2);
  timings.rateChangePause = milliseconds(1);
  const auto devices = sim.Ports();
  {
    BurnController controller(view, timings, [devices](int com) {
      auto it = devices.find(com);
      return it == devices.end() ? std::string("/nonexistent") : it->second;
    });
    handOver.Attach(controller);
    controller.SetPrepare([](bool factory) { return PrepareImages(factory, L"", true, false); });
    controller.SetComPorts({3, 4});
    ASSERT_TRUE(controller.PressFactory());
    ASSERT_TRUE(view.WaitBurnEnded(2, milliseconds(60000)));
    ASSERT_EQ(view.Burned().size(), 2u);
    // The factory test came with the first board; the second joined it.
    EXPECT_EQ(view.WindowsShown(), 1);

    const std::shared_ptr<PlantTestRunner> runner = handOver.Runner();
    ASSERT_TRUE(runner);
    factorytest::RecordingView tableView;
    runner->AttachView(&tableView);
    runner->OnInitDialog();
    EXPECT_EQ(tableView.Cell(0, 1).text, L"COM3");
    EXPECT_EQ(tableView.Cell(1, 1).text, L"COM4");
    runner->OnBnClickedStart();
    ASSERT_TRUE(tableView.WaitMessages(1, milliseconds(30000)));

    const std::vector<std::pair<int, std::vector<std::wstring>>> expected = {
        {0, {L"pass", L"fail", L"pass", L"timeout"}},   // COM3
        {1, {L"timeout", L"pass", L"timeout", L"pass"}},  // COM4
    };
    for (const auto& [slot, texts] : expected) {
      const int columns[] = {kUart, kAdc, kMic, kGpio};
      for (size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(tableView.Cell(slot, columns[i]).text, texts[i]) << "slot " << slot;
      }
      EXPECT_EQ(tableView.Cell(slot, 2).text, L"测试完成");
    }
    const std::string logs = station.root + "/Logs";
    EXPECT_EQ(factorytest::FilesStartingWith(logs, "COM3_").size(), 1u);
    EXPECT_EQ(factorytest::FilesStartingWith(logs, "COM4_").size(), 1u);
    runner->AttachView(nullptr);

    // Every board saw all four commands and the microphone's stop, so the simulator is content.
    EXPECT_EQ(sim.Finish(milliseconds(10000)), 0) << sim.Output();
    for (int com : {3, 4}) {
      const burntest::BoardVerdict verdict = burntest::ReadVerdict(sim.ResultsDir(), com);
      EXPECT_TRUE(verdict.good) << verdict.text;
    }

    // The next factory burn drops the factory test of this one.
    controller.PressFactory();
    EXPECT_FALSE(handOver.Runner());
  }
  Zemora::SetMessageSink(nullptr);
  SetStationRoot(L"");
}

}  // namespace
