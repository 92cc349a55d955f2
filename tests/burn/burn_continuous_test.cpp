// The continuous mode against simulated boards: each socket's serial device is a link re-pointed
// to the pseudo-terminal of each board put in, and gone while the socket is empty, as an adapter
// on the board behaves. The test plays the operator: a board in, wait for its record, the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "burn_support.h"
#include "log_capture.h"
#include "pty_device.h"
#include "recording_view.h"
#include "sink_capture.h"
#include "core/BurnController.h"
#include "core/StationTexts.h"
#include "package/ImagePackage.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"
#include "zemora/sinks.h"
#include "test_environment.h"

namespace {

using namespace Corvane;
using burntest::Layout;
using std::chrono::milliseconds;

const milliseconds kLimit(60000);
// The slots' request interval in these tests.
const milliseconds kInterval(40);

// The port table of the burn tests, which also remembers the cycle: phases per slot, records.
class CycleView : public burntest::RecordingView {
 public:
  void OnPortStopped(const PortOutcome& outcome) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_stopped.push_back(outcome);
  }
  void OnSlotCycle(const SlotCycle& cycle) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_cycles[cycle.comNumber].push_back(cycle);
    m_changed.notify_all();
  }
  void OnBoardRecorded(const BoardRecord& record) override {
    std::lock_guard<std::mutex> lock(m_lock);
    m_records.push_back(record);
    m_changed.notify_all();
  }
  void OnRowText(int row, const std::wstring& text) override {
    RecordingView::OnRowText(row, text);
    m_changed.notify_all();
  }

  template <typename Pred>
  bool WaitFor(milliseconds limit, Pred pred) {
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, limit, [&] { return pred(*this); });
  }
  // Under the view's lock (inside WaitFor) or through the copies below.
  size_t RecordsOfLocked(int com) const {
    return static_cast<size_t>(std::count_if(m_records.begin(), m_records.end(),
                                             [com](const BoardRecord& r) {
                                               return r.outcome.comNumber == com;
                                             }));
  }
  bool PhaseSeenLocked(int com, CyclePhase phase, int burned) const {
    auto it = m_cycles.find(com);
    return it != m_cycles.end() &&
           std::any_of(it->second.begin(), it->second.end(), [&](const SlotCycle& c) {
             return c.phase == phase && c.burned + c.failed >= burned;
           });
  }
  bool RunEndedLocked() const { return !m_runEnds.empty(); }
  std::wstring LastTextLocked(int row) const {
    const auto& texts = m_texts.at(static_cast<size_t>(row));
    return texts.empty() ? std::wstring() : texts.back();
  }
  bool PhaseSeen(int com, CyclePhase phase) const {
    std::lock_guard<std::mutex> lock(m_lock);
    return PhaseSeenLocked(com, phase, 0);
  }

  std::vector<BoardRecord> Records() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_records;
  }
  std::vector<PortOutcome> Stopped() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_stopped;
  }
  std::vector<SlotCycle> Cycles(int com) const {
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_cycles.find(com);
    return it == m_cycles.end() ? std::vector<SlotCycle>() : it->second;
  }

 private:
  std::vector<PortOutcome> m_stopped;
  std::map<int, std::vector<SlotCycle>> m_cycles;
  std::vector<BoardRecord> m_records;
};

class ContinuousBurn : public ::testing::Test {
 protected:
  void SetUp() override {
    seed_ = corvane_test::Seed();
    station_ = burntest::MakeStation(dir_.Path(), Layout::Partition, seed_, 16 * 1024);
    SetStationRoot(Zemora::ANSI_to_Unicode(station_.root));
    LoadStationSettings();
    for (auto& [key, on] : ItemEnableMap()) on = true;
  }

  void TearDown() override {
    controller_.reset();
    sockets_.clear();
    SetStationRoot(L"");
  }

  // Sockets COM3, COM4, ... whose devices are links in one folder.
  void MakeSockets(int count) {
    for (int i = 0; i < count; ++i) sockets_.emplace_back(dir_.Path() + "/by-path", 3 + i);
  }

  // The controller on the sockets' links, cycling with the request interval given.
  void StartMode(int boardLimit, milliseconds interval = kInterval) {
    std::map<int, std::string> links;
    for (const auto& socket : sockets_) links[socket.Com()] = socket.Link();
    StartModeOn(links, boardLimit, interval);
    EXPECT_TRUE(controller_->IsContinuousRunning());
  }

  // The controller on the ports given (COM number -> device), cycling with a limit of boards.
  void StartModeOn(const std::map<int, std::string>& ports, int boardLimit,
                   milliseconds interval = kInterval) {
    std::vector<int> coms;
    for (const auto& [com, device] : ports) coms.push_back(com);
    StartModeResolving(
        coms,
        [ports](int com) {
          auto it = ports.find(com);
          return it == ports.end() ? std::string() : it->second;
        },
        boardLimit, interval);
  }

