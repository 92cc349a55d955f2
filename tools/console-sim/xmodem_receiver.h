#pragma once
// The console's own XMODEM-CRC receiver, written apart from the library's engine so that the two
// check each other. Byte-driven and clock-free: the console hands in bytes and the time, and
// collects what the receiver wants sent.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace console_sim {

using Clock = std::chrono::steady_clock;

// CRC-16/XMODEM (polynomial 0x1021, initial 0), bit by bit.
uint16_t Crc16Xmodem(const uint8_t* data, size_t length);

struct ReceiverOptions {
  // A "C" at once, then one per interval until the sender starts; give up after this many.
  std::chrono::milliseconds startInterval{3000};
  int startRequests = 20;
  // A packet that stops arriving for this long is answered with NAK.
  std::chrono::milliseconds packetTimeout{1000};
  // Bad packets in a row before the receiver cancels.
  int maxErrors = 10;
  // Send one more ACK after acknowledging the end of the transfer, as the real console may.
  bool extraAck = true;
  // Test faults: garble every Nth packet received (0: never); cancel after N good packets
  // (0: never).
  int garbleEvery = 0;
  int cancelAfter = 0;
};

class XmodemReceiver {
 public:
  enum class State { Running, Done, Failed };

  explicit XmodemReceiver(ReceiverOptions options);

  // Sends the first start request.
  void Start(Clock::time_point now, std::string& out);
  State Feed(uint8_t byte, Clock::time_point now, std::string& out);
  // Time-outs: start requests, stalled packets.
  State Tick(Clock::time_point now, std::string& out);
  std::optional<Clock::time_point> Deadline() const;

  State state() const { return state_; }
  // The data received; trailing 0x1A bytes of the last packet are not part of it.
  const std::vector<uint8_t>& data() const { return data_; }
  const std::string& error() const { return error_; }
  int packets() const { return packets_; }
  int naks() const { return naks_; }

 private:
  void Fail(const std::string& why, std::string& out);
  void Nak(std::string& out);
  void CheckPacket(std::string& out);

  ReceiverOptions options_;
  State state_ = State::Running;
  bool started_ = false;  // a first packet header has arrived
  int requestsSent_ = 0;
  Clock::time_point nextRequest_{};
  Clock::time_point lastByte_{};
  std::vector<uint8_t> frame_;  // header byte and what followed
  size_t frameSize_ = 0;        // expected frame length, 0 while waiting for a header
  uint8_t expectedBlock_ = 1;
  std::vector<uint8_t> pending_;  // last good payload, kept until we know whether it is the last
  std::vector<uint8_t> data_;
  int packets_ = 0;
  int framesSeen_ = 0;
  int errorsInRow_ = 0;
  int naks_ = 0;
  bool canSeen_ = false;
  std::string error_;
};

}  // namespace console_sim
