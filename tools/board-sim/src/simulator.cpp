#include "board_sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>

#include "board_sim/pty_line.h"

namespace boardsim {
namespace {

using Clock = Board::Clock;

struct Chunk {
  std::vector<std::uint8_t> bytes;
  Clock::time_point due;
  Clock::time_point readAt;  // input only
  std::size_t offset = 0;    // output only: bytes already written
  std::uint32_t lineRate = 0;  // input only: the host's rate when the bytes were read
  Clock::time_point answers{};  // output only: due time of the input it answers (paced lines)
};

// Time a byte takes on a line of `baud` with start and stop bits.
Clock::duration LineTime(std::size_t bytes, std::uint32_t baud) {
  if (baud == 0) return {};
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) * 10.0 / baud));
}

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

struct Simulator::Lane {
  std::unique_ptr<PtyLine> line;
  std::unique_ptr<Board> board;
  std::deque<Chunk> out;
  std::deque<Chunk> in;
  Time outFreeAt{};
  Time inFreeAt{};
  std::uint64_t written = 0;
  bool endReported = false;
  // While paced input is handed over, the rate the host had set when it was read, and when its
  // last byte was due.
  std::optional<std::uint32_t> rateAtRead;
  Time deliveredDue{};
};

Simulator::Simulator(SimulatorSettings settings) : settings_(std::move(settings)) {}

Simulator::~Simulator() {
  for (int fd : stopPipe_) {
    if (fd >= 0) close(fd);
  }
}

bool Simulator::Open(std::string& error) {
  if (pipe2(stopPipe_, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("cannot create a pipe: ") + std::strerror(errno);
    return false;
  }
  now_ = Clock::now();
  for (int i = 0; i < settings_.boards; ++i) {
    auto lane = std::make_unique<Lane>();
    lane->line = PtyLine::Open(error);
    if (!lane->line) return false;
    BoardSettings bs = settings_.board;
    bs.com = settings_.firstCom + i;
    if (auto it = settings_.faults.find(bs.com); it != settings_.faults.end()) bs.faults = it->second;
    Lane* raw = lane.get();
    auto writer = [this, raw](std::span<const std::uint8_t> bytes) {
      if (raw->line->Fd() < 0) return;
      Chunk chunk{{bytes.begin(), bytes.end()}, now_, {}, 0};
      if (const std::uint32_t rate = PaceRate(*raw)) {
        const Time start = std::max(now_, raw->outFreeAt);
        chunk.due = start + LineTime(bytes.size(), rate);
        chunk.answers = raw->deliveredDue;
        raw->outFreeAt = chunk.due;
      }
      raw->out.push_back(std::move(chunk));
    };
    auto probe = [raw] { return raw->rateAtRead ? *raw->rateAtRead : raw->line->HostRate(); };
    lane->board = std::make_unique<Board>(std::move(bs), writer, probe, now_);
    lane->board->SetPortName(lane->line->Path());
    lanes_.push_back(std::move(lane));
  }
  return true;
}

std::vector<SimulatedPort> Simulator::Ports() const {
  std::vector<SimulatedPort> ports;
  for (const auto& lane : lanes_) ports.push_back({lane->board->Report().com, lane->line->Path()});
  return ports;
}

std::vector<BoardReport> Simulator::Reports() const {
  std::vector<BoardReport> reports;
  for (const auto& lane : lanes_) reports.push_back(lane->board->Report());
  return reports;
}

void Simulator::Stop() const {
  const char byte = 's';
  [[maybe_unused]] const auto ignored = write(stopPipe_[1], &byte, 1);
}

std::uint32_t Simulator::PaceRate(const Lane& lane) const {
  if (settings_.paceBaud == 0) return 0;
  const std::uint32_t own = lane.board->OwnRate();
  return own ? own : settings_.paceBaud;
}

void Simulator::FlushOutput(Lane& lane, Time now) {
  const int fd = lane.line->Fd();
  while (!lane.out.empty() && lane.out.front().due <= now) {
    Chunk& chunk = lane.out.front();
    if (fd < 0) {
      lane.out.clear();
      return;
    }
    const ssize_t n = write(fd, chunk.bytes.data() + chunk.offset, chunk.bytes.size() - chunk.offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return;  // the station is not reading; wait for room
      lane.out.clear();
      return;
    }
    chunk.offset += static_cast<std::size_t>(n);
    lane.written += static_cast<std::uint64_t>(n);
    if (chunk.offset < chunk.bytes.size()) return;
    const Time at = Clock::now();
    if (chunk.answers != Time{}) {
      const double us = Us(at - chunk.answers);
      ++pacing_.answers;
      pacing_.boardSideUsTotal += us;
      pacing_.boardSideUsMax = std::max(pacing_.boardSideUsMax, us);
    }
    lane.out.pop_front();
    lane.board->OutputWritten(lane.written, at);
  }
}

void Simulator::ReadLane(Lane& lane) {
  std::uint8_t buffer[4096];
  for (;;) {
    const int fd = lane.line->Fd();
    if (fd < 0) return;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return;
    }
    const Time readAt = Clock::now();
    now_ = readAt;
    const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
    if (const std::uint32_t rate = PaceRate(lane)) {
      const Time due = std::max(readAt, lane.inFreeAt) + LineTime(bytes.size(), rate);
      lane.inFreeAt = due;
      lane.in.push_back({{bytes.begin(), bytes.end()}, due, readAt, 0, lane.line->HostRate()});
    } else {
      lane.board->Receive(bytes, readAt, readAt);
      FlushOutput(lane, readAt);
    }
  }
}

