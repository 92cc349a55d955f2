/*
 * Drives one boardsim::Board for unit tests: each Send passes bytes to the board at the current
 * simulated time and returns what it wrote back, and Advance moves the clock and lets the board
 * act on elapsed time. The board's output collects in out_ through its write callback.
 */
#pragma once
// Drives one simulated board in-process: bytes in, its answers out, time moved by hand.
#include <chrono>
#include <string_view>

#include "board_sim/board.h"
#include "station_double.h"

namespace boardsim_test {

inline constexpr std::uint8_t kSoh = 0x01, kStx = 0x02, kEot = 0x04, kAck = 0x06, kNak = 0x15,
                              kCan = 0x18;

class BoardHarness {
 public:
  // This needs `now` and out_ to be built before board_, which their order of declaration
  // guarantees. lineRate is read on each call, so a test can change it at any time.
  explicit BoardHarness(boardsim::BoardSettings settings)
      : board_(std::move(settings),
               [this](std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); },
               [this] { return lineRate; }, now) {}

  Bytes Send(std::span<const std::uint8_t> bytes) {
    board_.Receive(bytes, now);
    return Take();
  }
  Bytes Send(std::string_view text) {
    return Send(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  }
  Bytes Send(std::uint8_t byte) { return Send(std::span(&byte, 1)); }
  Bytes Advance(std::chrono::milliseconds by) {
    now += by;
    board_.Tick(now);
    return Take();
  }
  // Leaves out_ empty, so each call returns only the bytes written since the last one.
  Bytes Take() { return std::exchange(out_, {}); }
  boardsim::Board& board() { return board_; }
  const boardsim::BoardReport& report() { return board_.Report(); }

  std::uint32_t lineRate = 115200;
  boardsim::Board::Time now = boardsim::Board::Time{} + std::chrono::hours(1);

 private:
  Bytes out_;
  boardsim::Board board_;
};

}  // namespace boardsim_test
