#include "board_sim/board.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "board_sim/crc16.h"

namespace boardsim {
namespace {

// Control bytes: SOH and STX begin a packet, EOT ends an item, ACK and NAK answer a packet, CAN
// (sent twice by Fatal) cancels the transfer.
constexpr std::uint8_t kSoh = 0x01;
constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEot = 0x04;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::uint8_t kCan = 0x18;
constexpr std::size_t kFrameOverhead = 5;  // header, block, complement, two CRC bytes
// The station's start request; IsStartRequest matches it on a sliding window, so it may arrive
// split over several reads.
constexpr std::string_view kStartRequest = "2\r\n";
// Factory command lines longer than this keep only their first bytes; the rest is dropped until
// the line ends.
constexpr std::size_t kMaxCommandLine = 256;
// Unknown factory commands past this many are no longer recorded in the report.
constexpr std::size_t kMaxUnknownCommands = 50;

// Fractional milliseconds, for the report's timings.
double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Formats a byte for messages, e.g. 0x1a.
std::string Hex(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", b);
  return buf;
}

// True when any of the references matches this packet, given as item number, packet number in the
// item and packet number in the whole burn.
bool AnyMatches(const std::vector<PacketRef>& refs, int item, int inItem, int inBurn) {
  return std::any_of(refs.begin(), refs.end(),
                     [&](const PacketRef& r) { return r.Matches(item, inItem, inBurn); });
}

// Cuts spaces and tabs from both ends, e.g. "  mic \t" gives "mic"; a blank line gives an empty
// string.
std::string Trim(const std::string& text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

}  // namespace

// Clamps cRun and headerPosition to at least 1, so every run carries at least one 'C' and the
// header has a real item position. A factory board gets one test report per kFactoryTests entry,
// in table order, which OnFactoryCommand relies on when it indexes both by the same i.
Board::Board(BoardSettings settings, Writer writer, RateProbe probe, Time now)
    : settings_(std::move(settings)), writer_(std::move(writer)), probe_(std::move(probe)),
      created_(now), lastProgress_(now) {
  settings_.cRun = std::max(settings_.cRun, 1);
  settings_.headerPosition = std::max(settings_.headerPosition, 1);
  report_.com = settings_.com;
  report_.round = settings_.round;
  report_.writeMs = static_cast<int>(settings_.writeTime.count());
  report_.faults = settings_.faults.given;
  if (settings_.factory) {
    for (const auto& test : kFactoryTests) {
      report_.factoryTests.push_back(
          {std::string(test.name), TestAnswerName(settings_.faults.AnswerFor(test.id)), false, 0});
    }
  }
}

// The delay is the board's slow-answer fault plus any extra (the flash write time after a packet,
// a late start answer, a split answer's gap). Bytes go out at once only when there is no delay and
// nothing is queued; otherwise the chunk is queued and written by Tick.
void Board::Emit(std::span<const std::uint8_t> bytes, Time now, bool packetAck,
                 std::chrono::milliseconds extraDelay) {
  const auto delay = std::chrono::milliseconds(settings_.faults.slowMs) + extraDelay;
  Delayed chunk{now + delay, {bytes.begin(), bytes.end()}, packetAck};
  if (delay.count() == 0 && delayed_.empty()) {
    Write(chunk, now);
    return;
  }
  // A chunk is never due before the one queued ahead of it, so output keeps its order: a chunk due
  // in 10 ms behind one due in 50 ms also goes out at 50 ms.
  if (!delayed_.empty()) chunk.due = std::max(chunk.due, delayed_.back().due);
  delayed_.push_back(std::move(chunk));
}

// emitted_ counts every byte handed to the writer. A packet ACK records where it ends in that
// count and when it was written, so OutputWritten can confirm it later and BeginFrame can measure
// the station's turnaround from it.
void Board::Write(const Delayed& chunk, Time now) {
  writer_(chunk.bytes);
  emitted_ += chunk.bytes.size();
  if (chunk.packetAck) {
    ackPosition_ = emitted_;
    ackWrittenAt_ = now;
    ackConfirmed_ = false;
    awaitingAfterAck_ = true;
  }
}

// Called with the line's total of written bytes. Once that total covers the ACK, the ACK's time
// moves to when it reached the line, never earlier; only the first confirmation after each ACK
// counts.
void Board::OutputWritten(std::uint64_t totalWritten, Time at) {
  if (awaitingAfterAck_ && !ackConfirmed_ && totalWritten >= ackPosition_) {
    ackConfirmed_ = true;
    ackWrittenAt_ = std::max(ackWrittenAt_, at);
  }
}

void Board::Nak(Time now) {
  static constexpr std::uint8_t kNakByte[] = {kNak};
  ++report_.naksSent;
  Emit(kNakByte, now);
}

// Bytes are handled one at a time because a byte can change the phase, and the rest of the buffer
// then goes to the new phase's handler. Inside an open frame as many bytes as the frame still
// needs are copied at once; take is at least 1, because an open frame holds its header byte and is
// shorter than frameLength_, and i advances by take - 1 since the loop adds the last one. now is
// when the bytes are handled, readAt when they were read off the line.
void Board::Receive(std::span<const std::uint8_t> bytes, Time now, Time readAt) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    switch (phase_) {
      case Phase::WaitStart: OnStartByte(bytes[i], now); break;
      case Phase::Request: OnRequestByte(bytes[i], now, readAt); break;
      case Phase::Transfer:
        if (frameLength_ > 0) {
          const std::size_t take = std::min(frameLength_ - frame_.size(), bytes.size() - i);
          frame_.insert(frame_.end(), bytes.begin() + static_cast<std::ptrdiff_t>(i),
                        bytes.begin() + static_cast<std::ptrdiff_t>(i + take));
          i += take - 1;
          frameDeadline_ = now + settings_.packetTimeout;
          if (frame_.size() == frameLength_) CheckFrame(now);
        } else {
          OnTransferByte(bytes[i], now, readAt);
        }
        break;
      case Phase::FactoryFirmware: OnFactoryByte(bytes[i], now); break;
      case Phase::Done:
        // A board that boots after its burn ignores whatever else the line brings.
        if (settings_.afterBurn == AfterBurn::Boot) return;
        OnFinishedByte(bytes[i], now);
        break;
    }
  }
  // The rate the station has set is checked after each batch of input, so the earliest moment it
  // matches the header's rate gets recorded.
  ProbeRateSwitch(now);
}

