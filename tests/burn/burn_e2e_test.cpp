// The burn controller against simulated boards on pseudo-terminals: the board simulator runs as
// a child process, the controller burns through its real serial control, with millisecond waits.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <sys/wait.h>

#include "burn_support.h"
#include "log_capture.h"
#include "pty_device.h"
#include "recording_view.h"
#include "core/BurnController.h"
#include "core/StationTexts.h"
#include "serial/SerialControl.h"
#include "package/ImagePackage.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"
#include "test_environment.h"
#include "sink_capture.h"

namespace {

using namespace Corvane;

using burntest::Layout;
using std::chrono::milliseconds;

using burntest::RecordingView;

class BurnEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = corvane_test::Seed();
    ASSERT_FALSE(dir_.Path().empty());
    sinks_.emplace();
    for (auto& [key, on] : ItemEnableMap()) on = true;
  }

  void TearDown() override {
    controller_.reset();
    sinks_.reset();
    SetStationRoot(L"");
  }

  // A station of the layout and the simulator with `boards` boards from COM3 on.
  void Prepare(Layout layout, int boards, std::vector<std::string> simArgs = {},
               size_t totalBytes = 24 * 1024) {
    PrepareStation(layout, totalBytes);
    StartSim(sim_, boards, simArgs);
  }

  void PrepareStation(Layout layout, size_t totalBytes, int baudRate = 115200,
                      int highBaudRate = 921600) {
    station_ = burntest::MakeStation(dir_.Path(), layout, seed_, totalBytes, baudRate, highBaudRate);
    SetStationRoot(Zemora::ANSI_to_Unicode(station_.root));
    LoadStationSettings();
    layout_ = layout;
  }

  void StartSim(burntest::BoardSim& sim, int boards, std::vector<std::string> simArgs) {
    simArgs.insert(simArgs.end(), {"--reference", station_.reference, "--timeout", "60",
                                   "--packet-timeout", "2000"});
    std::string error;
    ASSERT_TRUE(sim.Start(boards, 3, dir_.Path(), simArgs, &error)) << error;
  }

  // A controller whose ports resolve to the simulator's lines (unknown numbers to no device).
  void MakeController(BurnTimings timings, std::map<int, std::string> devices = {}) {
    if (devices.empty()) devices = sim_.Ports();
    MakeControllerResolving(timings, [devices](int com) {
      auto it = devices.find(com);
      return it == devices.end() ? std::string("/nonexistent/ttyCOM") + std::to_string(com)
                                 : it->second;
    });
  }

  // A controller whose ports resolve as `resolve` says at each open.
  void MakeControllerResolving(BurnTimings timings,
                               std::function<std::string(int comNumber)> resolve) {
    timings_ = timings;
    controller_ = std::make_unique<BurnController>(view_, timings, std::move(resolve));
    const std::wstring package = Zemora::ANSI_to_Unicode(station_.package);
    controller_->SetPrepare([package](bool factory) {
      return PrepareImages(factory, package, package.empty(), false);
    });
  }

  static BurnTimings Fast(milliseconds handshake = milliseconds(250)) {
    BurnTimings timings;
    timings.handshakeWait = handshake;
    timings.reopenWait = milliseconds(5);
    timings.openSettle = milliseconds(2);
    timings.rateChangePause = milliseconds(1);
    return timings;
  }

  bool Burn(const std::vector<int>& ports) {
    controller_->SetComPorts(ports);
    return layout_ == Layout::Factory ? controller_->PressFactory() : controller_->PressBurn();
  }

  bool WaitForTrace(const std::string& part, milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (HasTrace(part)) return true;
      std::this_thread::sleep_for(milliseconds(5));
    }
    return false;
  }
  bool HasTrace(const std::string& part) { return sinks_->TraceContains(part); }

  int RetryTraces() {
    const auto traces = sinks_->traces();
    return static_cast<int>(std::count_if(traces.begin(), traces.end(), [](const std::string& t) {
      return t.find("send 2 to start fail, retry times") != std::string::npos;
    }));
  }

  // Packets of each item in burn order (1024-byte packets), as the station's next burn sends
  // them: the package is unpacked now, as the burn will do it again.
  std::vector<int> ItemPackets() {
    std::vector<int> packets;
    if (!PrepareImages(false, Zemora::ANSI_to_Unicode(station_.package), false, false)) {
      ADD_FAILURE() << "the package does not unpack";
      return packets;
    }
    for (const BurnItem& item : GetStationSettings().items) {
      std::error_code ec;
      const auto size = std::filesystem::file_size(StationPath(item.path), ec);
      packets.push_back(ec ? 0 : static_cast<int>((size + 1023) / 1024));
    }
    return packets;
  }

  // Messages about a board: the view is told them with its COM number.
  std::vector<std::wstring> MessagesFor(int com) const { return view_.PortMessages(com); }
  // Messages that went through the process's message sink.
  std::vector<std::wstring> SinkMessages() { return sinks_->messages(); }

  burntest::TempDir dir_;
  uint32_t seed_ = 0;
  burntest::Station station_;
  burntest::BoardSim sim_;
  Layout layout_ = Layout::Partition;
  RecordingView view_;
  BurnTimings timings_;
  std::unique_ptr<BurnController> controller_;
  std::optional<corvane_test::SinkCapture> sinks_;
};

const milliseconds kBurnLimit(30000);
// The start request "2" CR LF as a board of the test's own reads it, waiting for it at most
// kReadLimitMs (a guard against a hang only).
const corvane_test::Bytes kRequest = {'2', '\r', '\n'};
constexpr int kReadLimitMs = 60000;

TEST_F(BurnEndToEnd, PortThatCannotOpenLeavesTheOthersBurning) {
  Prepare(Layout::Partition, 2);
  // COM3 and COM7 are boards; COM5 names no device.
  MakeController(Fast(), {{3, sim_.Ports().at(3)}, {7, sim_.Ports().at(4)}});
  ASSERT_TRUE(Burn({3, 5, 7}));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));

  EXPECT_EQ(view_.LastText(1), kTextOpenFailed);
  // A port that cannot be opened is a failure of this burn, not a row left as it was.
  EXPECT_EQ(view_.Colour(1), RowColour::Red);
  const auto first = view_.OutcomeFor(3);
  const auto second = view_.OutcomeFor(7);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->slot, 0);
  EXPECT_EQ(second->slot, 1);
  EXPECT_TRUE(first->success && second->success);
  EXPECT_FALSE(view_.OutcomeFor(5));
  for (int row : {0, 2}) {
    EXPECT_EQ(view_.LastText(row), kTextDone);
    EXPECT_EQ(view_.Colour(row), RowColour::Green);
  }
  EXPECT_EQ(controller_->FinishedCount(), 2);
  EXPECT_EQ(view_.LastButtons().burnLabel, kTextBurn);
  ASSERT_TRUE(view_.WaitRunEnded(kBurnLimit));
  EXPECT_EQ(view_.RunEnds(), std::vector<bool>{false});
  EXPECT_EQ(sim_.Finish(milliseconds(5000)), 0) << sim_.Output();
}

