#include "board_sim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <optional>
#include <random>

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

// A wait shorter than this is spun rather than slept: waking from a sleep costs more than the
// line time of a byte at high rates, and the answer to a packet must leave when its ACK would.
constexpr Clock::duration kSpinLimit = std::chrono::microseconds(30);
// The loop wakes early by as much as its wake-ups have lately come late, up to this, and spins
// the rest; it never hands anything over before its time.
constexpr Clock::duration kLeadLimit = std::chrono::microseconds(100);

double Us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Wakes the poll loop at absolute deadlines, so the time spent between reading the clock and
// going to sleep is not added to the wait, and without the timer slack of a poll time-out.
class DeadlineTimer {
 public:
  DeadlineTimer() : fd_(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC)) {}
  ~DeadlineTimer() {
    if (fd_ >= 0) close(fd_);
  }
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;
  int Fd() const { return fd_; }
  // The steady clock is CLOCK_MONOTONIC; `at` must lie ahead (a zero time disarms the timer).
  bool Arm(Clock::time_point at) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    due.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    return fd_ >= 0 && timerfd_settime(fd_, TFD_TIMER_ABSTIME, &due, nullptr) == 0;
  }
  void Drain() const {
    std::uint64_t expirations = 0;
    [[maybe_unused]] const auto ignored = read(fd_, &expirations, sizeof expirations);
  }

 private:
  int fd_;
};

// Time a byte takes on a line of `baud` with start and stop bits.
Clock::duration LineTime(std::size_t bytes, std::uint32_t baud) {
  if (baud == 0) return {};
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(static_cast<double>(bytes) * 10.0 / baud));
}

// A board's answers come from its own hardware, never late for want of a processor: the paced
// loop asks for a real-time priority (no timer slack, no queueing behind busy programs) and runs
// at the ordinary one where the system refuses.
void RaisePacingPriority() {
  sched_param param{};
  param.sched_priority = sched_get_priority_min(SCHED_FIFO);
  [[maybe_unused]] const int refused = sched_setscheduler(0, SCHED_FIFO, &param);
}

}  // namespace

struct Simulator::Lane {
  enum class Socket { Board, Empty, Over };

  int com = 0;
  std::string link;                // stable name of the device; empty when the line stays
  std::unique_ptr<PtyLine> line;
  std::unique_ptr<Board> board;    // none while the socket is empty
  Socket socket = Socket::Empty;
  int arrived = 0;                 // boards that came to this socket so far
  Time arriveAt{};                 // Empty: when the next board comes
  Time finishedAt{};               // once the board's end is reported
  std::deque<Chunk> out;
  std::deque<Chunk> in;
  Time outFreeAt{};
  Time inFreeAt{};
  std::uint64_t written = 0;
  bool endReported = false;
  // A start request came after the board's end was reported: the station has read the board's
  // last answer (a continuous station asks a finished board whether it is still there).
  bool askedAfterEnd = false;
  std::string tail;  // the last bytes from the station, to find a request split over two reads
  // While paced input is handed over, the rate the host had set when it was read, and when its
  // last byte was due.
  std::optional<std::uint32_t> rateAtRead;
  Time deliveredDue{};
};

namespace {

// The longest a leaving board waits for the station to read its last answer, and how long it
// waits when the station does not ask it again: its last bytes may still be crossing the
// pseudo-terminal (the kernel hands them over on a worker of its own, late on a loaded machine)
// while the station's side counts none, and a line closed before that loses them.
constexpr std::chrono::seconds kLastAnswerLimit(5);
constexpr std::chrono::seconds kLastAnswerCrossing(1);

// Points `link` at `target` in one step, so the station never sees a half-made name.
bool PointLink(const std::string& link, const std::string& target, std::string& error) {
  const std::string temp = link + ".new";
  unlink(temp.c_str());
  if (symlink(target.c_str(), temp.c_str()) != 0 || rename(temp.c_str(), link.c_str()) != 0) {
    error = "cannot point " + link + " at " + target + ": " + std::strerror(errno);
    unlink(temp.c_str());
    return false;
  }
  return true;
}

// One fault a real board may show, at one of the first packets of its burn. A dropped line
// comes back only where the device comes and goes with the board. Recoverable faults only: a
// NAK (once or several times), line noise, or slow answers.
std::string RandomFault(std::mt19937& draw, bool deviceComesBack, bool recoverableOnly) {
  static constexpr const char* kKinds[] = {"nak", "corrupt", "can", "byte", "drop"};
  const int packet = std::uniform_int_distribution<int>(1, 6)(draw);
  if (recoverableOnly) {
    switch (std::uniform_int_distribution<int>(0, 3)(draw)) {
      case 0: return "nak=" + std::to_string(packet);
      case 1: return "nak=" + std::to_string(packet) + "x" +
                     std::to_string(std::uniform_int_distribution<int>(2, 5)(draw));
      case 2: return "corrupt=" + std::to_string(packet);
      default: return "slow=" + std::to_string(std::uniform_int_distribution<int>(1, 5)(draw));
    }
  }
  const std::size_t kinds = std::size(kKinds) - (deviceComesBack ? 0 : 1);
  const std::size_t kind = std::uniform_int_distribution<std::size_t>(0, kinds - 1)(draw);
  return std::string(kKinds[kind]) + "=" + std::to_string(packet);
}

}  // namespace

