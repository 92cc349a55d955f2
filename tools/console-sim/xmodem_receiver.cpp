/*
 * Implements the byte-driven XMODEM-CRC receiver. Start sends the first "C". Feed builds SOH
 * (128-byte) or STX (1024-byte) frames of header, block number, complement, payload and two CRC
 * bytes. Tick retries start requests and answers stalled frames. CheckPacket checks each complete
 * frame, acknowledges repeats and keeps the latest payload in pending_, so that EOT can strip its
 * 0x1A padding before appending it to data_. Failures the receiver detects go through Fail, which
 * records the reason, leaves Running and sends two CANs; a double CAN from the sender sets Failed
 * directly and sends nothing.
 */
#include "xmodem_receiver.h"

namespace console_sim {
namespace {

constexpr uint8_t SOH = 0x01;
constexpr uint8_t STX = 0x02;
constexpr uint8_t EOT = 0x04;
constexpr uint8_t ACK = 0x06;
constexpr uint8_t NAK = 0x15;
constexpr uint8_t CAN = 0x18;
constexpr uint8_t FILL = 0x1A;
constexpr char kCrcRequest = 'C';

}  // namespace

// Works most significant bit first: each byte is XORed into the top of the register, and each of
// the eight shifts XORs in 0x1021 when a 1 falls out. The standard check string "123456789" yields
// 0x31C3.
uint16_t Crc16Xmodem(const uint8_t* data, size_t length) {
  uint16_t crc = 0;
  for (size_t i = 0; i < length; ++i) {
    crc = static_cast<uint16_t>(crc ^ (data[i] << 8));
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 0x8000) ? static_cast<uint16_t>((crc << 1) ^ 0x1021)
                           : static_cast<uint16_t>(crc << 1);
  }
  return crc;
}

XmodemReceiver::XmodemReceiver(ReceiverOptions options) : options_(options) {}

void XmodemReceiver::Start(Clock::time_point now, std::string& out) {
  out.push_back(kCrcRequest);
  // This first request counts toward startRequests; Tick sends the rest.
  requestsSent_ = 1;
  nextRequest_ = now + options_.startInterval;
}

// At most one deadline is live: the stall time-out of a partial frame, or the next start request
// before any header has arrived. There is none after Done or Failed, or between packets.
std::optional<Clock::time_point> XmodemReceiver::Deadline() const {
  if (state_ != State::Running) return std::nullopt;
  if (frameSize_ != 0) return lastByte_ + options_.packetTimeout;
  if (!started_) return nextRequest_;
  return std::nullopt;
}

XmodemReceiver::State XmodemReceiver::Tick(Clock::time_point now, std::string& out) {
  if (state_ != State::Running) return state_;
  if (frameSize_ != 0) {
    if (now >= lastByte_ + options_.packetTimeout) {
      frame_.clear();
      frameSize_ = 0;
      Nak(out);
    }
  } else if (!started_ && now >= nextRequest_) {
    // With startRequests 20, Start plus 19 retries send 20 "C"s, and the tick one interval after
    // the last of them fails.
    if (requestsSent_ >= options_.startRequests) {
      Fail("no sender answered", out);
    } else {
      out.push_back(kCrcRequest);
      ++requestsSent_;
      nextRequest_ = now + options_.startInterval;
    }
  }
  return state_;
}

XmodemReceiver::State XmodemReceiver::Feed(uint8_t byte, Clock::time_point now,
                                           std::string& out) {
  if (state_ != State::Running) return state_;
  lastByte_ = now;
  if (frameSize_ != 0) {
    frame_.push_back(byte);
    // Inside a frame every byte is data, so payload bytes equal to EOT or CAN are not taken as
    // control bytes.
    if (frame_.size() == frameSize_) CheckPacket(out);
    return state_;
  }
  switch (byte) {
    case SOH:
    case STX:
      started_ = true;
      canSeen_ = false;
      frame_.assign(1, byte);
      // Frame length is header, block number, complement, payload and two CRC bytes: 128 + 5 = 133
      // or 1024 + 5 = 1029.
      frameSize_ = (byte == SOH ? 128 : 1024) + 5;
      break;
    case EOT:
      // The console keeps what the last packet carried up to its fill bytes.
      while (!pending_.empty() && pending_.back() == FILL) pending_.pop_back();
      data_.insert(data_.end(), pending_.begin(), pending_.end());
      pending_.clear();
      out.push_back(static_cast<char>(ACK));
      if (options_.extraAck) out.push_back(static_cast<char>(ACK));
      state_ = State::Done;
      break;
    case CAN:
      // Two in a row cancel; a lone one may be line noise.
      if (canSeen_) {
        error_ = "cancelled by the sender";
        state_ = State::Failed;
      }
      canSeen_ = true;
      break;
    default:
      break;  // noise between packets
  }
  return state_;
}

void XmodemReceiver::CheckPacket(std::string& out) {
  std::vector<uint8_t> frame;
  frame.swap(frame_);
  frameSize_ = 0;
  ++framesSeen_;
  // Flipping a payload bit before the check makes the CRC fail, so the packet gets a NAK.
  if (options_.garbleEvery > 0 && framesSeen_ % options_.garbleEvery == 0) frame[3] ^= 0x01;

  const size_t payload = frame.size() - 5;
  const uint8_t block = frame[1];
  const uint16_t crc = static_cast<uint16_t>((frame[3 + payload] << 8) | frame[4 + payload]);
  // The complement byte must add up with the block number to 0xFF modulo 256, e.g. 3 and 0xFC.
  if (static_cast<uint8_t>(block + frame[2]) != 0xFF || Crc16Xmodem(&frame[3], payload) != crc) {
    Nak(out);
    return;
  }
  errorsInRow_ = 0;
  // expectedBlock_ - 1 wraps in eight bits, so after block 255 a repeat of 255 is still recognised
  // while 0 is expected. packets_ > 0 keeps block 0 from counting as a repeat before any packet
  // has arrived.
  if (block == static_cast<uint8_t>(expectedBlock_ - 1) && packets_ > 0) {
    out.push_back(static_cast<char>(ACK));  // a repeat of the packet we have
    return;
  }
  if (block != expectedBlock_) {
    Fail("packet out of sequence", out);
    return;
  }
  // The previous payload is now known not to be the last, so it moves into data_ before the new
  // one takes its place.
  data_.insert(data_.end(), pending_.begin(), pending_.end());
  pending_.assign(frame.begin() + 3, frame.begin() + 3 + static_cast<long>(payload));
  ++expectedBlock_;
  ++packets_;
  if (options_.cancelAfter > 0 && packets_ >= options_.cancelAfter) {
    Fail("cancelled by the console", out);
    return;
  }
  out.push_back(static_cast<char>(ACK));
}

void XmodemReceiver::Nak(std::string& out) {
  ++naks_;
  // errorsInRow_ is cleared only by a good packet. With maxErrors 10, the tenth bad or stalled
  // packet in a row cancels instead of getting a NAK.
  if (++errorsInRow_ >= options_.maxErrors) {
    Fail("too many errors", out);
    return;
  }
  out.push_back(static_cast<char>(NAK));
}

void XmodemReceiver::Fail(const std::string& why, std::string& out) {
  error_ = why;
  state_ = State::Failed;
  out.append(2, static_cast<char>(CAN));
}

}  // namespace console_sim