// A port whose device is there but cannot be opened (another program holds it) gives its slot to
// the next port of the table; that port's device is the slot's, not a stranger to it.
TEST_F(BurnEndToEnd, BusyPortDoesNotBecomeTheDeviceOfItsSlot) {
  Prepare(Layout::Partition, 1);
  corvane_test::PtyDevice held;
  ASSERT_EQ(::flock(held.Slave(), LOCK_EX | LOCK_NB), 0);
  MakeController(Fast(), {{2, held.Device()}, {3, sim_.Ports().at(3)}});
  ASSERT_TRUE(Burn({2, 3}));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));
  EXPECT_EQ(view_.LastText(0), kTextOpenFailed);
  const auto outcome = view_.OutcomeFor(3);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->slot, 0);
  EXPECT_TRUE(outcome->success) << Zemora::Unicode_to_UTF8(outcome->failureText);
  EXPECT_EQ(sim_.Finish(milliseconds(5000)), 0) << sim_.Output();
  EXPECT_TRUE(held.Read(1, 0).empty());
}

TEST_F(BurnEndToEnd, BoardAnsweringTheSecondRequestIsRetriedOnceAndBurned) {
  Prepare(Layout::Partition, 1, {"--fault", "COM3:start=2"});
  MakeController(Fast(milliseconds(150)));
  ASSERT_TRUE(Burn({3}));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));

  EXPECT_EQ(RetryTraces(), 1);
  const auto outcome = view_.OutcomeFor(3);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->success);
  EXPECT_EQ(outcome->handshakeRetries, 1);
  ASSERT_EQ(sim_.Finish(milliseconds(5000)), 0) << sim_.Output();
  const auto verdict = burntest::ReadVerdict(sim_.ResultsDir(), 3);
  EXPECT_TRUE(verdict.good) << verdict.failure;
  EXPECT_EQ(verdict.startRequests, 2);
}

// Another device takes a port's name between the burn's open and its reopen for the next start
// request (a re-plug gave the name to another adapter, another program's terminal got the number):
// it gets nothing. The port fails with its own text and the other device reads no byte.
TEST_F(BurnEndToEnd, ForeignDeviceAtTheReopenGetsNoByte) {
  Prepare(Layout::Partition, 1, {"--fault", "COM3:start=2"});
  corvane_test::PtyDevice foreign;
  const std::string board = sim_.Ports().at(3);
  const std::string other = foreign.Device();
  // The burn's open finds the board; every later open the other device.
  auto opens = std::make_shared<std::atomic<int>>(0);
  MakeControllerResolving(Fast(milliseconds(150)), [board, other, opens](int com) {
    if (com != 3) return std::string("/nonexistent/ttyCOM") + std::to_string(com);
    return opens->fetch_add(1) == 0 ? board : other;
  });
  corvane_test::LogCapture log;
  ASSERT_TRUE(Burn({3}));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));

  EXPECT_GE(opens->load(), 2);
  EXPECT_EQ(RetryTraces(), 1);
  const auto outcome = view_.OutcomeFor(3);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->failure, FailureClass::Port);
  EXPECT_EQ(outcome->failureText, kTextForeignDevice);
  EXPECT_EQ(view_.LastText(0), kTextForeignDevice);
  EXPECT_EQ(view_.Colour(0), RowColour::Red);
  EXPECT_TRUE(log.Has("not the socket's device")) << testing::PrintToString(log.Records());
  // Not a byte reached the other device.
  EXPECT_TRUE(foreign.Read(1, 200).empty());
  // The board itself was asked once, at the burn's open, and never again.
  sim_.Finish(milliseconds(0));
  EXPECT_EQ(burntest::ReadVerdict(sim_.ResultsDir(), 3).startRequests, 1);
}

TEST_F(BurnEndToEnd, SilentBoardGetsThreeRequestsThenFailsToCommunicate) {
  Prepare(Layout::Partition, 1, {"--fault", "COM3:start=never"});
  MakeController(Fast(milliseconds(100)));
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(Burn({3}));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));
  const auto elapsed = std::chrono::steady_clock::now() - started;

  EXPECT_GE(elapsed, 3 * timings_.handshakeWait);
  EXPECT_EQ(RetryTraces(), 2);
  EXPECT_EQ(view_.LastText(0), kTextNoAnswer);
  EXPECT_EQ(view_.Colour(0), RowColour::Red);
  EXPECT_EQ(controller_->GetSlotState(0), SlotState::Failed);
  const auto outcome = view_.OutcomeFor(3);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->failure, FailureClass::Handshake);
  sim_.Finish(milliseconds(0));
  EXPECT_EQ(burntest::ReadVerdict(sim_.ResultsDir(), 3).startRequests, 3);
}

// The boards of the handshake tests below are the test's own terminals where it must know that a
// start request has come before it presses stop: a board that never answers, then the simulator.
TEST_F(BurnEndToEnd, StopDuringTheFirstWaitEndsTheHandshakeWithoutFailure) {
  PrepareStation(Layout::Partition, 24 * 1024);
  corvane_test::PtyDevice board;  // never answers
  // A wait long enough that the stop, pressed once the request has come, falls inside it.
  MakeController(Fast(milliseconds(2000)), {{3, board.Device()}});
  ASSERT_TRUE(Burn({3}));
  ASSERT_EQ(board.Read(kRequest.size(), kReadLimitMs), kRequest);  // inside the first answer wait
  EXPECT_FALSE(controller_->PressBurn());           // burning: the button stops
  EXPECT_FALSE(controller_->IsBurning());
  EXPECT_EQ(view_.LastButtons().state, UI_IDLE);
  EXPECT_EQ(controller_->GetSlotState(0), SlotState::Stopped);
  EXPECT_EQ(view_.Colour(0), RowColour::White);
  EXPECT_EQ(view_.RunEnds(), std::vector<bool>{true});

  // Past the wait it was in: the thread ended without "通信失败" and without a reopen.
  std::this_thread::sleep_for(timings_.handshakeWait + milliseconds(200));
  EXPECT_EQ(RetryTraces(), 0);
  EXPECT_NE(view_.LastText(0), kTextNoAnswer);
  EXPECT_TRUE(view_.Outcomes().empty());
  EXPECT_EQ(controller_->GetSlotState(0), SlotState::Stopped);
  EXPECT_TRUE(board.Read(1, 0).empty());  // no second request
}

TEST_F(BurnEndToEnd, StopAfterTheThirdRequestStillFailsThePort) {
  PrepareStation(Layout::Partition, 24 * 1024);
  corvane_test::PtyDevice board;  // never answers
  MakeController(Fast(milliseconds(1000)), {{3, board.Device()}});
  ASSERT_TRUE(Burn({3}));
  for (int request = 1; request <= 3; ++request) {
    ASSERT_EQ(board.Read(kRequest.size(), kReadLimitMs), kRequest) << "request " << request;
  }
  // The third request is out; the stop comes inside the wait that follows it (the station starts
  // that wait just after the write). Should the stop come later, the port has failed by itself.
  std::this_thread::sleep_for(timings_.handshakeWait / 2);
  controller_->PressBurn();
  const auto end = std::chrono::steady_clock::now() + kBurnLimit;
  while (!view_.OutcomeFor(3) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  EXPECT_EQ(RetryTraces(), 2);
  const auto outcome = view_.OutcomeFor(3);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(view_.LastText(0), kTextNoAnswer);
  EXPECT_EQ(view_.Colour(0), RowColour::Red);
  EXPECT_EQ(view_.LastButtons().state, UI_IDLE);
}

TEST_F(BurnEndToEnd, NewBurnAfterStopIsNotDisturbedByTheOldHandshake) {
  // The first burn's request goes unanswered, to a board of the test's own; the second burn's
  // port is the simulator's board.
  Prepare(Layout::Partition, 1);
  corvane_test::PtyDevice silent;
  const std::string board = sim_.Ports().at(3);
  auto second = std::make_shared<std::atomic<bool>>(false);
  MakeControllerResolving(Fast(milliseconds(800)), [board, other = silent.Device(), second](int com) {
    if (com != 3) return std::string("/nonexistent/ttyCOM") + std::to_string(com);
    return second->load() ? board : other;
  });
  ASSERT_TRUE(Burn({3}));
  ASSERT_EQ(silent.Read(kRequest.size(), kReadLimitMs), kRequest);  // the first request is out
  controller_->PressBurn();                                         // stop
  second->store(true);
  ASSERT_TRUE(controller_->PressBurn());
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));

  EXPECT_EQ(RetryTraces(), 0);
  const auto outcomes = view_.Outcomes();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0].success);
  EXPECT_EQ(view_.LastText(0), kTextDone);
  ASSERT_EQ(sim_.Finish(milliseconds(5000)), 0) << sim_.Output();
  EXPECT_EQ(burntest::ReadVerdict(sim_.ResultsDir(), 3).startRequests, 1);
  EXPECT_TRUE(silent.Read(1, 0).empty());  // nothing more of the old handshake
}