  // The controller on the ports given, whose devices `resolve` names at each open.
  void StartModeResolving(const std::vector<int>& coms,
                          std::function<std::string(int comNumber)> resolve, int boardLimit,
                          milliseconds interval = kInterval) {
    BurnTimings timings;
    timings.handshakeWait = milliseconds(250);
    timings.reopenWait = milliseconds(5);
    timings.openSettle = milliseconds(2);
    timings.rateChangePause = milliseconds(1);
    controller_ = std::make_unique<BurnController>(*view_, timings, std::move(resolve));
    const std::wstring package = Zemora::ANSI_to_Unicode(station_.package);
    controller_->SetPrepare([package](bool factory) {
      return PrepareImages(factory, package, false, false);
    });
    controller_->SetComPorts(coms);
    controller_->SetContinuous(true, ContinuousSettings{interval, boardLimit});
    ASSERT_TRUE(controller_->PressBurn());
  }

  // A run of the mode on a fresh controller and view, over a simulator started in `work` with
  // `sockets` boards and `args`, until its limit of `boards` ends it by itself (not as a stop).
  // The records are in view_; the simulator is left to its caller for its verdicts.
  void RunToBoardLimit(burntest::BoardSim& sim, const std::string& work,
                       const std::vector<std::string>& args, int sockets, int boards,
                       milliseconds interval = kInterval) {
    controller_.reset();
    view_ = std::make_unique<CycleView>();
    std::filesystem::create_directories(work);
    std::string error;
    ASSERT_TRUE(sim.Start(sockets, 3, work, args, &error)) << error;
    StartModeOn(sim.Ports(), boards, interval);
    ASSERT_TRUE(view_->WaitFor(kLimit, [](const CycleView& v) { return v.RunEndedLocked(); }));
    EXPECT_EQ(view_->RunEnds(), std::vector<bool>{false});
  }

  // Simulator arguments of a board: byte-exact against the reference, plus the extra ones.
  std::vector<std::string> BoardArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args = {"--reference", station_.reference, "--timeout", "60",
                                     "--packet-timeout", "2000"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }

  std::string WorkDir(int com, int round) const {
    return dir_.Path() + "/COM" + std::to_string(com) + "-round" + std::to_string(round);
  }

  // The operator at one socket: a board in, out once it ended, in again once the station
  // recorded it; the verdicts of the boards in order.
  std::vector<burntest::BoardVerdict> Play(burntest::Socket& socket, int rounds,
                                           const std::map<int, std::vector<std::string>>& extra) {
    std::vector<burntest::BoardVerdict> verdicts;
    for (int round = 0; round < rounds; ++round) {
      std::string error;
      auto it = extra.find(round);
      if (!socket.Insert(WorkDir(socket.Com(), round),
                         BoardArgs(it == extra.end() ? std::vector<std::string>() : it->second),
                         &error)) {
        ADD_FAILURE() << error;
        break;
      }
      verdicts.push_back(socket.TakeOut(kLimit));
      const size_t expected = static_cast<size_t>(round + 1);
      if (!view_->WaitFor(kLimit, [&](const CycleView& v) {
            return v.RecordsOfLocked(socket.Com()) >= expected;
          })) {
        ADD_FAILURE() << "COM" << socket.Com() << " board " << round + 1 << " not recorded";
        break;
      }
    }
    return verdicts;
  }


  burntest::TempDir dir_;
  uint32_t seed_ = 0;
  burntest::Station station_;
  std::vector<burntest::Socket> sockets_;
  std::unique_ptr<CycleView> view_ = std::make_unique<CycleView>();
  std::unique_ptr<BurnController> controller_;
  corvane_test::SinkCapture sinks_;  // messages that went through the process's message sink
};

