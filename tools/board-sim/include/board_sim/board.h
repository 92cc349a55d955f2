#pragma once
// One simulated board: the chip's boot loader as XMODEM-1K/CRC receiver, then optionally the
// factory test firmware. Bytes and time go in, bytes come out through the writer; the board has no
// thread, clock or descriptor of its own, so a test can drive it directly.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board_sim/board_report.h"
#include "board_sim/burn_header.h"
#include "board_sim/fault_plan.h"
#include "board_sim/identity_check.h"
#include "board_sim/item_check.h"

namespace boardsim {

// What a board does once its burn has ended, while it is still in its socket.
enum class AfterBurn {
  Boot,    // it starts the new firmware, which ignores start requests
  Loader,  // it stays in its boot loader and answers every start request with "C" again
};

struct BoardSettings {
  int com = 3;
  int round = 1;  // which board of its socket this is, from 1
  std::chrono::milliseconds cCadence{20};  // between runs of "C" while asking for an item
  int cRun = 3;                            // "C" bytes in a row per run, at least 1
  // A run of "C" leaves just as an item's first packet arrives, crossing it on the line.
  bool cRunCrossesPacket = false;
  std::chrono::milliseconds packetTimeout{1000};  // silence inside a packet before a NAK
  std::chrono::milliseconds splitGap{20};         // between the parts of a split test answer
  int headerPosition = 2;                         // burn order of head.bin
  LayoutChoice layout = LayoutChoice::Auto;
  bool factory = false;       // expect the factory burn, then answer the factory tests
  std::string referenceDir;   // empty: no content comparison
  FaultPlan faults;
  std::chrono::milliseconds writeTime{0};  // flash write of each packet, before its ACK
  AfterBurn afterBurn = AfterBurn::Boot;
  // After a fault that stops its burn (but a dropped line) the board goes back to its boot loader
  // and answers the next start request as a fresh board, as a real board whose station gave up
  // waits in its boot loader; its verdict is then that of its last attempt.
  bool afterFaultLoader = false;
  // A board whose burn has not moved this long (no answered start request, no item begun, no
  // packet or end of item from the station) gives up, as a receiver's retries run out; in a run
  // with rounds the operator then takes it out. 0: never.
  std::chrono::milliseconds giveUp{60000};
  // The item (by file name) that carries the board's identity, and where in it; empty: none.
  std::string identityItem;
  std::vector<IdentityField> identityFields;
};

class Board {
 public:
  using Clock = std::chrono::steady_clock;
  using Time = Clock::time_point;
  using Writer = std::function<void(std::span<const std::uint8_t>)>;
  // Rate the host has put on the line right now; 0 when unknown.
  using RateProbe = std::function<std::uint32_t()>;

  Board(BoardSettings settings, Writer writer, RateProbe probe, Time now);

  // Bytes that reached the board at `now`; `readAt` is when they were taken from the line (earlier
  // than `now` when the line is paced), used for the host's turnaround.
  void Receive(std::span<const std::uint8_t> bytes, Time now, Time readAt);
  void Receive(std::span<const std::uint8_t> bytes, Time now) { Receive(bytes, now, now); }
  // Runs what is due at `now`: runs of "C", packet time-outs, delayed answers.
  void Tick(Time now);
  std::optional<Time> NextDeadline() const;
  // When the board gives up waiting for the station, if it waits for it now.
  std::optional<Time> GiveUpAt() const;
  // The line has written `totalWritten` bytes of the board's output by `at`.
  void OutputWritten(std::uint64_t totalWritten, Time at);
  // Ends an unfinished board (time limit, interruption) with the reason as its failure.
  void Stop(Time now, const std::string& reason);

  bool Finished() const { return phase_ == Phase::Done; }
  bool HasDelayedOutput() const { return !delayed_.empty(); }
  bool DropLineRequested() const { return dropLine_; }
  // Rate of the board's own UART: the header's rate during the rest of the burn, else 0.
  std::uint32_t OwnRate() const { return ownRate_; }
  const BoardReport& Report() const { return report_; }
  void SetPortName(std::string port) { report_.port = std::move(port); }