TEST_F(BurnEndToEnd, NakStormAndCancelFailOnlyTheirBoards) {
  Prepare(Layout::Partition, 3, {"--fault", "COM3:nak=4x31", "--fault", "COM4:can=2.1"});
  MakeController(Fast());
  ASSERT_TRUE(Burn({3, 4, 5}));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));

  const auto storm = view_.OutcomeFor(3);
  const auto cancelled = view_.OutcomeFor(4);
  const auto clean = view_.OutcomeFor(5);
  ASSERT_TRUE(storm && cancelled && clean);
  EXPECT_FALSE(storm->success);
  EXPECT_EQ(storm->failure, FailureClass::Transfer);
  EXPECT_EQ(storm->naksSeen, 31);
  EXPECT_EQ(MessagesFor(3), std::vector<std::wstring>{L"COM3重试30次，下载失败"});
  EXPECT_EQ(storm->failureText, L"COM3重试30次，下载失败");
  EXPECT_EQ(view_.LastText(0), L"COM3重试30次，下载失败");
  EXPECT_FALSE(cancelled->success);
  EXPECT_EQ(cancelled->failure, FailureClass::Transfer);
  EXPECT_EQ(MessagesFor(4), std::vector<std::wstring>{L"发送异常，COM4终止了本次传输活动!"});
  EXPECT_EQ(cancelled->failureText, L"发送异常，COM4终止了本次传输活动!");
  EXPECT_EQ(view_.LastText(1), L"发送异常，COM4终止了本次传输活动!");
  EXPECT_TRUE(clean->success);
  EXPECT_TRUE(MessagesFor(5).empty());
  // The engine's texts travel with their boards, not through the process's message sink.
  EXPECT_TRUE(SinkMessages().empty());
  EXPECT_EQ(view_.Colour(0), RowColour::Red);
  EXPECT_EQ(view_.Colour(1), RowColour::Red);
  EXPECT_EQ(view_.Colour(2), RowColour::Green);

  sim_.Finish(milliseconds(500));
  const auto verdict = burntest::ReadVerdict(sim_.ResultsDir(), 5);
  EXPECT_TRUE(verdict.good) << verdict.failure;
}

TEST_F(BurnEndToEnd, UnpluggedBoardFailsOnlyItsSlot) {
  Prepare(Layout::Partition, 3, {"--fault", "COM4:drop=3.2"});
  MakeController(Fast());
  ASSERT_TRUE(Burn({3, 4, 5}));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit)) << "the burn must end although a line failed";

  const auto unplugged = view_.OutcomeFor(4);
  ASSERT_TRUE(unplugged);
  EXPECT_FALSE(unplugged->success);
  EXPECT_EQ(unplugged->failure, FailureClass::Port);
  EXPECT_EQ(view_.LastText(1), kTextLineLost);
  EXPECT_EQ(view_.Colour(1), RowColour::Red);
  EXPECT_EQ(controller_->GetSlotState(unplugged->slot), SlotState::Failed);
  for (int com : {3, 5}) {
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->success) << "COM" << com;
  }
  sim_.Finish(milliseconds(500));
  for (int com : {3, 5}) EXPECT_TRUE(burntest::ReadVerdict(sim_.ResultsDir(), com).good);
}

TEST_F(BurnEndToEnd, PortGoneFromTheListDuringItsBurnStillLetsTheBurnEnd) {
  Prepare(Layout::Partition, 2, {"--fault", "COM3:start=never"});
  MakeController(Fast(milliseconds(3000)));
  ASSERT_TRUE(Burn({3, 4}));
  // COM4 burns; COM3 waits for an answer that never comes, and then its adapter disappears.
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(10000);
  while (!view_.OutcomeFor(4) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(view_.OutcomeFor(4));
  EXPECT_TRUE(controller_->IsBurning());
  controller_->SetComPorts({4});
  ASSERT_TRUE(view_.WaitIdle(milliseconds(2000)));

  const auto gone = view_.OutcomeFor(3);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->success);
  EXPECT_EQ(gone->failure, FailureClass::Port);
  EXPECT_EQ(controller_->GetSlotState(gone->slot), SlotState::Idle);
  EXPECT_EQ(controller_->ComPorts(), std::vector<int>{4});
  EXPECT_EQ(view_.Colour(0), RowColour::Green);  // COM4 keeps its colour on its new row
  EXPECT_EQ(controller_->FinishedCount(), 2);
}

// A station of four twelve-port hubs: every one of the forty-eight sockets burns its board
// byte-exact at once, and a port beyond them is told it has no slot.
TEST_F(BurnEndToEnd, FortyEightSocketsBurnAndThePortsBeyondGetNoSlot) {
  ASSERT_EQ(kSlotCount, 48);
  Prepare(Layout::Legacy, kSlotCount + 1, {}, 4096);
  MakeController(Fast());
  std::vector<int> ports;
  for (int com = 3; com < 3 + kSlotCount + 1; ++com) ports.push_back(com);
  ASSERT_TRUE(Burn(ports));
  ASSERT_TRUE(view_.WaitIdle(milliseconds(120000)));
  EXPECT_EQ(view_.Outcomes().size(), static_cast<size_t>(kSlotCount));
  EXPECT_EQ(view_.LastText(kSlotCount), kTextNoSlot);
  EXPECT_FALSE(view_.OutcomeFor(ports.back()));
  for (int row = 0; row < kSlotCount; ++row) EXPECT_EQ(view_.LastText(row), kTextDone) << row;
  sim_.Finish(milliseconds(0));
  for (int row = 0; row < kSlotCount; ++row) {
    const int com = ports[static_cast<size_t>(row)];
    const auto verdict = burntest::ReadVerdict(sim_.ResultsDir(), com);
    EXPECT_TRUE(verdict.good) << "COM" << com << ": " << verdict.failure;
  }
}