TEST_F(ContinuousBurn, FourSocketsThreeRoundsBurnEveryBoardOnceByteExact) {
  constexpr int kSockets = 4;
  constexpr int kRounds = 3;
  MakeSockets(kSockets);
  StartMode(kSockets * kRounds);
  std::vector<std::vector<burntest::BoardVerdict>> verdicts(kSockets);
  std::vector<std::thread> operators;
  for (size_t i = 0; i < kSockets; ++i) {
    operators.emplace_back([&, i] { verdicts[i] = Play(sockets_[i], kRounds, {}); });
  }
  for (auto& thread : operators) thread.join();
  // The twelfth record ends the mode by itself.
  ASSERT_TRUE(view_->WaitFor(kLimit, [](const CycleView& v) { return v.RunEndedLocked(); }));
  EXPECT_EQ(view_->RunEnds(), std::vector<bool>{false});
  EXPECT_FALSE(controller_->IsBurning());
  EXPECT_FALSE(controller_->IsContinuousRunning());

  for (size_t i = 0; i < kSockets; ++i) {
    const int com = sockets_[i].Com();
    ASSERT_EQ(verdicts[i].size(), static_cast<size_t>(kRounds)) << "COM" << com;
    for (const auto& verdict : verdicts[i]) {
      // Each board was burned exactly once, every item byte for byte.
      EXPECT_TRUE(verdict.good) << "COM" << com << ": " << verdict.failure;
      EXPECT_TRUE(verdict.finished) << "COM" << com;
      EXPECT_EQ(verdict.startRequests, 1) << "COM" << com;
    }
    std::vector<int> numbers;
    for (const auto& record : view_->Records()) {
      if (record.outcome.comNumber != com) continue;
      numbers.push_back(record.boardNumber);
      EXPECT_TRUE(record.outcome.success) << "COM" << com;
      // The run ends with the twelfth burn: a last board may still be in its socket then.
      EXPECT_TRUE(record.removed || record.boardNumber == kRounds) << "COM" << com;
      EXPECT_FALSE(record.stopped);
      EXPECT_EQ(record.outcome.slot, static_cast<int>(i));
      EXPECT_EQ(record.outcome.items.size(), GetStationSettings().items.size());
      EXPECT_GT(record.burning.count(), 0);
    }
    EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3})) << "COM" << com;
    // The slot's row went through the cycle, and its counts grew with it.
    const auto cycles = view_->Cycles(com);
    ASSERT_FALSE(cycles.empty());
    EXPECT_EQ(cycles.front().phase, CyclePhase::WaitingForBoard);
    EXPECT_EQ(cycles.back().burned, kRounds);
    EXPECT_EQ(cycles.back().failed, 0);
    for (CyclePhase phase : {CyclePhase::Burning, CyclePhase::Done}) {
      EXPECT_TRUE(std::any_of(cycles.begin(), cycles.end(),
                              [&](const SlotCycle& c) { return c.phase == phase; }))
          << "COM" << com << " " << CyclePhaseName(phase);
    }
    EXPECT_TRUE(std::any_of(cycles.begin(), cycles.end(), [](const SlotCycle& c) {
      return c.phase == CyclePhase::Burning && c.percent > 0;
    }));
  }
  EXPECT_EQ(view_->Outcomes().size(), static_cast<size_t>(kSockets * kRounds));
  EXPECT_TRUE(view_->StationMessages().empty());
  EXPECT_TRUE(sinks_.messages().empty());
  for (size_t slot = 0; slot < kSockets; ++slot) {
    EXPECT_FALSE(controller_->GetSlotComm(static_cast<int>(slot))->IsOpen());
  }
}

// A board that cancels its transfer, and one pulled out during its burn, fail their own cycles:
// the row turns red with the reason, nobody is asked to click, and each socket takes the next
// board as usual.
TEST_F(ContinuousBurn, FailingBoardFailsOnlyItsCycleAndTheSocketTakesTheNext) {
  MakeSockets(2);
  StartMode(0);
  std::vector<burntest::BoardVerdict> failing;
  std::vector<burntest::BoardVerdict> clean;
  // The other socket's first board is pulled out in the middle of its burn.
  std::thread other([&] { clean = Play(sockets_[0], 2, {{0, {"--fault", "COM3:drop=3"}}}); });
  failing = Play(sockets_[1], 2, {{0, {"--fault", "COM4:can=2.1"}}});
  other.join();
  ASSERT_EQ(failing.size(), 2u);
  EXPECT_FALSE(failing[0].good);
  EXPECT_TRUE(failing[1].good) << failing[1].failure;
  ASSERT_EQ(clean.size(), 2u);
  EXPECT_FALSE(clean[0].good);
  EXPECT_TRUE(clean[1].good) << clean[1].failure;

  const std::wstring cancelled = L"发送异常，COM4终止了本次传输活动!";
  std::vector<BoardRecord> com3;
  std::vector<BoardRecord> com4;
  for (const auto& record : view_->Records()) {
    (record.outcome.comNumber == 3 ? com3 : com4).push_back(record);
  }
  ASSERT_EQ(com3.size(), 2u);
  EXPECT_FALSE(com3[0].outcome.success);
  EXPECT_EQ(com3[0].outcome.failure, FailureClass::Port);
  EXPECT_EQ(com3[0].outcome.failureText, kTextLineLost);
  EXPECT_TRUE(com3[0].removed);
  EXPECT_TRUE(com3[1].outcome.success);
  ASSERT_EQ(com4.size(), 2u);
  EXPECT_FALSE(com4[0].outcome.success);
  EXPECT_EQ(com4[0].outcome.failure, FailureClass::Transfer);
  EXPECT_EQ(com4[0].outcome.failureText, cancelled);
  EXPECT_EQ(com4[0].boardNumber, 1);
  EXPECT_TRUE(com4[1].outcome.success);
  EXPECT_EQ(com4[1].boardNumber, 2);
  EXPECT_TRUE(view_->WaitFor(kLimit, [](const CycleView& v) {
    return v.PhaseSeenLocked(4, CyclePhase::Failed, 1);
  }));
  const auto cycles = view_->Cycles(4);
  EXPECT_EQ(cycles.back().burned, 1);
  EXPECT_EQ(cycles.back().failed, 1);
  // Nothing went to a message box or the process's message sink.
  EXPECT_TRUE(view_->StationMessages().empty());
  EXPECT_TRUE(sinks_.messages().empty());

  controller_->PressBurn();
  EXPECT_EQ(view_->RunEnds(), std::vector<bool>{true});
}