// Keeps the last three bytes received. With "x2\r\n" the window ends as "2\r\n" and matches; it is
// then emptied, so each request counts once. The window is the same one in WaitStart and in Done.
bool Board::IsStartRequest(std::uint8_t byte) {
  startWindow_.push_back(static_cast<char>(byte));
  if (startWindow_.size() > kStartRequest.size()) startWindow_.erase(0, 1);
  if (startWindow_ != kStartRequest) return false;
  startWindow_.clear();
  return true;
}

// The first request starts the board's elapsed time and records the line rate. answerStartRequest
// 0 means the board never answers; a value N answers from the Nth request on. The 'C' answer is
// delayed by the lateMs fault.
void Board::OnStartByte(std::uint8_t byte, Time now) {
  if (!IsStartRequest(byte)) return;
  if (++report_.startRequests == 1) {
    firstRequestAt_ = now;
    report_.startLineRate = probe_();
  }
  const int answerAt = settings_.faults.answerStartRequest;
  if (answerAt == 0 || report_.startRequests < answerAt) return;
  static constexpr std::uint8_t kAnswer[] = {'C'};
  Emit(kAnswer, now, false, std::chrono::milliseconds(settings_.faults.lateMs));
  lastProgress_ = now;
  BeginItem(now);
}

// Names the item: item 1 and the header position get the leading names (2 for the header, 1
// otherwise), items before the header "itemN", and items after it the header's entries. Entry
// index is itemNumber_ - headerPos - 1, e.g. header at 2 makes item 3 entries[0]; LastItem ends
// the burn before the index passes the last entry. A factory header has one application item.
void Board::BeginItem(Time now) {
  ++itemNumber_;
  item_ = ItemReport{};
  item_.position = itemNumber_;
  const int headerPos = settings_.headerPosition;
  const bool factoryNames = settings_.factory || settings_.layout == LayoutChoice::Factory;
  if (itemNumber_ == 1 || itemNumber_ == headerPos) {
    const ItemName name = LeadingItemName(itemNumber_ == headerPos ? 2 : 1, factoryNames);
    item_.file = name.file;
    item_.key = name.key;
  } else if (itemNumber_ < headerPos || !header_) {
    item_.file = "item" + std::to_string(itemNumber_);
  } else if (header_->layout == HeadLayout::Factory) {
    const ItemName name = FactoryAppItemName();
    item_.file = name.file;
    item_.key = name.key;
  } else {
    const HeadEntry& entry = header_->entries[static_cast<std::size_t>(itemNumber_ - headerPos - 1)];
    item_.index = static_cast<int>(entry.index);
    if (auto name = EntryItemName(header_->layout, entry.index)) {
      item_.file = name->file;
      item_.key = name->key;
    }
  }
  itemData_.clear();
  lastPacketLength_ = 0;
  expectedBlock_ = 1;
  arrivals_ = intactArrivals_ = 0;
  frame_.clear();
  frameLength_ = 0;
  // A skipped item is asked for with runs of 'N' instead of 'C'.
  const auto& skips = settings_.faults.skipItems;
  skipping_ = std::find(skips.begin(), skips.end(), itemNumber_) != skips.end();
  phase_ = Phase::Request;
  // The first run is due at once, for item 1 after the lateMs fault, and for an item with an erase
  // fault after that erase's time (the last matching erase counts).
  nextRunAt_ = now;
  if (itemNumber_ == 1) nextRunAt_ += std::chrono::milliseconds(settings_.faults.lateMs);
  for (const auto& erase : settings_.faults.erases) {
    if (erase.item == itemNumber_) nextRunAt_ = now + std::chrono::milliseconds(erase.ms);
  }
  lastProgress_ = nextRunAt_;  // the board's own erase is not the station's silence
  // Sends the first run at once when it is already due.
  Tick(now);
}