// The batch's pause after each open is the station's OPEN_STAGGER_MS, not the open wait; with 0
// the ports open together. The open wait is long here: a batch that waited it would not end.
class OpenStagger : public BurnEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(OpenStagger, OfTheStationPacesTheOpensAndZeroOpensThemTogether) {
  const int stagger = GetParam();
  PrepareStation(Layout::Partition, 24 * 1024);
  std::ofstream(station_.root + "/tarvikdebug.ini", std::ios::app)
      << "[STATION]\nOPEN_STAGGER_MS=" << stagger << "\n";
  LoadStationSettings();
  ASSERT_EQ(GetStationSettings().m_iOpenStaggerMs, stagger);
  StartSim(sim_, 12, {});
  BurnTimings timings = Fast();
  timings.openSettle = milliseconds(600000);
  MakeController(timings);
  std::vector<int> ports;
  for (int com = 3; com < 15; ++com) ports.push_back(com);
  ASSERT_TRUE(Burn(ports));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));
  std::vector<std::chrono::steady_clock::time_point> opened;
  for (int com : ports) {
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome) << "COM" << com;
    EXPECT_TRUE(outcome->success) << "COM" << com;
    opened.push_back(outcome->opened);
  }
  std::sort(opened.begin(), opened.end());
  // Each open of a staggered batch ends at least the stagger after the one before it.
  for (size_t i = 1; stagger > 0 && i < opened.size(); ++i) {
    EXPECT_GE(opened[i] - opened[i - 1], milliseconds(stagger)) << i;
  }
  EXPECT_EQ(sim_.Finish(milliseconds(10000)), 0) << sim_.Output();
  for (int com : ports) {
    EXPECT_TRUE(burntest::ReadVerdict(sim_.ResultsDir(), com).good) << "COM" << com;
  }
}

INSTANTIATE_TEST_SUITE_P(Staggers, OpenStagger, ::testing::Values(0, 40),
                         [](const auto& stagger) { return "Ms" + std::to_string(stagger.param); });

// Every slot sends from the run's one copy of each item: boards whose burns go wrong mid-item
// (packets resent after a NAK or a corrupted arrival, a cancel, a pulled plug, a refused packet)
// leave that copy as it was, so the boards beside them and those whose items come later still
// get every byte exact.
TEST_F(BurnEndToEnd, BoardsThatFailOrResendMidItemLeaveTheSharedCopyExactForTheOthers) {
  const std::vector<int> packets = [this] {
    PrepareStation(Layout::PartitionDigest, 48 * 1024);
    return ItemPackets();
  }();
  ASSERT_FALSE(packets.empty());
  // The faults land in the middle of the burn: after the first item, inside the second.
  const int mid = packets[0] + 2;
  const std::string at = std::to_string(mid);
  StartSim(sim_, 8,
           {"--fault", "COM3:nak=" + at + "x3", "--fault", "COM4:corrupt=" + at, "--fault",
            "COM5:can=" + at, "--fault", "COM6:drop=" + at, "--fault", "COM7:byte=" + at + "/42",
            "--fault", "COM8:corrupt=" + std::to_string(mid + 1)});
  MakeController(Fast());
  const std::vector<int> ports = {3, 4, 5, 6, 7, 8, 9, 10};
  ASSERT_TRUE(Burn(ports));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));
  for (int com : {5, 6, 7}) {
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome) << "COM" << com;
    EXPECT_FALSE(outcome->success) << "COM" << com;
  }
  sim_.Finish(milliseconds(2000));
  // The boards that recovered and the clean ones: every item byte-exact.
  for (int com : {3, 4, 8, 9, 10}) {
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome) << "COM" << com;
    EXPECT_TRUE(outcome->success) << "COM" << com;
    const auto verdict = burntest::ReadVerdict(sim_.ResultsDir(), com);
    EXPECT_TRUE(verdict.good) << "COM" << com << ": " << verdict.failure;
    EXPECT_EQ(verdict.itemsOk, static_cast<int>(packets.size())) << "COM" << com;
  }
}

class TwelveBoards : public BurnEndToEnd, public ::testing::WithParamInterface<Layout> {};

TEST_P(TwelveBoards, EveryImageArrivesByteExactAfterTheRateSwitch) {
  Prepare(GetParam(), 12, {}, 48 * 1024);
  MakeController(Fast());
  std::vector<int> ports;
  for (int com = 3; com < 15; ++com) ports.push_back(com);
  ASSERT_TRUE(Burn(ports));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));

  const size_t items = GetStationSettings().items.size();
  for (int row = 0; row < 12; ++row) {
    const int com = ports[static_cast<size_t>(row)];
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome) << "COM" << com;
    EXPECT_TRUE(outcome->success) << "COM" << com;
    EXPECT_EQ(outcome->items.size(), items);
    EXPECT_EQ(view_.LastText(row), kTextDone);
    EXPECT_EQ(view_.Colour(row), RowColour::Green);
    // The progress text is written only when it changes (a press of the factory button clears
    // the row first, and the open clears it again).
    const auto texts = view_.Texts(row);
    const auto written = std::find_if(texts.begin(), texts.end(),
                                      [](const std::wstring& text) { return !text.empty(); });
    EXPECT_EQ(std::adjacent_find(written, texts.end()), texts.end());
  }
  EXPECT_TRUE(view_.StationMessages().empty());
  {
    const auto texts = view_.Texts(0);
    EXPECT_NE(std::find(texts.begin(), texts.end(), ItemShownName(GetStationSettings().items[0]) + L" 0%"), texts.end());
    EXPECT_NE(std::find(texts.begin(), texts.end(), L"head.bin 擦写中..."), texts.end())
        << "rows name the items by their files";
  }

  EXPECT_EQ(sim_.Finish(milliseconds(10000)), 0) << sim_.Output();
  for (int com : ports) {
    const auto verdict = burntest::ReadVerdict(sim_.ResultsDir(), com);
    ASSERT_TRUE(verdict.found) << "COM" << com;
    EXPECT_TRUE(verdict.good) << "COM" << com << ": " << verdict.failure;
    EXPECT_TRUE(verdict.rateSwitchSeen) << "COM" << com;
    EXPECT_EQ(verdict.headerRate, 921600u);
    EXPECT_EQ(verdict.itemsOk, static_cast<int>(items)) << verdict.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TwelveBoards,
                         ::testing::Values(Layout::Legacy, Layout::Partition,
                                           Layout::PartitionDigest, Layout::Factory),
                         [](const auto& layout) {
                           std::string name = burntest::LayoutName(layout.param);
                           name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
                           return name;
                         });

// A board that answered and then went quiet with its line up (it ACKed a packet as the last
// thing it ever said) fails alone, with its own text and class, within the silence limit.
TEST_F(BurnEndToEnd, SilentBoardFailsAloneWithinTheSilenceLimit) {
  const milliseconds limit(2000);
  Prepare(Layout::Partition, 12, {"--fault", "COM4:byte=4/06", "--linger", "60000"}, 48 * 1024);
  GetStationSettings().m_iSilenceLimitMs = static_cast<int>(limit.count());
  MakeController(Fast());
  std::vector<int> ports;
  for (int com = 3; com < 15; ++com) ports.push_back(com);
  ASSERT_TRUE(Burn(ports));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit)) << "a silent board must not hold the burn open";
  const auto ended = std::chrono::steady_clock::now();

  const auto silent = view_.OutcomeFor(4);
  ASSERT_TRUE(silent);
  EXPECT_FALSE(silent->success);
  EXPECT_EQ(silent->failure, FailureClass::Timeout);
  EXPECT_STREQ(FailureClassName(silent->failure), "timeout");
  EXPECT_EQ(view_.LastText(1), kTextSilence);
  EXPECT_EQ(view_.Colour(1), RowColour::Red);
  EXPECT_EQ(controller_->GetSlotState(silent->slot), SlotState::Failed);
  // It went quiet right after its fourth packet: the limit ends it, give or take a second.
  ASSERT_NE(silent->firstPacket, std::chrono::steady_clock::time_point{});
  EXPECT_GE(silent->finished - silent->firstPacket, limit);
  EXPECT_LE(silent->finished - silent->firstPacket, limit + milliseconds(1000));
  EXPECT_LE(ended - silent->finished, milliseconds(1000));
  for (int com : ports) {
    if (com == 4) continue;
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome) << "COM" << com;
    EXPECT_TRUE(outcome->success) << "COM" << com;
  }
  sim_.Finish(milliseconds(0));
  for (int com : ports) {
    if (com == 4) continue;
    const auto verdict = burntest::ReadVerdict(sim_.ResultsDir(), com);
    EXPECT_TRUE(verdict.good) << "COM" << com << ": " << verdict.failure;
    EXPECT_EQ(verdict.itemsOk, verdict.items) << "COM" << com;
  }
}