// A finished board left in its socket (powered, its device still there, silent) is asked again
// and again but never burned a second time.
TEST_F(ContinuousBurn, BoardLeftInItsSocketIsNotBurnedAgain) {
  MakeSockets(1);
  StartMode(0);
  std::string error;
  ASSERT_TRUE(sockets_[0].Insert(WorkDir(3, 0), BoardArgs({"--linger", "60000"}), &error)) << error;
  ASSERT_TRUE(view_->WaitFor(kLimit, [](const CycleView& v) { return v.RecordsOfLocked(3) >= 1; }));
  // Many request intervals later the slot still waits, with the same board in its socket.
  ASSERT_TRUE(view_->WaitFor(kLimit, [](const CycleView& v) {
    return v.PhaseSeenLocked(3, CyclePhase::WaitingForBoard, 1);
  }));
  std::this_thread::sleep_for(10 * kInterval);
  EXPECT_EQ(view_->Outcomes().size(), 1u);
  EXPECT_EQ(view_->Records().size(), 1u);
  controller_->PressBurn();
  EXPECT_EQ(view_->RunEnds(), std::vector<bool>{true});
  // A new start waits again (told at once, from the start), and the same board is still not
  // taken.
  const size_t told = view_->Cycles(3).size();
  ASSERT_TRUE(controller_->PressBurn());
  const auto cycles = view_->Cycles(3);
  ASSERT_GT(cycles.size(), told);
  EXPECT_EQ(cycles[told].phase, CyclePhase::WaitingForBoard);
  EXPECT_EQ(cycles[told].burned, 0);
  EXPECT_EQ(view_->LastText(0), kTextWaitingForBoard);
  std::this_thread::sleep_for(10 * kInterval);
  controller_->PressBurn();
  const auto verdict = sockets_[0].Pull();
  EXPECT_TRUE(verdict.good) << verdict.failure;
  EXPECT_EQ(verdict.startRequests, 1);
  EXPECT_EQ(view_->Records().size(), 1u);
  EXPECT_EQ(view_->Outcomes().size(), 1u);
}

// Stop in each phase of a slot's cycle: nothing is lost and nothing is recorded twice.
TEST_F(ContinuousBurn, StopInEachPhaseRecordsWhatItCut) {
  struct Case {
    const char* name;
    std::vector<std::string> board;  // simulator arguments; none: the socket stays empty
    CyclePhase stopIn;
    milliseconds interval;
  };
  const Case cases[] = {
      {"waiting", {}, CyclePhase::WaitingForBoard, kInterval},
      // Slow answers keep the board burning for seconds.
      {"burning", {"--fault", "COM3:slow=30"}, CyclePhase::Burning, kInterval},
      // A long interval keeps the finished board in the slot's view until the stop.
      {"done", {"--linger", "60000"}, CyclePhase::Done, milliseconds(30000)},
      // A failed board waiting to be taken out.
      {"failed", {"--fault", "COM3:can=2.1", "--linger", "60000"}, CyclePhase::Failed,
       milliseconds(30000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.reset();
    sockets_.clear();
    view_ = std::make_unique<CycleView>();
    MakeSockets(1);
    // The board is in before the start: the slot finds its device at its first open.
    if (!c.board.empty()) {
      std::string error;
      ASSERT_TRUE(sockets_[0].Insert(WorkDir(3, 0), BoardArgs(c.board), &error)) << error;
    }
    StartMode(0, c.interval);
    ASSERT_TRUE(view_->WaitFor(kLimit, [&](const CycleView& v) {
      const bool ended = c.stopIn == CyclePhase::Done || c.stopIn == CyclePhase::Failed;
      return v.PhaseSeenLocked(3, c.stopIn, ended ? 1 : 0);
    }));
    const SlotCycle before = view_->Cycles(3).back();
    controller_->PressBurn();
    ASSERT_TRUE(view_->WaitFor(kLimit, [](const CycleView& v) { return v.RunEndedLocked(); }));
    // Stop counts no board as burned or failed.
    std::this_thread::sleep_for(3 * kInterval);
    const SlotCycle after = view_->Cycles(3).back();
    EXPECT_EQ(after.burned, before.burned);
    EXPECT_EQ(after.failed, before.failed);
    EXPECT_EQ(view_->RunEnds(), std::vector<bool>{true});
    EXPECT_FALSE(controller_->IsBurning());
    EXPECT_FALSE(controller_->GetSlotComm(0)->IsOpen());
    const auto records = view_->Records();
    if (c.stopIn == CyclePhase::WaitingForBoard) {
      EXPECT_TRUE(records.empty());
      EXPECT_EQ(view_->LastText(0), L"");
      continue;
    }
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].removed);
    EXPECT_EQ(records[0].boardNumber, 1);
    if (c.stopIn == CyclePhase::Burning) {
      EXPECT_TRUE(records[0].stopped);
      EXPECT_FALSE(records[0].outcome.success);
      EXPECT_EQ(view_->Stopped().size(), 1u);
      EXPECT_EQ(view_->LastText(0), kTextStopped);
      EXPECT_FALSE(sockets_[0].Pull().good);
    } else {
      const bool done = c.stopIn == CyclePhase::Done;
      EXPECT_FALSE(records[0].stopped);
      EXPECT_EQ(records[0].outcome.success, done);
      EXPECT_TRUE(view_->Stopped().empty());
      EXPECT_EQ(sockets_[0].Pull().good, done);
    }
    // Nothing of the ended mode comes later.
    std::this_thread::sleep_for(3 * kInterval);
    EXPECT_EQ(view_->Records().size(), 1u);
  }
}