void Board::OnRequestByte(std::uint8_t byte, Time now, Time readAt) {
  if (byte == kSoh || byte == kStx) {
    // A packet arriving where a skip's second EOT was expected is recorded as a problem, and the
    // item proceeds.
    if (secondSkipEotDue_) {
      secondSkipEotDue_ = false;
      Problem("the station did not end the skipped item " + std::to_string(itemNumber_ - 1) +
              " with its second EOT");
    }
    eotsSinceStart_ = 0;
    phase_ = Phase::Transfer;
    // The run goes out before the frame is begun, so on the line it precedes the packet's ACK.
    if (settings_.cRunCrossesPacket) {
      // The run the loader had begun before the packet's first byte came in still goes out.
      const std::vector<std::uint8_t> run(static_cast<std::size_t>(settings_.cRun), 'C');
      Emit(run, now);
    }
    BeginFrame(byte, now, readAt);
  } else if (byte == kEot && secondSkipEotDue_) {
    // The station's second end of the skipped item: neither answered nor an item of its own.
    secondSkipEotDue_ = false;
  } else if (byte == kEot) {
    // No packet before the end: the item was skipped on request, or it is empty.
    item_.skipped = skipping_;
    // The station counts the EOTs of a skip on from the end of the file before; after a skip
    // that makes two, it sends one more EOT when the skip is answered. An empty file starts
    // the count afresh with its single EOT.
    eotsSinceStart_ = skipping_ ? eotsSinceStart_ + 1 : 1;
    // E.g. item 3 ended with its EOT (count 1) and item 4 is skipped: the skip's EOT makes 2, so
    // one further EOT is expected and swallowed. Setting 3 keeps a later skip from hitting 2
    // again.
    if (skipping_ && eotsSinceStart_ == 2) {
      secondSkipEotDue_ = true;
      eotsSinceStart_ = 3;
    }
    // When the rate is wrong, CheckRateSwitch has already ended the board with CAN, so no ACK
    // follows.
    if (awaitRateSwitch_ && !CheckRateSwitch(now)) return;
    static constexpr std::uint8_t kAckByte[] = {kAck};
    Emit(kAckByte, now);
    EndItem(now);
  } else if (!(itemNumber_ == 1 && kStartRequest.find(static_cast<char>(byte)) != std::string::npos)) {
    ++report_.strayBytes;  // repeated start requests are expected, anything else is not
  }
}

// Handles bytes between frames. The EOT that ends an item is not a packet, so no turnaround is
// measured for it.
void Board::OnTransferByte(std::uint8_t byte, Time now, Time readAt) {
  if (byte == kSoh || byte == kStx) {
    BeginFrame(byte, now, readAt);
  } else if (byte == kEot) {
    awaitingAfterAck_ = false;
    eotsSinceStart_ = 1;
    // With the endNeverAcknowledged fault the last EOT gets no ACK and the board ends without CAN.
    if (LastItem() && settings_.faults.endNeverAcknowledged) {
      Fatal("fault: the end of the burn was never acknowledged", now, false);
      return;
    }
    static constexpr std::uint8_t kAckByte[] = {kAck};
    Emit(kAckByte, now);
    EndItem(now);
  } else {
    ++report_.strayBytes;
  }
}

// False until the header is decoded; expectedItems comes from it.
bool Board::LastItem() const { return header_ && itemNumber_ >= report_.expectedItems; }