// A board erasing its flash before an item says nothing for a while; below the limit that is
// no fault.
TEST_F(BurnEndToEnd, LongEraseBelowTheSilenceLimitIsBurned) {
  Prepare(Layout::Partition, 2, {"--fault", "COM3:erase=3/1500"});
  GetStationSettings().m_iSilenceLimitMs = 4000;
  MakeController(Fast());
  ASSERT_TRUE(Burn({3, 4}));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));
  for (int com : {3, 4}) {
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->success) << "COM" << com << " " << FailureClassName(outcome->failure);
  }
  ASSERT_EQ(sim_.Finish(milliseconds(5000)), 0) << sim_.Output();
  EXPECT_TRUE(burntest::ReadVerdict(sim_.ResultsDir(), 3).good);
}

// The default limit lets a real board erase before a large item (tens of seconds).
TEST_F(BurnEndToEnd, DefaultSilenceLimitOutlastsAFlashErase) {
  PrepareStation(Layout::Partition, 4096);
  EXPECT_GE(GetStationSettings().m_iSilenceLimitMs, 60000);
}

// Twelve boards whose first "C" comes around the end of the first answer wait: whichever side
// of the wait it lands, the start request is never repeated into a transfer, and every board is
// burned. Each round is a fresh simulator and controller on the same station.
TEST_F(BurnEndToEnd, LateFirstAnswersAcrossTheHandshakeWaitNeverDisturbATransfer) {
  PrepareStation(Layout::Legacy, 4096);
  struct Round {
    BurnTimings timings;
    int lateFrom;  // ms; board n answers its first start request lateFrom + 3 n ms late
    int rounds;
  };
  BurnTimings normal;  // the station's own waits
  BurnTimings shortened = Fast(milliseconds(100));
  shortened.reopenWait = milliseconds(50);
  shortened.openSettle = milliseconds(20);
  const Round kRounds[] = {{normal, 985, 2}, {shortened, 85, 10}};
  for (const Round& round : kRounds) {
    for (int run = 0; run < round.rounds; ++run) {
      SCOPED_TRACE("wait " + std::to_string(round.timings.handshakeWait.count()) + " ms, run " +
                   std::to_string(run));
      std::vector<std::string> args = {"--linger", "1000"};
      for (int board = 0; board < 12; ++board) {
        args.push_back("--fault");
        args.push_back("COM" + std::to_string(3 + board) +
                       ":late=" + std::to_string(round.lateFrom + 3 * board));
      }
      burntest::BoardSim sim;
      StartSim(sim, 12, args);
      RecordingView view;
      std::vector<int> ports;
      {
        const auto devices = sim.Ports();
        BurnController controller(view, round.timings, [devices](int com) {
          auto it = devices.find(com);
          return it == devices.end() ? std::string() : it->second;
        });
        const std::wstring package = Zemora::ANSI_to_Unicode(station_.package);
        controller.SetPrepare(
            [package](bool factory) { return PrepareImages(factory, package, false, false); });
        for (const auto& [com, device] : devices) ports.push_back(com);
        controller.SetComPorts(ports);
        ASSERT_TRUE(controller.PressBurn());
        ASSERT_TRUE(view.WaitIdle(kBurnLimit));
      }
      for (int com : ports) {
        const auto outcome = view.OutcomeFor(com);
        ASSERT_TRUE(outcome) << "COM" << com;
        EXPECT_TRUE(outcome->success)
            << "COM" << com << " " << FailureClassName(outcome->failure);
      }
      ASSERT_EQ(sim.Finish(milliseconds(5000)), 0) << sim.Output();
      for (int com : ports) {
        const auto verdict = burntest::ReadVerdict(sim.ResultsDir(), com);
        EXPECT_EQ(verdict.strayBytes, 0) << "COM" << com;
        EXPECT_TRUE(verdict.good) << "COM" << com << ": " << verdict.failure;
      }
      if (HasFailure()) return;
    }
  }
}

// Skip requests at the first, a middle and the last item: the board and the station agree on
// every later item, and the record shows the skipped item with nothing sent.
TEST_F(BurnEndToEnd, SkipsAnywhereInTheListLeaveTheOtherItemsByteExact) {
  PrepareStation(Layout::Partition, 24 * 1024);
  ASSERT_TRUE(PrepareImages(false, Zemora::ANSI_to_Unicode(station_.package), false, false));
  const int items = static_cast<int>(GetStationSettings().items.size());
  ASSERT_GE(items, 5);
  const int kSkips[] = {1, 4, items};  // COM3, COM4, COM5
  std::vector<std::string> args;
  for (int board = 0; board < 3; ++board) {
    args.push_back("--fault");
    args.push_back("COM" + std::to_string(3 + board) + ":nnn=" + std::to_string(kSkips[board]));
  }
  StartSim(sim_, 3, args);
  MakeController(Fast());
  ASSERT_TRUE(Burn({3, 4, 5}));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));
  ASSERT_EQ(sim_.Finish(milliseconds(5000)), 0) << sim_.Output();

  const auto& list = GetStationSettings().items;
  for (int board = 0; board < 3; ++board) {
    const int com = 3 + board;
    SCOPED_TRACE("COM" + std::to_string(com) + " skips item " + std::to_string(kSkips[board]));
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->success);
    ASSERT_EQ(outcome->items.size(), list.size());
    uint64_t payload = 0;
    for (size_t i = 0; i < list.size(); ++i) {
      const SentItem& sent = outcome->items[i];
      const bool skipped = static_cast<int>(i) + 1 == kSkips[board];
      EXPECT_EQ(sent.skipped, skipped) << i;
      EXPECT_EQ(sent.key, list[i].key);
      if (skipped) {
        EXPECT_EQ(sent.size, 0u);
      } else {
        EXPECT_GT(sent.size, 0u);
      }
      payload += sent.size;
    }
    EXPECT_EQ(outcome->payloadBytes, payload);
    const auto verdict = burntest::ReadVerdict(sim_.ResultsDir(), com);
    EXPECT_TRUE(verdict.good) << verdict.failure;
    EXPECT_EQ(verdict.itemsSkipped, 1);
    EXPECT_EQ(verdict.strayBytes, 0);
    EXPECT_EQ(verdict.itemsOk, items);
  }
}