// The simulator plays the operator itself: boards one after another behind adapters that stay,
// boards that stay in and keep answering after their burn until they leave, and devices that
// vanish and return with the boards.
TEST_F(ContinuousBurn, SimulatedOperatorsBoardsAreEachBurnedOnce) {
  struct Case {
    const char* name;
    int sockets;
    int rounds;
    std::vector<std::string> args;
    bool answersAfterBurn;  // the board's loader answers start requests until it leaves
  };
  const std::string links = dir_.Path() + "/sim-links";
  const Case cases[] = {
      // A person swaps a board in 0.3 s at the fastest.
      {"adapters stay", 2, 3, {"--swap-ms", "300"}, false},
      // The socket stays empty a few request intervals between two boards: a board put in at
      // once would answer for the one taken out.
      {"board stays answering", 1, 2,
       {"--after-burn", "loader", "--stay-ms", "600", "--swap-ms", "200"}, true},
      {"devices come and go", 4, 3, {"--links", links, "--swap-ms", "20"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller_.reset();
    view_ = std::make_unique<CycleView>();
    burntest::BoardSim sim;
    std::vector<std::string> args = BoardArgs({"--rounds", std::to_string(c.rounds)});
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string error;
    const std::string work = dir_.Path() + "/" + std::to_string(c.sockets) + "x" +
                             std::to_string(c.rounds) + (c.answersAfterBurn ? "-stay" : "");
    std::filesystem::create_directories(work);
    ASSERT_TRUE(sim.Start(c.sockets, 3, work, args, &error)) << error;

    const auto ports = sim.Ports();
    StartModeOn(ports, c.sockets * c.rounds);
    ASSERT_TRUE(view_->WaitFor(kLimit, [](const CycleView& v) { return v.RunEndedLocked(); }));
    EXPECT_EQ(view_->RunEnds(), std::vector<bool>{false});
    EXPECT_EQ(sim.Finish(kLimit), 0) << sim.Output();

    const auto records = view_->Records();
    EXPECT_EQ(records.size(), static_cast<size_t>(c.sockets * c.rounds));
    for (int com = 3; com < 3 + c.sockets; ++com) {
      std::vector<int> numbers;
      for (const auto& record : records) {
        if (record.outcome.comNumber != com) continue;
        numbers.push_back(record.boardNumber);
        EXPECT_TRUE(record.outcome.success) << "COM" << com;
        // The run ends with the last burn: a last board may still be in its socket then.
        EXPECT_TRUE(record.removed || record.boardNumber == c.rounds) << "COM" << com;
        if (c.answersAfterBurn && record.removed) {
          // Gone only once it stopped answering: it stayed its time in the socket.
          EXPECT_GE(record.waitedForRemoval.count(), 300) << "COM" << com;
        }
      }
      EXPECT_EQ(static_cast<int>(numbers.size()), c.rounds) << "COM" << com;
      for (int round = 1; round <= c.rounds; ++round) {
        const auto verdict = burntest::ReadVerdict(sim.ResultsDir(), com, round);
        EXPECT_TRUE(verdict.found) << "COM" << com << " round " << round;
        EXPECT_TRUE(verdict.good) << "COM" << com << " round " << round << ": " << verdict.failure;
      }
      // A board heard after its burn is asked to be taken out.
      if (c.answersAfterBurn) {
        EXPECT_TRUE(view_->PhaseSeen(com, CyclePhase::RemoveBoard)) << "COM" << com;
      }
    }
    EXPECT_EQ(view_->Outcomes().size(), static_cast<size_t>(c.sockets * c.rounds));
  }
}

// The name a socket's device is opened by, changed by the test as another device takes it.
class SocketName {
 public:
  explicit SocketName(std::string device) : m_device(std::move(device)) {}
  void Set(std::string device) {
    std::lock_guard<std::mutex> lock(m_lock);
    m_device = std::move(device);
  }
  // The name now; counts the opens of `counted`.
  std::string Open(const std::string& counted) {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_device == counted) ++m_counted;
    return m_device;
  }
  int Counted() const {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_counted;
  }

 private:
  mutable std::mutex m_lock;
  std::string m_device;
  int m_counted = 0;
};

// After its first board, a socket's name leads to another program's terminal (the simulator had
// ended and the number went to someone else): the slot refuses it at every open, says so once on
// its row and in the log, and not a byte reaches it. Once the socket's own link is back with the
// next board, handed over on a link made anew, that board is burned as usual.
TEST_F(ContinuousBurn, ForeignDeviceUnderTheSocketsNameGetsNoByte) {
  MakeSockets(1);
  corvane_test::PtyDevice foreign;
  const std::string other = foreign.Device();
  auto name = std::make_shared<SocketName>(sockets_[0].Link());
  corvane_test::LogCapture log;
  StartModeResolving({3}, [name, other](int) { return name->Open(other); }, 0);

  std::string error;
  ASSERT_TRUE(sockets_[0].Insert(WorkDir(3, 0), BoardArgs(), &error)) << error;
  EXPECT_TRUE(sockets_[0].TakeOut(kLimit).good);
  ASSERT_TRUE(view_->WaitFor(kLimit, [](const CycleView& v) { return v.RecordsOfLocked(3) >= 1; }));

  name->Set(other);
  ASSERT_TRUE(view_->WaitFor(kLimit, [](const CycleView& v) {
    return v.LastTextLocked(0) == kTextForeignDevice;
  }));
  EXPECT_EQ(view_->Colour(0), RowColour::Red);
  // The slot keeps looking, at every request interval, and keeps refusing.
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (name->Counted() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kInterval);
  }
  ASSERT_GE(name->Counted(), 4);
  EXPECT_TRUE(foreign.Read(1, 200).empty());
  EXPECT_EQ(log.Count("not the socket's device", google::GLOG_WARNING), 1)
      << testing::PrintToString(log.Records());
  EXPECT_EQ(view_->Outcomes().size(), 1u);

  name->Set(sockets_[0].Link());
  ASSERT_TRUE(sockets_[0].Insert(WorkDir(3, 1), BoardArgs(), &error)) << error;
  const auto second = sockets_[0].TakeOut(kLimit);
  EXPECT_TRUE(second.good) << second.failure;
  EXPECT_EQ(second.startRequests, 1);
  ASSERT_TRUE(view_->WaitFor(kLimit, [](const CycleView& v) { return v.RecordsOfLocked(3) >= 2; }));
  const auto records = view_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_TRUE(records[1].outcome.success);
  EXPECT_EQ(records[1].boardNumber, 2);
  EXPECT_TRUE(foreign.Read(1, 0).empty());
  EXPECT_TRUE(view_->StationMessages().empty());
  controller_->PressBurn();
  EXPECT_EQ(view_->RunEnds(), std::vector<bool>{true});
}