Simulator::Simulator(SimulatorSettings settings)
    : settings_(std::move(settings)), parent_(getppid()) {}

Simulator::~Simulator() {
  for (const auto& lane : lanes_) {
    if (!lane->link.empty()) unlink(lane->link.c_str());
  }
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
    lane->com = settings_.firstCom + i;
    if (!settings_.linkDir.empty()) {
      lane->link = settings_.linkDir + "/COM" + std::to_string(lane->com);
    }
    lanes_.push_back(std::move(lane));
    if (!Arrive(*lanes_.back(), now_, error)) return false;
  }
  return true;
}

BoardSettings Simulator::BoardFor(int com, int round) const {
  BoardSettings bs = settings_.board;
  bs.com = com;
  bs.round = round;
  if (auto it = settings_.roundFaults.find({com, round}); it != settings_.roundFaults.end()) {
    bs.faults = it->second;
  } else if (auto every = settings_.faults.find(com); every != settings_.faults.end()) {
    bs.faults = every->second;
  }
  std::seed_seq seeds{settings_.seed, static_cast<std::uint32_t>(com), static_cast<std::uint32_t>(round)};
  std::mt19937 draw(seeds);
  bs.writeTime = settings_.writeMin;
  if (settings_.writeMax > settings_.writeMin) {
    bs.writeTime = std::chrono::milliseconds(std::uniform_int_distribution<long long>(
        settings_.writeMin.count(), settings_.writeMax.count())(draw));
  }
  if (settings_.randomFaultShare > 0 &&
      std::uniform_real_distribution<double>(0, 1)(draw) < settings_.randomFaultShare) {
    std::string ignored;  // the drawn faults are well formed
    AddFaults(RandomFault(draw, !settings_.linkDir.empty(), settings_.recoverableFaultsOnly),
              bs.faults, ignored);
  }
  return bs;
}

bool Simulator::Arrive(Lane& lane, Time now, std::string& error) {
  const int round = lane.arrived + 1;
  if (!lane.link.empty()) {
    lane.line = PtyLine::Open(error);
    if (!lane.line || !PointLink(lane.link, lane.line->Path(), error)) return false;
  } else if (!lane.line) {
    lane.line = PtyLine::Open(error);
    if (!lane.line) return false;
  } else if (lane.line->Fd() < 0) {
    error = "COM" + std::to_string(lane.com) + ": the line was dropped, so board " +
            std::to_string(round) + " cannot come";
    return false;
  }
  lane.out.clear();
  lane.in.clear();
  lane.outFreeAt = lane.inFreeAt = now;
  lane.written = 0;
  lane.endReported = false;
  lane.askedAfterEnd = false;
  lane.tail.clear();
  Lane* raw = &lane;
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
  lane.board = std::make_unique<Board>(BoardFor(lane.com, round), writer, probe, now);
  lane.board->SetPortName(lane.link.empty() ? lane.line->Path() : lane.link);
  lane.arrived = round;
  lane.socket = Lane::Socket::Board;
  return true;
}

void Simulator::Leave(Lane& lane) {
  const BoardReport& report = lane.board->Report();
  if (settings_.onBoardLeft) settings_.onBoardLeft(report);
  left_.push_back(report);
  lane.board.reset();
  lane.out.clear();
  lane.in.clear();
  lane.rateAtRead.reset();
  if (!lane.link.empty()) {
    unlink(lane.link.c_str());
    lane.line.reset();
  }
  lane.socket = lane.arrived < settings_.rounds ? Lane::Socket::Empty : Lane::Socket::Over;
}