// Stop while the ports are being opened ends the burn before the next open, without waiting
// for the open's settle time to pass.
TEST_F(BurnEndToEnd, StopDuringTheOpensEndsBeforeTheNextOpen) {
  Prepare(Layout::Partition, 4);
  BurnTimings timings = Fast();
  timings.openSettle = milliseconds(30000);
  MakeController(timings);
  controller_->SetComPorts({3, 4, 5, 6});
  std::atomic<bool> pressed{false};
  bool started = true;
  std::thread press([&] {
    started = controller_->PressBurn();
    pressed.store(true);
  });
  ASSERT_TRUE(WaitForTrace("port:3 ", milliseconds(20000)));  // COM3 is open and settling
  const auto stop = std::chrono::steady_clock::now();
  controller_->RequestStop();
  press.join();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, timings.openSettle / 2);
  EXPECT_FALSE(started);
  EXPECT_FALSE(HasTrace("port:4 ")) << "no port opens after stop";
  EXPECT_FALSE(controller_->IsBurning());
  EXPECT_EQ(view_.LastButtons().state, UI_IDLE);
  EXPECT_TRUE(view_.Outcomes().empty());
  EXPECT_TRUE(view_.RunEnds().empty()) << "a run that never started does not end";
  EXPECT_FALSE(controller_->GetSlotComm(0)->IsOpen());
  for (int row = 0; row < 4; ++row) EXPECT_EQ(view_.LastText(row), kTextStopped) << row;
  sim_.Finish(milliseconds(0));
  for (int com : {3, 4, 5, 6}) {
    EXPECT_EQ(burntest::ReadVerdict(sim_.ResultsDir(), com).startRequests, 0) << "COM" << com;
  }
}

// The board accepts the burn header but the line refuses the download rate: the slot fails as a
// refused rate change, never as a success.
TEST_F(BurnEndToEnd, RefusedRateChangeFailsTheSlot) {
  Prepare(Layout::Partition, 1);
  ASSERT_TRUE(PrepareImages(false, Zemora::ANSI_to_Unicode(station_.package), false, false));
  GetStationSettings().m_iHighBaudRate = 0;  // no line takes it
  MakeController(Fast());
  controller_->SetComPorts({3});
  ASSERT_TRUE(controller_->StartBurn());
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));
  const auto outcome = view_.OutcomeFor(3);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->failure, FailureClass::RateChange);
  EXPECT_EQ(outcome->failureText, L"uart port 3 set rate 0 failed!");
  EXPECT_EQ(view_.Colour(0), RowColour::Red);
  EXPECT_EQ(view_.StationMessages(), std::vector<std::wstring>{L"uart port 3 set rate 0 failed!"});
  sim_.Finish(milliseconds(0));
}

// The legacy header's entry sizes are 32-bit: an image beyond 64 KiB arrives whole and the
// board, which takes the size from the header, finds it exact.
TEST_F(BurnEndToEnd, LegacyImageLargerThan64KiBArrivesWhole) {
  Prepare(Layout::Legacy, 1, {}, 400 * 1024);
  const bool large = std::any_of(station_.files.begin(), station_.files.end(),
                                 [](const burntest::PackageFile& f) { return f.bytes.size() > 65536; });
  ASSERT_TRUE(large) << "the station needs an image beyond 64 KiB";
  MakeController(Fast());
  ASSERT_TRUE(Burn({3}));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));
  const auto outcome = view_.OutcomeFor(3);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->success);
  ASSERT_EQ(sim_.Finish(milliseconds(5000)), 0) << sim_.Output();
  const auto verdict = burntest::ReadVerdict(sim_.ResultsDir(), 3);
  EXPECT_TRUE(verdict.good) << verdict.failure;
  EXPECT_EQ(verdict.layout, "legacy");
  EXPECT_EQ(verdict.itemsOk, static_cast<int>(GetStationSettings().items.size()));
}

// A board on a pseudo-terminal played by the test: it answers the start request and the first
// packet, and then holds its line's flow off (XOFF), so the station's next write cannot go out
// while its reads still work. The slot fails with a lost line, never as a success.
TEST_F(BurnEndToEnd, WriteFailureDuringATransferFailsTheSlot) {
  PrepareStation(Layout::Partition, 48 * 1024);
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const std::string device = ptsname(master);
  BurnTimings timings = Fast();
  timings.writeStallLimit = milliseconds(300);
  MakeController(timings, {{3, device}});

  std::atomic<bool> flowStopped{false};
  std::thread board([&] {
    std::string seen;
    size_t packetBytes = 0;
    bool answered = false;
    unsigned char buffer[4096];
    const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
    while (std::chrono::steady_clock::now() < deadline && !flowStopped.load()) {
      pollfd fd{master, POLLIN, 0};
      if (poll(&fd, 1, 50) <= 0) continue;
      const ssize_t n = read(master, buffer, sizeof buffer);
      if (n <= 0) continue;
      if (!answered) {
        seen.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
        if (seen.find("2\r\n") != std::string::npos) {
          answered = true;
          (void)write(master, "CCC", 3);
        }
        continue;
      }
      packetBytes += static_cast<size_t>(n);
      if (packetBytes < 1029) continue;
      // The first packet is in: stop the station's output, then ask for the next packet.
      termios settings{};
      tcgetattr(master, &settings);
      settings.c_iflag |= IXON;
      tcsetattr(master, TCSANOW, &settings);
      const unsigned char stopThenAck[] = {0x13, 0x06};
      (void)write(master, stopThenAck, sizeof stopThenAck);
      flowStopped.store(true);
    }
  });
  const bool started = Burn({3});
  if (!started) flowStopped.store(true);
  board.join();
  ASSERT_TRUE(started);
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));
  close(master);
  const auto outcome = view_.OutcomeFor(3);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->failure, FailureClass::Port);
  EXPECT_EQ(view_.LastText(0), kTextLineLost);
  EXPECT_EQ(view_.Colour(0), RowColour::Red);
}

// Another program holds the station: the burn button is refused before anything is prepared or
// opened, and the operator is told who holds it.
TEST_F(BurnEndToEnd, BurnIsRefusedWhileAnotherProgramHoldsTheStation) {
  Prepare(Layout::Partition, 1);
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  // The child only makes system calls: this process has threads, whose locks it would inherit.
  const std::string lockPath = station_.root + "/station.lock";
  const pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    close(release[1]);  // so that the parent's close ends the read below
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0644);
    char held = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0;
    char text[64];
    const int length = std::snprintf(text, sizeof text, "%d other-station\n", getpid());
    if (held && ftruncate(fd, 0) == 0 && write(fd, text, static_cast<size_t>(length)) != length)
      held = 0;
    (void)write(ready[1], &held, 1);
    char byte;
    (void)read(release[0], &byte, 1);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char held = 0;
  ASSERT_EQ(read(ready[0], &held, 1), 1);
  ASSERT_EQ(held, 1);

  MakeController(Fast());
  EXPECT_FALSE(Burn({3}));
  EXPECT_FALSE(controller_->IsBurning());
  const auto messages = view_.StationMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_NE(messages[0].find(kTextStationBusy), std::wstring::npos);
  EXPECT_NE(messages[0].find(L"pid " + std::to_wstring(holder) + L" (other-station)"),
            std::wstring::npos);

  close(release[1]);
  int status = 0;
  waitpid(holder, &status, 0);
  close(ready[0]);
  // Let go, the station burns.
  EXPECT_TRUE(Burn({3}));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit));
  EXPECT_TRUE(view_.OutcomeFor(3) && view_.OutcomeFor(3)->success);
  sim_.Finish(milliseconds(5000));
}

// Recoverable line faults at real line speed. On a paced line the board's runs of "C" overlap the
// first packet of an item and its answers come a line time after the packet: a sender that takes
// a late run of "C" for a new start, or an answer for the wrong block, loses the board. Twelve
// boards, each with one recoverable fault, must all be burned byte-exact.
struct PacedLine {
  const char* name;
  int rate;                       // the whole burn runs at this rate
  std::vector<std::string> cArgs;  // how the boards ask for an item
};