// A socket named by the kernel's name of its adapter (ttyUSBn, ttyACMn) may lead to another
// device after a re-plug: the operator is told so when the mode starts, and the mode runs. A
// socket named by a stable link is not mentioned.
TEST_F(ContinuousBurn, SocketNamedByTheKernelsNameWarnsWhenTheModeStarts) {
  corvane_test::PtyDevice adapter;
  const std::string kernelName = dir_.Path() + "/ttyUSB7";
  std::filesystem::create_symlink(adapter.Device(), kernelName);
  MakeSockets(1);
  StartModeOn({{3, sockets_[0].Link()}, {4, kernelName}}, 0);
  const auto messages = view_->StationMessages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind(kTextKernelNames, 0), 0u);
  EXPECT_NE(messages[0].find(L"COM4 (" + Zemora::ANSI_to_Unicode(kernelName) + L")"),
            std::wstring::npos);
  EXPECT_EQ(messages[0].find(L"COM3"), std::wstring::npos);
  EXPECT_TRUE(controller_->IsContinuousRunning());
  controller_->PressBurn();
  EXPECT_EQ(view_->RunEnds(), std::vector<bool>{true});
}

// A board that falls silent past the limit during a long erase is failed; when it wakes and
// asks for its next item, it is still the failed board: not one byte of the first item reaches
// it, its row says to take it out, and the next board in the socket is burned.
TEST_F(ContinuousBurn, BoardThatWakesAfterItsTimeoutIsNeverBurnedFromTheStart) {
  GetStationSettings().m_iSilenceLimitMs = 300;
  const std::string work = dir_.Path() + "/wake";
  std::filesystem::create_directories(work);
  burntest::BoardSim sim;
  std::vector<std::string> args = BoardArgs({"--rounds", "2", "--swap-ms", "300", "--give-up-ms",
                                             "1000", "--fault", "COM3@1:erase=4/1500"});
  std::string error;
  ASSERT_TRUE(sim.Start(1, 3, work, args, &error)) << error;
  StartModeOn(sim.Ports(), 2);
  ASSERT_TRUE(view_->WaitFor(kLimit, [](const CycleView& v) { return v.RunEndedLocked(); }));
  EXPECT_EQ(view_->RunEnds(), std::vector<bool>{false});
  sim.Finish(kLimit);

  const auto records = view_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_FALSE(records[0].outcome.success);
  EXPECT_EQ(records[0].outcome.failure, FailureClass::Timeout);
  EXPECT_TRUE(records[0].removed);
  EXPECT_TRUE(records[1].outcome.success)
      << Zemora::Unicode_to_UTF8(records[1].outcome.failureText);
  EXPECT_EQ(records[1].boardNumber, 2);

  const auto woken = burntest::ReadVerdict(sim.ResultsDir(), 3, 1);
  ASSERT_TRUE(woken.found);
  // It ends by giving up asking for item 4; none of item 1 was written where item 4 belongs.
  EXPECT_EQ(woken.items, 3) << woken.text;
  EXPECT_EQ(woken.text.find("long item"), std::string::npos) << woken.text;
  EXPECT_NE(woken.failure.find("gave up"), std::string::npos) << woken.failure;
  const auto next = burntest::ReadVerdict(sim.ResultsDir(), 3, 2);
  EXPECT_TRUE(next.good) << next.failure;
  // The failed board's row asked for it to be taken out.
  const auto texts = view_->Texts(0);
  EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::wstring& text) {
    return text == std::wstring(kTextSilence) + L"，" + kTextRemoveBoard;
  }));
}