// The operator's side of a socket: a finished board stays, then leaves once the station has read
// its last answer; the next one comes after the swap.
void Simulator::Cycle(Lane& lane, Time now) {
  if (lane.socket == Lane::Socket::Empty && now >= lane.arriveAt) {
    std::string error;
    if (!Arrive(lane, now, error)) {
      runError_ += (runError_.empty() ? "" : "\n") + error;
      lane.socket = Lane::Socket::Over;
    }
  }
  if (lane.socket != Lane::Socket::Board) return;
  Pump(lane, now);
  const Board& board = *lane.board;
  if (!board.Finished() || board.HasDelayedOutput() || !lane.out.empty()) return;
  if (!lane.endReported) {
    lane.endReported = true;
    lane.finishedAt = now;
    if (settings_.onBoardEnd) settings_.onBoardEnd(board.Report());
  }
  const bool answerRead =
      lane.link.empty() || lane.line->Fd() < 0 || now >= lane.finishedAt + kLastAnswerLimit ||
      ((lane.askedAfterEnd || now >= lane.finishedAt + kLastAnswerCrossing) &&
       lane.line->Unread() == 0);
  if (now < lane.finishedAt + settings_.stay || !answerRead) return;
  Leave(lane);
  lane.arriveAt = now + settings_.swap;
}

std::vector<SimulatedPort> Simulator::Ports() const {
  std::vector<SimulatedPort> ports;
  for (const auto& lane : lanes_) {
    ports.push_back({lane->com, lane->link.empty() ? lane->line->Path() : lane->link});
  }
  return ports;
}

std::vector<BoardReport> Simulator::Reports() const {
  std::vector<BoardReport> reports = left_;
  std::sort(reports.begin(), reports.end(), [](const BoardReport& a, const BoardReport& b) {
    return std::pair(a.round, a.com) < std::pair(b.round, b.com);
  });
  return reports;
}

int Simulator::MissingBoards() const {
  int missing = 0;
  for (const auto& lane : lanes_) missing += settings_.rounds - lane->arrived;
  return missing;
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
      pacing_.boardSideUs.push_back(static_cast<std::uint32_t>(us));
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
    if (!lane.board) continue;  // the socket is empty: nobody hears the station
    if (lane.endReported && !lane.askedAfterEnd) {
      lane.tail.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
      lane.askedAfterEnd = lane.tail.find("2\r\n") != std::string::npos;
      if (lane.tail.size() > 2) lane.tail.erase(0, lane.tail.size() - 2);
    }
    const Time readAt = Clock::now();
    now_ = readAt;
    const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
    if (const std::uint32_t rate = PaceRate(lane)) {
      const Time due = std::max(readAt, lane.inFreeAt) + LineTime(bytes.size(), rate);
      lane.inFreeAt = due;
      lane.in.push_back({{bytes.begin(), bytes.end()}, due, readAt, 0, lane.line->HostRate()});
    } else {
      // Handed over once every ready line has been read: a board has its own processor, so the
      // time spent on the other boards' packets must not count as the host's.
      lane.in.push_back({{bytes.begin(), bytes.end()}, readAt, readAt, 0, 0});
    }
  }
}

void Simulator::ReportEnds() {
  for (auto& lane : lanes_) {
    if (!lane->board || lane->endReported) continue;
    lane->endReported = true;
    if (settings_.onBoardEnd) settings_.onBoardEnd(lane->board->Report());
  }
}