// The turnaround runs from the ACK on the line to the read of the next packet's first byte; when
// that byte was read before the ACK was written, nothing is recorded. Payload is 128 bytes after
// SOH and 1024 after STX, so a frame is 133 or 1029 bytes. arrivals_ counts copies of the same
// packet, so first-arrival faults fire only once.
void Board::BeginFrame(std::uint8_t header, Time now, Time readAt) {
  if (awaitingAfterAck_) {
    awaitingAfterAck_ = false;
    if (readAt >= ackWrittenAt_) {
      report_.turnaroundUs.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(readAt - ackWrittenAt_).count()));
    }
  }
  if (awaitRateSwitch_ && !CheckRateSwitch(now)) return;
  lastProgress_ = now;
  frame_.assign(1, header);
  frameLength_ = (header == kStx ? 1024 : 128) + kFrameOverhead;
  frameDeadline_ = now + settings_.packetTimeout;
  ++arrivals_;
}

// Runs once, at the first packet or EOT after the header. The line must then be at the header's
// rate; otherwise the board ends with CAN and the caller must not go on with the byte.
bool Board::CheckRateSwitch(Time now) {
  awaitRateSwitch_ = false;
  const std::uint32_t line = probe_();
  report_.rateSwitch.lineRateAtNextItem = line;
  if (line == ownRate_) {
    report_.rateSwitch.seen = true;
    if (report_.rateSwitch.afterHeaderMs < 0) report_.rateSwitch.afterHeaderMs = Ms(now - headerEndedAt_);
    return true;
  }
  Fatal("rate switch missing: the header asks for " + std::to_string(ownRate_) +
            " baud but the line is at " + (line ? std::to_string(line) : std::string("an unknown rate")) +
            " when item " + std::to_string(itemNumber_) + " (" + item_.file + ") begins",
        now, true);
  return false;
}

// Records the earliest moment, while the switch is awaited, that the line shows the header's rate.
void Board::ProbeRateSwitch(Time now) {
  if (awaitRateSwitch_ && report_.rateSwitch.afterHeaderMs < 0 && probe_() == ownRate_) {
    report_.rateSwitch.afterHeaderMs = Ms(now - headerEndedAt_);
  }
}

// The packet being received, numbered from 1.
std::string Board::Where() const {
  return "item " + std::to_string(itemNumber_) + " (" + item_.file + ") packet " +
         std::to_string(item_.packets + 1);
}

// Checks run in this order: drop, corruption, block complement, CRC, block number, NAK fault,
// cancel, stray byte; only a packet past all of them is stored and ACKed.
void Board::CheckFrame(Time now) {
  frameLength_ = 0;
  const std::size_t n = frame_.size() - kFrameOverhead;
  const int inItem = item_.packets + 1;
  const int inBurn = report_.packets + 1;
  const FaultPlan& f = settings_.faults;

  // Dropping the line ends the board, and Fatal does not send it back to the loader afterwards.
  if (arrivals_ == 1 && f.drop && f.drop->Matches(itemNumber_, inItem, inBurn)) {
    dropLine_ = true;
    Fatal("fault: line dropped at " + Where(), now, false);
    return;
  }
  // Flips one bit of the middle payload byte (payload byte 64 of 128, at frame index 67) so the
  // CRC fails and the board NAKs; the resent copy is its second arrival and passes.
  if (arrivals_ == 1 && AnyMatches(f.corrupt, itemNumber_, inItem, inBurn)) {
    frame_[3 + n / 2] ^= 0x01;
  }
  const std::uint8_t block = frame_[1];
  // A block number and its complement add up to 0xFF, e.g. 0x01 and 0xFE.
  if (static_cast<std::uint8_t>(block + frame_[2]) != 0xFF) {
    ++report_.badBlockComplement;
    Nak(now);
    return;
  }
  const std::span<const std::uint8_t> payload(frame_.data() + 3, n);
  // The CRC follows the payload, high byte first.
  const std::uint16_t crc = static_cast<std::uint16_t>(frame_[3 + n] << 8 | frame_[4 + n]);
  if (Crc16Xmodem(payload) != crc) {
    ++report_.badCrc;
    Nak(now);
    return;
  }
  static constexpr std::uint8_t kAckByte[] = {kAck};
  if (block != expectedBlock_) {
    // Block numbers are 8-bit and wrap, so block 0 comes after block 255. A copy of the previous
    // block is only possible after a packet has been stored in this item.
    if (item_.packets > 0 && block == static_cast<std::uint8_t>(expectedBlock_ - 1)) {
      // Our ACK of that packet went astray: take it again without storing it.
      ++report_.duplicates;
      Emit(kAckByte, now, true);
      return;
    }
    ++report_.wrongBlock;
    Fatal("wrong block number: expected " + std::to_string(expectedBlock_) + ", got " +
              std::to_string(block) + " at " + Where(),
          now, true);
    return;
  }
  ++intactArrivals_;
  int nakTimes = 0;
  // The largest count among matching NAK faults applies: with 2, the first two intact copies are
  // NAKed and the third is taken. intactArrivals_ counts only copies that passed the checks above.
  for (const auto& nak : f.naks) {
    if (nak.at.Matches(itemNumber_, inItem, inBurn)) nakTimes = std::max(nakTimes, nak.times);
  }
  if (intactArrivals_ <= nakTimes) {
    Nak(now);
    return;
  }
  if (f.cancel && f.cancel->Matches(itemNumber_, inItem, inBurn)) {
    Fatal("fault: transfer cancelled with CAN at " + Where(), now, true);
    return;
  }
  if (f.stray && f.stray->Matches(itemNumber_, inItem, inBurn)) {
    const std::uint8_t stray[] = {f.strayByte};
    Emit(stray, now);
    Fatal("fault: unexpected byte " + Hex(f.strayByte) + " sent at " + Where(), now, false);
    return;
  }
  itemData_.insert(itemData_.end(), payload.begin(), payload.end());
  lastPacketLength_ = n;
  ++item_.packets;
  item_.received += n;
  ++report_.packets;
  report_.bytes += n;
  ++expectedBlock_;
  arrivals_ = intactArrivals_ = 0;
  // The ACK waits for the board's flash write time and is marked as a packet ACK for the
  // turnaround.
  Emit(kAckByte, now, true, settings_.writeTime);
}