// Runs that used to wait for ever: each ends by itself once every board of the limit has ended,
// whatever happened to it, and records every board once.
TEST_F(ContinuousBurn, EveryBoardEndsTheRunWhateverHappenedToIt) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int failedCom;
    FailureClass failure;
  };
  const std::string links = dir_.Path() + "/hang-links";
  const Case cases[] = {
      // The station gives up after thirty repeats; the board waits for packets that never come.
      {"naks past the retries", {"--fault", "COM3@2:nak=3x31", "--swap-ms", "300"}, 3,
       FailureClass::Transfer},
      {"pulled out mid-burn, devices come and go",
       {"--links", links, "--fault", "COM4@2:drop=3", "--swap-ms", "300"}, 4, FailureClass::Port},
      {"never answers, devices come and go",
       {"--links", links, "--fault", "COM3@2:start=never", "--swap-ms", "300"}, 3,
       FailureClass::Handshake},
  };
  constexpr int kSockets = 2;
  constexpr int kRounds = 3;
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    burntest::BoardSim sim;
    std::vector<std::string> args =
        BoardArgs({"--rounds", std::to_string(kRounds), "--give-up-ms", "1000"});
    args.insert(args.end(), c.args.begin(), c.args.end());
    const std::string work = dir_.Path() + "/hang" + std::to_string(run++);
    ASSERT_NO_FATAL_FAILURE(RunToBoardLimit(sim, work, args, kSockets, kSockets * kRounds));
    sim.Finish(kLimit);

    const auto records = view_->Records();
    EXPECT_EQ(records.size(), static_cast<size_t>(kSockets * kRounds));
    std::map<std::pair<int, int>, int> seen;
    for (const auto& record : records) {
      ++seen[{record.outcome.comNumber, record.boardNumber}];
      const bool faulty = record.outcome.comNumber == c.failedCom && record.boardNumber == 2;
      EXPECT_EQ(record.outcome.success, !faulty)
          << "COM" << record.outcome.comNumber << " board " << record.boardNumber;
      if (faulty) {
        EXPECT_EQ(record.outcome.failure, c.failure);
      }
      // Only the board that never answered has no end of its own for the views to count.
      EXPECT_EQ(record.unanswered, faulty && c.failure == FailureClass::Handshake)
          << "COM" << record.outcome.comNumber << " board " << record.boardNumber;
    }
    for (int com = 3; com < 3 + kSockets; ++com) {
      for (int board = 1; board <= kRounds; ++board) {
        EXPECT_EQ((seen[{com, board}]), 1) << "COM" << com << " board " << board;
        const auto verdict = burntest::ReadVerdict(sim.ResultsDir(), com, board);
        EXPECT_EQ(verdict.good, !(com == c.failedCom && board == 2))
            << "COM" << com << " board " << board << ": " << verdict.failure;
      }
    }
  }
}

