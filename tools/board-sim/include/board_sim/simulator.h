#pragma once
// Runs N simulated boards, each on its own pseudo-terminal, in one poll() loop on the calling
// thread until every board has finished, the time limit passes, or Stop() is called.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "board_sim/board.h"

namespace boardsim {

struct SimulatorSettings {
  int boards = 1;
  int firstCom = 3;
  BoardSettings board;                // shared by every board; COM number and faults are per board
  std::map<int, FaultPlan> faults;    // by COM number
  std::uint32_t paceBaud = 0;         // 0: no line pacing
  std::chrono::milliseconds timeLimit{std::chrono::minutes(10)};
  std::chrono::milliseconds linger{100};  // lines stay open this long after the last board ends
  std::function<void(const BoardReport&)> onBoardEnd;  // once per board, as it ends
};

// How the paced lines went, over every board: what the simulator itself adds to the line time.
struct PacingStats {
  std::uint64_t answers = 0;    // answers to delivered input (the ACKs above all)
  double boardSideUsTotal = 0;  // input's last byte due on the line to the answer written
  double boardSideUsMax = 0;
  std::uint64_t deliveries = 0;  // paced input handed to a board
  double lateUsTotal = 0;        // handed over after its due time by this much
  double lateUsMax = 0;
};

struct SimulatedPort {
  int com = 0;
  std::string path;
};

class Simulator {
 public:
  explicit Simulator(SimulatorSettings settings);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Creates the lines and boards; on failure says why.
  bool Open(std::string& error);
  std::vector<SimulatedPort> Ports() const;
  // Returns true when every board's verdict is good.
  bool Run();
  // Ends Run() early; callable from another thread or a signal handler.
  void Stop() const;
  // Descriptor whose write() stops Run(), for signal handlers.
  int StopFd() const { return stopPipe_[1]; }
  std::vector<BoardReport> Reports() const;
  const PacingStats& Pacing() const { return pacing_; }

 private:
  struct Lane;
  using Time = Board::Time;

  void Pump(Lane& lane, Time now);
  void ReportEnds();
  void ReadLane(Lane& lane);
  void FlushOutput(Lane& lane, Time now);
  std::uint32_t PaceRate(const Lane& lane) const;

  SimulatorSettings settings_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  int stopPipe_[2] = {-1, -1};
  Time now_{};
  PacingStats pacing_;
};

}  // namespace boardsim