// The header item must be exactly kHeadSize bytes and may lack a reference copy. After the header,
// a legacy entry's size is exact and any other non-factory entry's size is a maximum; the factory
// app and items before the header get no size. The identity pointer points into this board's
// settings.
ItemExpectation Board::ExpectationForCurrent() const {
  ItemExpectation e;
  e.referenceDir = settings_.referenceDir;
  if (!settings_.identityItem.empty() && item_.file == settings_.identityItem) {
    e.identity = &settings_.identityFields;
  }
  const int headerPos = settings_.headerPosition;
  if (itemNumber_ == headerPos) {
    e.exactSize = kHeadSize;
    e.referenceOptional = true;
  } else if (header_ && itemNumber_ > headerPos && header_->layout != HeadLayout::Factory) {
    const HeadEntry& entry = header_->entries[static_cast<std::size_t>(itemNumber_ - headerPos - 1)];
    if (header_->layout == HeadLayout::Legacy) {
      e.exactSize = entry.size;
    } else {
      e.maxSize = entry.size;
    }
  }
  return e;
}

// A skipped item is neither checked nor decoded but still goes into the report.
void Board::EndItem(Time now) {
  awaitingAfterAck_ = false;
  if (!item_.skipped) {
    CheckItem(itemData_, lastPacketLength_, ExpectationForCurrent(), item_);
    if (!item_.ok) Problem("item " + std::to_string(itemNumber_) + " (" + item_.file + "): " + item_.problem);
    if (!settings_.identityItem.empty() && item_.file == settings_.identityItem) {
      // What the board's flash now holds as its identity, as it holds it.
      identityReceived_ = true;
      std::vector<std::string> problems;
      // The identity is read from the item's checked size when CheckItem set one, otherwise from
      // all received bytes, and never from beyond them.
      const std::size_t size = item_.size ? static_cast<std::size_t>(*item_.size) : itemData_.size();
      report_.identity = ReadIdentity(std::span(itemData_).first(std::min(size, itemData_.size())),
                                      settings_.identityFields, problems);
      for (const std::string& problem : problems) Problem(item_.file + ": " + problem);
    }
    // Keeps the item's first bytes, zero-padded when shorter, for CheckDigests to compare with the
    // header.
    if (header_ && header_->layout == HeadLayout::PartitionDigest && item_.index >= 0 &&
        DigestBlockForIndex(static_cast<std::uint32_t>(item_.index)) >= 0) {
      DigestBlock first{};
      std::copy_n(itemData_.begin(), std::min(first.size(), itemData_.size()), first.begin());
      digestMaterial_[static_cast<std::uint32_t>(item_.index)] = first;
    }
  }
  report_.items.push_back(item_);

  const int headerPos = settings_.headerPosition;
  // A skipped or undecodable header ends the board with CAN, since the rest of the burn depends on
  // it.
  if (itemNumber_ == headerPos) {
    if (item_.skipped) {
      Fatal("the header item was skipped; the board cannot go on without it", now, true);
      return;
    }
    std::string why;
    header_ = DecodeBurnHeader(itemData_, settings_.layout, why);
    if (!header_) {
      Fatal("bad header: " + why, now, true);
      return;
    }
    report_.layout = LayoutName(header_->layout);
    report_.headerRate = header_->rate;
    report_.headerFlags = header_->flags;
    // The header position plus one item per entry, or plus one application item for a factory
    // header: a header at 2 with five entries expects 7 items.
    report_.expectedItems =
        headerPos + (header_->layout == HeadLayout::Factory ? 1 : static_cast<int>(header_->entries.size()));
    if (settings_.factory && header_->layout != HeadLayout::Factory) {
      Problem(std::string("factory burn expected, but the header has the ") + report_.layout + " layout");
    }
    ownRate_ = header_->rate;
    report_.rateSwitch.requested = header_->rate;
    headerEndedAt_ = now;
    // The rate switch is awaited only when items follow the header.
    awaitRateSwitch_ = report_.expectedItems > headerPos;
    ProbeRateSwitch(now);
  }
  if (LastItem()) {
    EndBurn(now);
    return;
  }
  BeginItem(now);
}