// Boards swapped at a person's pace, on paced lines: burned boards that stay in their loader
// (answering every start request) or boot, adapters that stay or devices that come and go. Every
// board is burned exactly once, and the run ends by itself after the last.
TEST_F(ContinuousBurn, BoardsSwappedAtAPersonsPaceAreEachBurnedOnce) {
  struct Case {
    const char* name;
    const char* swapMs;
    const char* afterBurn;
    bool links;
  };
  const Case cases[] = {
      {"0.3 s, loader, adapters stay", "300", "loader", false},
      {"0.5 s, loader, devices come and go", "500", "loader", true},
      {"1 s, boot, adapters stay", "1000", "boot", false},
      {"2 s, loader, adapters stay", "2000", "loader", false},
      {"0.3 s, boot, devices come and go", "300", "boot", true},
  };
  constexpr int kSockets = 4;
  constexpr int kRounds = 3;
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    burntest::BoardSim sim;
    const std::string work = dir_.Path() + "/pace" + std::to_string(run++);
    std::vector<std::string> args =
        BoardArgs({"--rounds", std::to_string(kRounds), "--pace", "115200", "--swap-ms",
                   c.swapMs, "--stay-ms", "400", "--after-burn", c.afterBurn});
    if (c.links) {
      args.push_back("--links");
      args.push_back(work + "/links");
    }
    // The station's own request interval: the board limit alone ends the run.
    ASSERT_NO_FATAL_FAILURE(
        RunToBoardLimit(sim, work, args, kSockets, kSockets * kRounds, milliseconds(1000)));
    EXPECT_EQ(sim.Finish(kLimit), 0) << sim.Output();

    const auto records = view_->Records();
    EXPECT_EQ(records.size(), static_cast<size_t>(kSockets * kRounds));
    long long fastest = -1;
    long long slowest = -1;
    for (const auto& record : records) {
      EXPECT_TRUE(record.outcome.success) << "COM" << record.outcome.comNumber;
      if (!record.removed) continue;
      const long long ms = record.waitedForRemoval.count();
      fastest = fastest < 0 ? ms : std::min(fastest, ms);
      slowest = std::max(slowest, ms);
    }
    // How long a board that stays 400 ms after its burn took to be seen gone.
    std::printf("%s: burn end to gone %lld..%lld ms\n", c.name, fastest, slowest);
    for (int com = 3; com < 3 + kSockets; ++com) {
      for (int round = 1; round <= kRounds; ++round) {
        const auto verdict = burntest::ReadVerdict(sim.ResultsDir(), com, round);
        EXPECT_TRUE(verdict.good) << "COM" << com << " board " << round << ": " << verdict.failure;
        EXPECT_EQ(verdict.startRequests, 1) << "COM" << com << " board " << round;
      }
    }
  }
}

}  // namespace

// RETRIES holds in the continuous mode for a board still in its socket: a board stopped once by a
// fault is burned again at once, counted once, and its record keeps the earlier failure.
TEST_F(ContinuousBurn, BoardStillInItsSocketIsRetriedAndCountedOnce) {
  GetStationSettings().m_iRetries = 1;
  burntest::BoardSim sim;
  RunToBoardLimit(sim, dir_.Path() + "/retry",
                  BoardArgs({"--pace", "921600", "--after-fault", "loader", "--fault",
                             "COM4:can=2.1,attempts=1"}),
                  2, 2);
  GetStationSettings().m_iRetries = 0;
  std::map<int, BoardRecord> byCom;
  for (const auto& record : view_->Records()) byCom[record.outcome.comNumber] = record;
  ASSERT_EQ(byCom.size(), 2u);
  const PortOutcome& retried = byCom[4].outcome;
  EXPECT_TRUE(retried.success) << Zemora::Unicode_to_UTF8(retried.failureText);
  EXPECT_EQ(retried.attempt, 2);
  ASSERT_EQ(retried.earlierAttempts.size(), 1u);
  EXPECT_EQ(retried.earlierAttempts[0].failure, FailureClass::Transfer);
  EXPECT_EQ(byCom[4].boardNumber, 1);
  EXPECT_TRUE(byCom[3].outcome.success);
  EXPECT_EQ(byCom[3].outcome.attempt, 1);
  const auto cycles = view_->Cycles(4);
  ASSERT_FALSE(cycles.empty());
  EXPECT_EQ(cycles.back().burned, 1);
  EXPECT_EQ(cycles.back().failed, 0);

  sim.Finish(milliseconds(2000));
  const auto verdict = burntest::ReadVerdict(sim.ResultsDir(), 4);
  EXPECT_TRUE(verdict.good) << verdict.failure;
  EXPECT_NE(verdict.text.find("\"attempts\": 2"), std::string::npos) << verdict.text;
}
