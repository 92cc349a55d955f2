#pragma once
// Runs N simulated sockets, each on its own pseudo-terminal, in one poll() loop on the calling
// thread until every board has finished, the time limit passes, or Stop() is called. A socket can
// take several boards in turn, as an operator swaps them: a finished board stays a while, leaves,
// the socket is silent for the swap, the next board arrives. With a link folder the device itself
// comes and goes with the board, as an adapter on the board does: the stable link the station
// opens points at a new pseudo-terminal for every board and is absent in between.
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
  std::map<int, FaultPlan> faults;    // by COM number, for every round
  std::map<std::pair<int, int>, FaultPlan> roundFaults;  // by COM and round: instead of `faults`
  int rounds = 1;                     // boards per socket, one after another
  std::chrono::milliseconds stay{0};  // a finished board stays this long before it leaves
  std::chrono::milliseconds swap{0};  // empty socket between a board leaving and the next
  std::string linkDir;                // not empty: devices come and go by links in this folder
  // Each board's flash write time per packet is drawn from [writeMin, writeMax].
  std::chrono::milliseconds writeMin{0}, writeMax{0};
  double randomFaultShare = 0;        // share of boards given one random fault
  bool recoverableFaultsOnly = false;  // draw only faults a station must recover from
  std::uint32_t seed = 1;             // for the draws above; a board's draw is its own
  std::uint32_t paceBaud = 0;         // 0: no line pacing
  bool neverSleep = false;            // paced: poll the lines without sleeping
  std::chrono::milliseconds timeLimit{std::chrono::minutes(10)};
  std::chrono::milliseconds linger{100};  // lines stay open this long after the last board ends
  std::function<void(const BoardReport&)> onBoardEnd;  // once per board, as it ends
  // Once per board, as it leaves its socket (at the latest when Run ends); its final report.
  std::function<void(const BoardReport&)> onBoardLeft;
};

// How the paced lines went, over every board: what the simulator itself adds to the line time.
struct PacingStats {
  std::uint64_t answers = 0;    // answers to delivered input (the ACKs above all)
  double boardSideUsTotal = 0;  // input's last byte due on the line to the answer written
  double boardSideUsMax = 0;
  std::vector<std::uint32_t> boardSideUs;  // each answer's, for its median and 99th percentile
  std::uint64_t deliveries = 0;  // paced input handed to a board
  double lateUsTotal = 0;        // handed over after its due time by this much
  double lateUsMax = 0;
};

struct SimulatedPort {
  int com = 0;
  std::string path;  // the link, when devices come and go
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
  // Returns true when every board of every round came and its verdict is good.
  bool Run();
  // Ends Run() early; callable from another thread or a signal handler.
  void Stop() const;
  // Descriptor whose write() stops Run(), for signal handlers.
  int StopFd() const { return stopPipe_[1]; }
  // Every board that has left, by round and COM number.
  std::vector<BoardReport> Reports() const;
  // Boards that never came because the run ended first or their socket's line was dropped.
  int MissingBoards() const;
  // What went wrong with a socket during the run (a line that could not be made); empty if nothing.
  const std::string& RunError() const { return runError_; }
  const PacingStats& Pacing() const { return pacing_; }

 private:
  struct Lane;
  using Time = Board::Time;

  bool Arrive(Lane& lane, Time now, std::string& error);
  void Leave(Lane& lane);
  void Cycle(Lane& lane, Time now);
  BoardSettings BoardFor(int com, int round) const;
  void Pump(Lane& lane, Time now);
  void ReportEnds();
  void ReadLane(Lane& lane);
  void FlushOutput(Lane& lane, Time now);
  std::uint32_t PaceRate(const Lane& lane) const;

  SimulatorSettings settings_;
  std::vector<std::unique_ptr<Lane>> lanes_;
  std::vector<BoardReport> left_;
  std::string runError_;
  int stopPipe_[2] = {-1, -1};
  Time now_{};
  PacingStats pacing_;
  const int parent_;  // the program that started this one
};

}  // namespace boardsim