// For each of the eight partition indexes that has a digest block, the expected bytes are the
// item's received start or, for an item not burned, the start of its reference file, zero-padded
// when shorter. When neither exists the block is not checked.
void Board::CheckDigests() {
  if (!header_ || header_->layout != HeadLayout::PartitionDigest) return;
  for (std::uint32_t index = 0; index < 8; ++index) {
    const int block = DigestBlockForIndex(index);
    if (block < 0) continue;
    const auto name = EntryItemName(HeadLayout::PartitionDigest, index);
    std::optional<DigestBlock> expected;
    if (auto it = digestMaterial_.find(index); it != digestMaterial_.end()) {
      expected = it->second;
    } else if (!settings_.referenceDir.empty()) {
      // An item left out of the burn still has its digest in the header.
      std::ifstream in(std::filesystem::path(settings_.referenceDir) / name->file, std::ios::binary);
      if (in) {
        expected.emplace();
        expected->fill(0);
        in.read(reinterpret_cast<char*>(expected->data()), static_cast<std::streamsize>(expected->size()));
      }
    }
    if (expected && *expected != header_->digests[static_cast<std::size_t>(block)]) {
      Problem("digest block " + std::to_string(block) + " of the header does not match the first 32 bytes of " +
              name->file);
    }
  }
}

// A factory burn without problems goes on to the test firmware, with no rate of its own to check
// and an empty command line; any other burn is finished here.
void Board::EndBurn(Time now) {
  CheckDigests();
  if (!settings_.identityItem.empty() && !identityReceived_) {
    Problem("the identity item " + settings_.identityItem + " was not received");
  }
  if (settings_.factory && report_.problems.empty()) {
    // The test firmware starts and talks at the station's ordinary rate.
    phase_ = Phase::FactoryFirmware;
    ownRate_ = 0;
    line_.clear();
    return;
  }
  Finish(now, true);
}

// A burned board left in its boot loader looks like a fresh one to the start request; a packet
// after that would burn it a second time.
void Board::OnFinishedByte(std::uint8_t byte, Time now) {
  // Only the first packet after the burn is reported; start requests are counted and answered with
  // 'C' like a fresh loader's.
  if (byte == kSoh || byte == kStx) {
    if (!burnedAgain_) {
      burnedAgain_ = true;
      Problem("burned twice: a packet came after the burn had ended");
      report_.good = false;
    }
    return;
  }
  if (!IsStartRequest(byte)) return;
  ++report_.startRequestsAfterBurn;
  static constexpr std::uint8_t kAnswer[] = {'C'};
  Emit(kAnswer, now);
}

// NUL, CR and LF all end a command, and an empty line is skipped, so CR LF yields a single
// command.
void Board::OnFactoryByte(std::uint8_t byte, Time now) {
  if (byte == 0 || byte == '\r' || byte == '\n') {
    if (!line_.empty()) {
      const std::string command = Trim(line_);
      line_.clear();
      OnFactoryCommand(command, now);
    }
  } else if (line_.size() < kMaxCommandLine) {
    line_.push_back(static_cast<char>(byte));
  }
}