void Simulator::Pump(Lane& lane, Time now) {
  if (!lane.board) return;
  now_ = now;
  while (!lane.in.empty() && lane.in.front().due <= now) {
    const Chunk chunk = std::move(lane.in.front());
    lane.in.pop_front();
    const bool paced = settings_.paceBaud != 0;
    if (paced) {
      const double late = Us(now - chunk.due);
      ++pacing_.deliveries;
      pacing_.lateUsTotal += late;
      pacing_.lateUsMax = std::max(pacing_.lateUsMax, late);
      lane.rateAtRead = chunk.lineRate;
      lane.deliveredDue = chunk.due;
    }
    lane.board->Receive(chunk.bytes, paced ? now : chunk.readAt, chunk.readAt);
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
  const auto stopAll = [this](Time at, const std::string& reason) {
    for (auto& lane : lanes_) {
      if (lane->board) lane->board->Stop(at, reason);
    }
    ReportEnds();
  };
  const DeadlineTimer timer;
  Clock::duration lead{};  // how early the timer is set before a deadline
  Time armedFor{};
  // A loop that never sleeps keeps the ordinary priority: the system throttles a real-time one
  // that never yields, and it would hold the station off its processor.
  if (settings_.paceBaud != 0 && !settings_.neverSleep) RaisePacingPriority();

  for (;;) {
    const Time now = Clock::now();
    bool allOver = true;
    for (auto& lane : lanes_) {
      Cycle(*lane, now);
      allOver = allOver && lane->socket == Lane::Socket::Over;
    }
    if (allOver) break;
    if (now >= deadline) {
      char limit[64];
      std::snprintf(limit, sizeof limit, "time limit of %g s reached",
                    std::chrono::duration<double>(settings_.timeLimit).count());
      stopAll(now, limit);
      break;
    }

    Time wake = deadline;
    fds.assign({pollfd{stopPipe_[0], POLLIN, 0}, pollfd{timer.Fd(), POLLIN, 0}});
    polled.assign(2, nullptr);
    for (auto& lane : lanes_) {
      if (lane->socket == Lane::Socket::Empty) wake = std::min(wake, lane->arriveAt);
      if (lane->board && lane->endReported) {
        // Waiting for the board to leave: after its stay, or for the station to read.
        wake = std::min(wake, std::max(lane->finishedAt + settings_.stay,
                                       now + std::chrono::milliseconds(2)));
      }
      if (lane->board) {
        if (auto next = lane->board->NextDeadline()) wake = std::min(wake, *next);
      }
      if (!lane->in.empty()) wake = std::min(wake, lane->in.front().due);
      short events = POLLIN;
      if (!lane->out.empty()) {
        if (lane->out.front().due <= now) {
          events |= POLLOUT;
        } else {
          wake = std::min(wake, lane->out.front().due);
        }
      }
      if (lane->line && lane->line->Fd() >= 0) {
        fds.push_back({lane->line->Fd(), events, 0});
        polled.push_back(lane.get());
      }
    }
    // A near deadline is spun (the loop comes round at once); a later one sleeps until it.
    const auto wait = wake - Clock::now();
    timespec timeout{0, 0};
    const timespec* limit = &timeout;
    if (wait > kSpinLimit + lead && !(settings_.neverSleep && settings_.paceBaud != 0)) {
      armedFor = wake - lead;
      if (timer.Arm(armedFor)) {
        limit = nullptr;
      } else {  // no timer: a relative time-out
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timeout = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      }
    }
    // A spinning loop lets the kernel's own work on this processor (the terminals' deliveries
    // among it) go first instead of making it wait for the end of a time slice.
    if (limit != nullptr && settings_.neverSleep) sched_yield();
    const int ready = ppoll(fds.data(), fds.size(), limit, nullptr);
    if (ready < 0 && errno != EINTR) break;
    if (fds[1].revents & POLLIN) {
      timer.Drain();
      // A running average of how late the timer's wake-ups come.
      const auto late = std::clamp(Clock::now() - armedFor, Clock::duration::zero(), kLeadLimit);
      lead = (lead * 7 + late) / 8;
    }
    if (fds[0].revents & POLLIN) {
      stopAll(Clock::now(), "interrupted");
      break;
    }
    // A loop that never sleeps must not outlive the program that started it by its whole time
    // limit, spinning, when that program dies.
    if (settings_.neverSleep && getppid() != parent_) {
      stopAll(Clock::now(), "the program that started the simulator is gone");
      break;
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents & (POLLIN | POLLERR | POLLHUP)) ReadLane(*polled[i]);
      if (fds[i].revents & POLLOUT) FlushOutput(*polled[i], Clock::now());
    }
  }
  for (auto& lane : lanes_) {
    if (lane->board) Leave(*lane);
  }

  // Give the station a moment to read the boards' last answers before the lines go away.
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.linger).count();
  const timespec linger{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  pollfd stopFd{stopPipe_[0], POLLIN, 0};
  ppoll(&stopFd, 1, &linger, nullptr);

  return runError_.empty() && MissingBoards() == 0 &&
         std::all_of(left_.begin(), left_.end(), [](const BoardReport& r) { return r.good; });
}

}  // namespace boardsim