void PrintTo(const PacedLine& line, std::ostream* os) { *os << line.name; }

class PacedLineFaults : public BurnEndToEnd, public ::testing::WithParamInterface<PacedLine> {};

TEST_P(PacedLineFaults, EveryRecoverableFaultIsRecoveredByteExact) {
  const PacedLine& line = GetParam();
  PrepareStation(Layout::Partition, 48 * 1024, line.rate, line.rate);
  const std::vector<int> packets = ItemPackets();
  ASSERT_GE(packets.size(), 5u);
  ASSERT_GE(packets[0], 3) << "the first item needs three packets";
  // A middle item of at least three packets, after the header.
  size_t middle = 2;
  while (middle + 1 < packets.size() && packets[middle] < 3) ++middle;
  ASSERT_GE(packets[middle], 3);
  const std::string first = "1.", header = "2.", mid = std::to_string(middle + 1) + ".";
  const std::string firstLast = first + std::to_string(packets[0]);
  const std::string midLast = mid + std::to_string(packets[middle]);
  struct Fault {
    int com;
    std::string faults;
  };
  const std::vector<Fault> faults = {
      {3, "nak=" + first + "1"},
      {4, "nak=" + first + "2x3"},
      {5, "nak=" + first + "3"},
      {6, "nak=" + firstLast + "x2,nak=" + first + "1x2"},
      {7, "nak=" + header + "1x3"},
      {8, "nak=" + mid + "1"},
      {9, "nak=" + mid + "2x4,nak=" + midLast},
      {10, "corrupt=" + first + "3"},
      {11, "corrupt=" + mid + "1,corrupt=" + header + "1"},
      {12, "slow=3"},
      {13, "slow=1,nak=" + first + "2"},
      {14, "corrupt=" + firstLast + ",nak=" + mid + "3x2"},
  };
  std::vector<std::string> args = {"--pace", std::to_string(line.rate)};
  args.insert(args.end(), line.cArgs.begin(), line.cArgs.end());
  for (const Fault& fault : faults) {
    args.insert(args.end(), {"--fault", "COM" + std::to_string(fault.com) + ":" + fault.faults});
  }
  StartSim(sim_, 12, args);
  MakeController(Fast());
  std::vector<int> ports;
  for (const Fault& fault : faults) ports.push_back(fault.com);
  ASSERT_TRUE(Burn(ports));
  ASSERT_TRUE(view_.WaitIdle(milliseconds(120000)));

  for (const Fault& fault : faults) {
    const auto outcome = view_.OutcomeFor(fault.com);
    ASSERT_TRUE(outcome) << "COM" << fault.com;
    EXPECT_TRUE(outcome->success) << "COM" << fault.com << " (" << fault.faults
                                  << "): " << Zemora::Unicode_to_ANSI(outcome->failureText);
    EXPECT_EQ(outcome->items.size(), packets.size()) << "COM" << fault.com;
  }
  ASSERT_EQ(sim_.Finish(milliseconds(10000)), 0) << sim_.Output();
  for (const Fault& fault : faults) {
    const auto verdict = burntest::ReadVerdict(sim_.ResultsDir(), fault.com);
    ASSERT_TRUE(verdict.found) << "COM" << fault.com;
    EXPECT_TRUE(verdict.good) << "COM" << fault.com << " (" << fault.faults << "): " << verdict.failure;
    EXPECT_EQ(verdict.itemsOk, static_cast<int>(packets.size())) << verdict.text;
    if (fault.faults.find("nak=") != std::string::npos ||
        fault.faults.find("corrupt=") != std::string::npos) {
      EXPECT_GT(verdict.naksSent, 0) << "COM" << fault.com << ": the fault never fired";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PacedLineFaults,
    ::testing::Values(
        // Runs every few milliseconds, one of which crosses each item's first packet.
        PacedLine{"Short115200", 115200, {"--c-run", "3", "--c-cadence", "2", "--c-cross"}},
        PacedLine{"Short921600", 921600, {"--c-run", "3", "--c-cadence", "2", "--c-cross"}},
        // Long runs, as loaders that send a burst of "C" each time they ask.
        PacedLine{"Long115200", 115200, {"--c-run", "24", "--c-cadence", "10", "--c-cross"}},
        PacedLine{"Long921600", 921600, {"--c-run", "24", "--c-cadence", "10"}}),
    [](const auto& run) { return std::string(run.param.name); });

// A loader that asks with a single "C" now and then: three of them start the item, and a late
// one that crossed the first packet is no new start.
TEST_F(BurnEndToEnd, SingleRequestsNowAndThenStartEveryItem) {
  PrepareStation(Layout::Legacy, 6 * 1024, 115200, 115200);
  StartSim(sim_, 2, {"--pace", "115200", "--c-run", "1", "--c-cadence", "15", "--c-cross",
                     "--fault", "COM4:nak=1.1,nak=3.1"});
  MakeController(Fast());
  ASSERT_TRUE(Burn({3, 4}));
  ASSERT_TRUE(view_.WaitIdle(milliseconds(60000)));
  for (int com : {3, 4}) {
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->success) << "COM" << com << ": "
                                  << Zemora::Unicode_to_ANSI(outcome->failureText);
  }
  ASSERT_EQ(sim_.Finish(milliseconds(10000)), 0) << sim_.Output();
  for (int com : {3, 4}) EXPECT_TRUE(burntest::ReadVerdict(sim_.ResultsDir(), com).good) << com;
}

// Faults a board does not recover from still fail their own board alone, at line speed too.
TEST_F(BurnEndToEnd, UnrecoverableFaultsOnPacedLinesFailOnlyTheirBoards) {
  PrepareStation(Layout::Partition, 24 * 1024, 115200, 921600);
  StartSim(sim_, 6, {"--pace", "115200", "--c-cadence", "2", "--c-cross", "--fault",
                     "COM3:can=1.2", "--fault", "COM4:byte=3.1/55", "--fault", "COM5:drop=1.2",
                     "--fault", "COM6:nak=2x31"});
  GetStationSettings().m_iSilenceLimitMs = 3000;
  MakeController(Fast());
  ASSERT_TRUE(Burn({3, 4, 5, 6, 7, 8}));
  ASSERT_TRUE(view_.WaitIdle(milliseconds(60000)));
  for (int com : {3, 4, 5, 6}) {
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome) << com;
    EXPECT_FALSE(outcome->success) << "COM" << com;
  }
  for (int com : {7, 8}) {
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome) << com;
    EXPECT_TRUE(outcome->success) << "COM" << com;
  }
  sim_.Finish(milliseconds(2000));
  for (int com : {7, 8}) EXPECT_TRUE(burntest::ReadVerdict(sim_.ResultsDir(), com).good) << com;
}