// Every test whose command matches is marked seen with the line rate at that moment. The mic test
// only starts a recording: its answer comes when the record command follows. The board finishes
// once every test command has been seen and the mic stop command has come.
void Board::OnFactoryCommand(const std::string& command, Time now) {
  bool known = false;
  for (std::size_t i = 0; i < std::size(kFactoryTests); ++i) {
    const FactoryTest& test = kFactoryTests[i];
    if (command != test.command) continue;
    known = true;
    report_.factoryTests[i].commandSeen = true;
    report_.factoryTests[i].lineRate = probe_();
    if (test.id == FactoryTestId::Mic) {
      micStarted_ = true;
    } else {
      Answer(test.id, now);
    }
  }
  if (command == kMicRecordCommand && micStarted_) {
    known = true;
    Answer(FactoryTestId::Mic, now);
  } else if (command == kMicStopCommand) {
    known = true;
    micStopped_ = true;
  }
  if (!known && report_.unknownCommands.size() < kMaxUnknownCommands) {
    report_.unknownCommands.push_back(command);
  }
  const bool allSeen = std::all_of(report_.factoryTests.begin(), report_.factoryTests.end(),
                                   [](const FactoryTestReport& t) { return t.commandSeen; });
  if (allSeen && micStopped_) Finish(now, true);
}

// kFactoryTests is indexed by the test id, so its order must follow the ids. Pass and Fail send a
// whole line, Silent nothing, Split the two halves with splitGap between them, Broken a line break
// in the middle: "PASS" splits into "PA" and "SS\r\n".
void Board::Answer(FactoryTestId id, Time now) {
  const FactoryTest& test = kFactoryTests[static_cast<std::size_t>(id)];
  const TestAnswer answer = settings_.faults.AnswerFor(id);
  const std::string text(answer == TestAnswer::Fail ? test.failText : test.passText);
  const auto bytes = [](const std::string& s) {
    return std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
  };
  const std::string head = text.substr(0, text.size() / 2);
  const std::string tail = text.substr(text.size() / 2) + "\r\n";
  switch (answer) {
    case TestAnswer::Pass:
    case TestAnswer::Fail: Emit(bytes(text + "\r\n"), now); break;
    case TestAnswer::Silent: break;
    case TestAnswer::Split:
      Emit(bytes(head), now);
      Emit(bytes(tail), now, false, settings_.splitGap);
      break;
    case TestAnswer::Broken: Emit(bytes(head + "\r\n" + tail), now); break;
  }
}

// Due chunks leave in queue order. The give-up check comes before the runs and frame timeouts, so
// a board that has given up sends nothing more. A frame not completed by its deadline is thrown
// away and NAKed, and the station is expected to send it again.
void Board::Tick(Time now) {
  while (!delayed_.empty() && delayed_.front().due <= now) {
    const Delayed chunk = std::move(delayed_.front());
    delayed_.pop_front();
    Write(chunk, now);
  }
  if (const auto giveUpAt = GiveUpAt(); giveUpAt && now >= *giveUpAt) {
    Stop(now, "gave up after " + std::to_string(settings_.giveUp.count()) +
                  " ms in which the burn did not move");
    return;
  }
  if (phase_ == Phase::Request && now >= nextRunAt_) {
    const std::vector<std::uint8_t> run(static_cast<std::size_t>(settings_.cRun),
                                        skipping_ ? 'N' : 'C');
    Emit(run, now);
    nextRunAt_ = now + settings_.cCadence;
  } else if (phase_ == Phase::Transfer && frameLength_ > 0 && now >= frameDeadline_) {
    ++report_.packetTimeouts;
    frameLength_ = 0;
    frame_.clear();
    Nak(now);
  }
  ProbeRateSwitch(now);
}

// The earliest time at which Tick has work; nothing when no timer is running, e.g. once Done.
std::optional<Board::Time> Board::NextDeadline() const {
  std::optional<Time> next;
  const auto consider = [&next](Time t) {
    if (!next || t < *next) next = t;
  };
  if (!delayed_.empty()) consider(delayed_.front().due);
  if (phase_ == Phase::Request) consider(nextRunAt_);
  if (phase_ == Phase::Transfer && frameLength_ > 0) consider(frameDeadline_);
  if (const auto giveUpAt = GiveUpAt()) consider(*giveUpAt);
  return next;
}