 private:
  enum class Phase { WaitStart, Request, Transfer, FactoryFirmware, Done };

  struct Delayed {
    Time due;
    std::vector<std::uint8_t> bytes;
    bool packetAck = false;
  };

  void Emit(std::span<const std::uint8_t> bytes, Time now, bool packetAck = false,
            std::chrono::milliseconds extraDelay = {});
  void Write(const Delayed& chunk, Time now);
  void OnStartByte(std::uint8_t byte, Time now);
  void OnRequestByte(std::uint8_t byte, Time now, Time readAt);
  void OnTransferByte(std::uint8_t byte, Time now, Time readAt);
  void BeginFrame(std::uint8_t header, Time now, Time readAt);
  void CheckFrame(Time now);
  void BeginItem(Time now);
  void EndItem(Time now);
  // The item being received is the burn's last one, as the header says.
  bool LastItem() const;
  void EndBurn(Time now);
  void CheckDigests();
  void OnFactoryByte(std::uint8_t byte, Time now);
  void OnFinishedByte(std::uint8_t byte, Time now);
  bool IsStartRequest(std::uint8_t byte);
  void OnFactoryCommand(const std::string& line, Time now);
  void Answer(FactoryTestId id, Time now);
  void Problem(const std::string& text);
  void Fatal(const std::string& text, Time now, bool cancel);
  // After a fault: the attempt is recorded and the board waits for the next start request.
  void BackToLoader(Time now);
  void Finish(Time now, bool reachedEnd);
  bool CheckRateSwitch(Time now);
  void Nak(Time now);
  std::string Where() const;
  void ProbeRateSwitch(Time now);
  ItemExpectation ExpectationForCurrent() const;

  BoardSettings settings_;
  Writer writer_;
  RateProbe probe_;
  BoardReport report_;
  Phase phase_ = Phase::WaitStart;
  Time created_;
  std::optional<Time> firstRequestAt_;
  Time lastProgress_;  // the burn last moved on; the give-up counts from here

  // start request detection
  std::string startWindow_;

  // current item
  int itemNumber_ = 0;
  bool skipping_ = false;
  // The station's end-of-file bytes as the board follows them: EOTs since the station last
  // started a file, and whether the one more EOT the station sends after a skip that follows an
  // ended file is still to come (it is not an empty item of its own).
  int eotsSinceStart_ = 0;
  bool secondSkipEotDue_ = false;
  Time nextRunAt_{};
  ItemReport item_;
  std::vector<std::uint8_t> itemData_;
  std::size_t lastPacketLength_ = 0;
  std::uint8_t expectedBlock_ = 1;
  int arrivals_ = 0;         // frames for the packet awaited, whatever their state
  int intactArrivals_ = 0;   // of those, frames that were intact
  std::vector<std::uint8_t> frame_;
  std::size_t frameLength_ = 0;  // 0: between packets
  Time frameDeadline_{};
  bool corruptedThis_ = false;

  // header and expectations
  std::optional<BurnHeader> header_;
  std::uint32_t ownRate_ = 0;
  Time headerEndedAt_{};
  bool awaitRateSwitch_ = false;
  std::map<std::uint32_t, DigestBlock> digestMaterial_;  // first 32 bytes of digest items

  // turnaround
  bool awaitingAfterAck_ = false;
  bool ackConfirmed_ = false;
  std::uint64_t emitted_ = 0;
  std::uint64_t ackPosition_ = 0;
  Time ackWrittenAt_{};

  std::deque<Delayed> delayed_;
  bool dropLine_ = false;

  // factory firmware
  std::string line_;
  bool micStarted_ = false;
  bool micStopped_ = false;

  bool burnedAgain_ = false;
  int requestsAtAttempt_ = 0;  // start requests when the board last went back to its loader
  bool identityReceived_ = false;
};

}  // namespace boardsim