void Simulator::ReportEnds() {
  for (auto& lane : lanes_) {
    if (lane->endReported) continue;
    lane->endReported = true;
    if (settings_.onBoardEnd) settings_.onBoardEnd(lane->board->Report());
  }
}

void Simulator::Pump(Lane& lane, Time now) {
  now_ = now;
  while (!lane.in.empty() && lane.in.front().due <= now) {
    const Chunk chunk = std::move(lane.in.front());
    lane.in.pop_front();
    const double late = Us(now - chunk.due);
    ++pacing_.deliveries;
    pacing_.lateUsTotal += late;
    pacing_.lateUsMax = std::max(pacing_.lateUsMax, late);
    lane.rateAtRead = chunk.lineRate;
    lane.deliveredDue = chunk.due;
    lane.board->Receive(chunk.bytes, now, chunk.readAt);
    lane.deliveredDue = {};
    lane.rateAtRead.reset();
  }
  lane.board->Tick(now);
  FlushOutput(lane, now);
  if (lane.board->DropLineRequested() && lane.line->Fd() >= 0) {
    lane.line->Close();
    lane.out.clear();
    lane.in.clear();
  }
}

bool Simulator::Run() {
  const Time started = Clock::now();
  const Time deadline = started + settings_.timeLimit;
  std::vector<pollfd> fds;
  std::vector<Lane*> polled;
  for (;;) {
    const Time now = Clock::now();
    bool allDone = true;
    for (auto& lane : lanes_) {
      Pump(*lane, now);
      if (lane->board->Finished() && !lane->endReported) {
        lane->endReported = true;
        if (settings_.onBoardEnd) settings_.onBoardEnd(lane->board->Report());
      }
      allDone = allDone && lane->board->Finished() && !lane->board->HasDelayedOutput() &&
                lane->out.empty();
    }
    if (allDone) break;
    if (now >= deadline) {
      char limit[64];
      std::snprintf(limit, sizeof limit, "time limit of %g s reached",
                    std::chrono::duration<double>(settings_.timeLimit).count());
      for (auto& lane : lanes_) lane->board->Stop(now, limit);
      ReportEnds();
      break;
    }

    Time wake = deadline;
    fds.assign(1, pollfd{stopPipe_[0], POLLIN, 0});
    polled.assign(1, nullptr);
    for (auto& lane : lanes_) {
      if (auto next = lane->board->NextDeadline()) wake = std::min(wake, *next);
      if (!lane->in.empty()) wake = std::min(wake, lane->in.front().due);
      short events = POLLIN;
      if (!lane->out.empty()) {
        if (lane->out.front().due <= now) {
          events |= POLLOUT;
        } else {
          wake = std::min(wake, lane->out.front().due);
        }
      }
      if (lane->line->Fd() >= 0) {
        fds.push_back({lane->line->Fd(), events, 0});
        polled.push_back(lane.get());
      }
    }
    const auto wait = std::max(Clock::duration::zero(), wake - now);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
    const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    const int ready = ppoll(fds.data(), fds.size(), &timeout, nullptr);
    if (ready < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) {
      const Time at = Clock::now();
      for (auto& lane : lanes_) lane->board->Stop(at, "interrupted");
      ReportEnds();
      break;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ReadLane(*polled[i]);
      if (fds[i].revents & POLLOUT) FlushOutput(*polled[i], Clock::now());
    }
  }

  // Give the station a moment to read the boards' last answers before the lines go away.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.linger).count();
  const timespec linger{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd stopFd{stopPipe_[0], POLLIN, 0};
  ppoll(&stopFd, 1, &linger, nullptr);

  return std::all_of(lanes_.begin(), lanes_.end(),
                     [](const auto& lane) { return lane->board->Report().good; });
}

}  // namespace boardsim
