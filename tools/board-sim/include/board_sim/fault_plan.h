#pragma once
// Faults a simulated board shows on purpose, one plan per board, written on the command line as
//   --fault TARGET:FAULT[,FAULT...]      TARGET is COMn or "all"
// with FAULT one of
//   start=never|K    answer only the K-th start request ("2" CR LF), or none
//   nak=P[xN]        NAK packet P N times (default 1) although it arrived intact
//   corrupt=P        packet P arrives once with one payload byte flipped (line noise)
//   can=P            answer packet P with CAN CAN and stop
//   byte=P[/HH]      answer packet P with the byte 0xHH (default 0x55) and stop
//   drop=P           close the line when packet P arrives
//   nnn=I            ask to skip item I ("N" runs instead of "C" runs)
//   erase=I/MS       silent for MS milliseconds before asking for item I, as a board is while
//                    it erases its flash for a large item
//   end=never        take the whole burn but never acknowledge the end of the last item
//   slow=MS          every answer of the board goes out MS milliseconds late
//   late=MS          the answer to the start request (and the first run of "C") goes out MS
//                    milliseconds late, as from a board still starting up
//   attempts=N       with --after-fault loader: the faults show in the board's first N attempts
//                    only (default: in every attempt, a lasting fault); erase, slow and late
//                    stay, as the board's own pace
//   uart|adc|mic|gpio=pass|fail|silent|split|broken   factory test answers (default pass)
// A packet P is K (the K-th packet of the burn, over all items) or I.K (the K-th packet of item
// I); items count from 1 in burn order, the first boot stage being item 1.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board_sim/factory_tests.h"

namespace boardsim {

struct PacketRef {
  int item = 0;  // 0: packet counted over the whole burn
  int packet = 0;

  bool Matches(int itemNumber, int packetInItem, int packetInBurn) const {
    return item == 0 ? packet == packetInBurn : item == itemNumber && packet == packetInItem;
  }
};

enum class TestAnswer { Pass, Fail, Silent, Split, Broken };

const char* TestAnswerName(TestAnswer answer);

struct FaultPlan {
  struct Nak {
    PacketRef at;
    int times = 1;
  };

  int answerStartRequest = 1;  // 0: never
  std::vector<Nak> naks;
  std::vector<PacketRef> corrupt;
  std::optional<PacketRef> cancel;
  std::optional<PacketRef> stray;
  std::uint8_t strayByte = 0x55;
  std::optional<PacketRef> drop;
  std::vector<int> skipItems;
  struct Erase {
    int item = 0;
    int ms = 0;
  };
  std::vector<Erase> erases;
  bool endNeverAcknowledged = false;
  int slowMs = 0;
  int lateMs = 0;
  int faultyAttempts = 0;  // 0: every attempt
  std::array<TestAnswer, std::size(kFactoryTests)> answers{};  // all Pass
  std::vector<std::string> given;                              // faults as written

  TestAnswer AnswerFor(FactoryTestId id) const { return answers[static_cast<std::size_t>(id)]; }
};

// Adds the faults of "FAULT[,FAULT...]" to the plan; on bad syntax says why and returns false.
bool AddFaults(std::string_view faults, FaultPlan& plan, std::string& error);

struct FaultOption {
  bool allBoards = false;
  int com = 0;
  int round = 0;  // 0: every board of the socket
  std::string faults;
};

// Splits "TARGET:FAULTS" of one --fault option; TARGET is COMn or all, either with "@R" for the
// socket's R-th board only.
std::optional<FaultOption> SplitFaultOption(std::string_view option, std::string& error);

}  // namespace boardsim