// A board that takes the last packet of the burn and then never acknowledges the end of the
// transfer is not burned: it fails with its own class and text once the end's wait is over,
// alone or beside others, while the boards that confirm their end are burned.
TEST_F(BurnEndToEnd, BoardThatNeverConfirmsTheEndIsNotBurned) {
  PrepareStation(Layout::Partition, 24 * 1024);
  const std::vector<int> packets = ItemPackets();
  int total = 0;
  for (int n : packets) total += n;
  const std::string lastPacket =
      std::to_string(packets.size()) + "." + std::to_string(packets.back());
  // Six boards stop answering after the last packet: four acknowledge it and fall silent (the
  // packet named in its item or over the whole burn), two take the end and never answer it.
  std::vector<std::string> args = {"--pace", "921600", "--linger", "60000"};
  for (int com = 3; com <= 8; ++com) {
    const std::string at = com <= 5 ? lastPacket : std::to_string(total);
    const std::string fault = com <= 6 ? "byte=" + at + "/06" : "end=never";
    args.insert(args.end(), {"--fault", "COM" + std::to_string(com) + ":" + fault});
  }
  StartSim(sim_, 8, args);
  GetStationSettings().m_iEndLimitMs = 500;
  MakeController(Fast());
  ASSERT_TRUE(Burn({3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_TRUE(view_.WaitIdle(kBurnLimit)) << "an unconfirmed end must not hold the burn open";
  for (int com = 3; com <= 8; ++com) {
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome) << com;
    EXPECT_FALSE(outcome->success) << "COM" << com;
    EXPECT_EQ(outcome->failure, FailureClass::EndUnconfirmed) << "COM" << com;
    EXPECT_EQ(outcome->failureText, kTextEndUnconfirmed);
    EXPECT_EQ(outcome->items.size(), packets.size()) << "every item was sent";
    EXPECT_EQ(view_.LastText(com - 3), kTextEndUnconfirmed);
    EXPECT_EQ(view_.Colour(com - 3), RowColour::Red);
  }
  for (int com : {9, 10}) {
    const auto outcome = view_.OutcomeFor(com);
    ASSERT_TRUE(outcome) << com;
    EXPECT_TRUE(outcome->success) << "COM" << com;
  }
  sim_.Finish(milliseconds(0));
  for (int com = 3; com <= 10; ++com) {
    const auto verdict = burntest::ReadVerdict(sim_.ResultsDir(), com);
    EXPECT_EQ(verdict.good, com >= 9) << "COM" << com << ": " << verdict.failure;
  }
}

}  // namespace

// Retries: a board that fails with a cause a new attempt may cure is burned again from its start
// request on its own slot, on paced lines where the faults show; the simulated boards go back to
// their boot loader after the fault, as a real board whose station gave up does.
class BurnRetries : public BurnEndToEnd {
 protected:
  // Twelve paced boards, with `retries` allowed; every board's outcome once the run ended.
  void RunTwelve(int retries, std::vector<std::string> faults) {
    PrepareStation(Layout::Partition, 24 * 1024);
    GetStationSettings().m_iRetries = retries;
    std::vector<std::string> args = {"--pace", "921600", "--after-fault", "loader"};
    for (const std::string& fault : faults) args.insert(args.end(), {"--fault", fault});
    StartSim(sim_, 12, args);
    MakeController(Fast());
    std::vector<int> ports;
    for (int com = 3; com < 15; ++com) ports.push_back(com);
    ASSERT_TRUE(Burn(ports));
    ASSERT_TRUE(view_.WaitRunEnded(milliseconds(120000)));
    ASSERT_EQ(view_.Outcomes().size(), 12u);
  }

  // Some text the row showed holds `part`.
  bool HadText(int row, const std::wstring& part) const {
    const auto texts = view_.Texts(row);
    return std::any_of(texts.begin(), texts.end(), [&](const std::wstring& text) {
      return text.find(part) != std::wstring::npos;
    });
  }

  // The other boards all burned at their first attempt; with holdsOn, the retrying board's last
  // attempt lasts longer than any of theirs, and none of them waited for it.
  void ExpectOthersUnheld(int retrying, bool holdsOn) {
    const auto retried = view_.OutcomeFor(retrying);
    ASSERT_TRUE(retried);
    for (int com = 3; com < 15; ++com) {
      if (com == retrying) continue;
      const auto outcome = view_.OutcomeFor(com);
      ASSERT_TRUE(outcome) << "COM" << com;
      EXPECT_TRUE(outcome->success) << "COM" << com;
      EXPECT_EQ(outcome->attempt, 1) << "COM" << com;
      EXPECT_TRUE(outcome->earlierAttempts.empty()) << "COM" << com;
      if (holdsOn) {
        EXPECT_LT(outcome->finished, retried->finished) << "COM" << com;
      }
    }
  }
};

TEST_F(BurnRetries, BoardStoppedOnceByAFaultIsBurnedOnItsSecondAttempt) {
  // Its second attempt erases for three seconds before its third item.
  RunTwelve(1, {"COM6:can=2.1,attempts=1,erase=3/3000"});
  const auto outcome = view_.OutcomeFor(6);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->success) << Zemora::Unicode_to_UTF8(outcome->failureText);
  EXPECT_EQ(outcome->attempt, 2);
  ASSERT_EQ(outcome->earlierAttempts.size(), 1u);
  EXPECT_EQ(outcome->earlierAttempts[0].failure, FailureClass::Transfer);
  EXPECT_FALSE(outcome->earlierAttempts[0].text.empty());
  EXPECT_EQ(view_.LastText(3), kTextDone);
  // The row told the second attempt while it ran.
  EXPECT_TRUE(HadText(3, AttemptMessage(2).text));
  ExpectOthersUnheld(6, true);
  EXPECT_EQ(view_.RunEnds(), std::vector<bool>{false});

  sim_.Finish(milliseconds(2000));
  const auto verdict = burntest::ReadVerdict(sim_.ResultsDir(), 6);
  ASSERT_TRUE(verdict.found);
  EXPECT_TRUE(verdict.good) << verdict.failure;
  EXPECT_NE(verdict.text.find("\"attempts\": 2"), std::string::npos) << verdict.text;
}

TEST_F(BurnRetries, LastingFaultFailsAfterEveryAttempt) {
  RunTwelve(2, {"COM9:can=2.1"});
  const auto outcome = view_.OutcomeFor(9);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->failure, FailureClass::Transfer);
  EXPECT_EQ(outcome->attempt, 3);
  ASSERT_EQ(outcome->earlierAttempts.size(), 2u);
  for (const auto& earlier : outcome->earlierAttempts) {
    EXPECT_EQ(earlier.failure, FailureClass::Transfer);
  }
  EXPECT_EQ(view_.Colour(6), RowColour::Red);
  ExpectOthersUnheld(9, false);

  sim_.Finish(milliseconds(2000));
  const auto verdict = burntest::ReadVerdict(sim_.ResultsDir(), 9);
  ASSERT_TRUE(verdict.found);
  EXPECT_FALSE(verdict.good);
  EXPECT_NE(verdict.text.find("\"attempts\": 3"), std::string::npos) << verdict.text;
}

TEST_F(BurnRetries, PulledBoardIsNotRetried) {
  RunTwelve(3, {"COM4:drop=3.2"});
  const auto outcome = view_.OutcomeFor(4);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->failure, FailureClass::Port);
  EXPECT_EQ(outcome->attempt, 1);
  EXPECT_TRUE(outcome->earlierAttempts.empty());
  EXPECT_FALSE(HadText(1, AttemptMessage(2).text));
}

// Without RETRIES the board fails at its first fault, as it always did, though it would have
// burned at a second attempt.
TEST_F(BurnRetries, NoRetriesFailsAtTheFirstFault) {
  RunTwelve(0, {"COM6:can=2.1,attempts=1"});
  const auto outcome = view_.OutcomeFor(6);
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->success);
  EXPECT_EQ(outcome->failure, FailureClass::Transfer);
  EXPECT_EQ(outcome->attempt, 1);
  EXPECT_TRUE(outcome->earlierAttempts.empty());
  EXPECT_EQ(view_.Colour(3), RowColour::Red);
}