// Only while the board waits for the station, and only with a positive giveUp. lastProgress_ moves
// on at the start answer, at each item's first run and at each frame begun.
std::optional<Board::Time> Board::GiveUpAt() const {
  const bool waiting =
      phase_ == Phase::WaitStart || phase_ == Phase::Request || phase_ == Phase::Transfer;
  if (!waiting || settings_.giveUp.count() <= 0) return std::nullopt;
  return lastProgress_ + settings_.giveUp;
}

// The first problem becomes the board's failure; later ones are only listed.
void Board::Problem(const std::string& text) {
  report_.problems.push_back(text);
  if (report_.failure.empty()) report_.failure = text;
}

// Finish marks the burn as reached its end even though it failed. Afterwards the board may start
// over in its loader unless the line was dropped.
void Board::Fatal(const std::string& text, Time now, bool cancel) {
  Problem(text);
  if (cancel) {
    static constexpr std::uint8_t kCancel[] = {kCan, kCan};
    Emit(kCancel, now);
  }
  Finish(now, true);
  if (settings_.afterFaultLoader && !dropLine_) BackToLoader(now);
}

// Each failed attempt's failure is kept. Once faultyAttempts attempts have failed, e.g. 2, the
// faults are cleared except those that only set the board's pace. The new board keeps the bytes
// still queued, the line's byte count, the port and the start request count; requestsAtAttempt_
// lets Stop see whether a new attempt began.
void Board::BackToLoader(Time now) {
  std::vector<std::string> earlier = std::move(report_.earlierAttempts);
  earlier.push_back(report_.failure);
  BoardSettings settings = settings_;
  const int attempts = static_cast<int>(earlier.size());
  if (settings.faults.faultyAttempts > 0 && attempts >= settings.faults.faultyAttempts) {
    // The faults are cured: the next attempts see a board that only keeps its pace (its erases,
    // its slow or late answers).
    FaultPlan clean;
    clean.given = settings.faults.given;
    clean.answers = settings.faults.answers;
    clean.erases = settings.faults.erases;
    clean.slowMs = settings.faults.slowMs;
    clean.lateMs = settings.faults.lateMs;
    settings.faults = clean;
  }
  // The bytes already written (a CAN) still leave, and the line's count of them goes on.
  const std::uint64_t emitted = emitted_;
  std::deque<Delayed> delayed = std::move(delayed_);
  const std::string port = report_.port;
  const int startRequests = report_.startRequests;
  *this = Board(settings, writer_, probe_, now);
  emitted_ = emitted;
  delayed_ = std::move(delayed);
  report_.port = port;
  report_.earlierAttempts = std::move(earlier);
  report_.startRequests = startRequests;
  requestsAtAttempt_ = startRequests;
}

// Ends a board still running, e.g. on the run's time limit or giving up. A board sent back to the
// loader that saw no new start request keeps its last attempt's failure and counts as finished;
// otherwise the problem says where the board stood, and it counts as not finished.
void Board::Stop(Time now, const std::string& reason) {
  if (phase_ == Phase::Done) return;
  if (phase_ == Phase::WaitStart && !report_.earlierAttempts.empty() &&
      report_.startRequests == requestsAtAttempt_) {
    // No further attempt began: the board's verdict is that of its last one.
    report_.failure = report_.earlierAttempts.back();
    report_.problems = {report_.failure};
    report_.earlierAttempts.pop_back();
    Finish(now, true);
    return;
  }
  std::string state;
  switch (phase_) {
    case Phase::WaitStart:
      state = std::to_string(report_.startRequests) + " start requests received";
      break;
    case Phase::Request: state = "asking for item " + std::to_string(itemNumber_) + " (" + item_.file + ")"; break;
    case Phase::Transfer: state = "receiving " + Where(); break;
    case Phase::FactoryFirmware: {
      state = "factory tests not run:";
      for (const auto& t : report_.factoryTests) {
        if (!t.commandSeen) state += " " + t.name;
      }
      if (!micStopped_) state += " (no " + std::string(kMicStopCommand) + ")";
      break;
    }
    case Phase::Done: break;
  }
  if (report_.expectedItems > 0 && phase_ != Phase::FactoryFirmware) {
    state += "; " + std::to_string(report_.items.size()) + " of " +
             std::to_string(report_.expectedItems) + " items complete";
  }
  Problem(reason + ": " + state);
  Finish(now, false);
}

// A board is good exactly when it has no problems; its time counts from the first start request,
// or from its creation when none came.
void Board::Finish(Time now, bool reachedEnd) {
  phase_ = Phase::Done;
  report_.finished = reachedEnd;
  report_.good = report_.problems.empty();
  report_.elapsedMs = Ms(now - firstRequestAt_.value_or(created_));
}

}  // namespace boardsim
