/*
 * Builds simulated station directories with seeded random images and a flash package, runs the
 * corvane-board-sim simulator as a child process, and reads back what it writes. BoardSim::Start
 * launches the simulator and parses its "COMn=DEVICE" announcement up to "ready". It then hands
 * the output pipe to a Drain thread; Output copies that text under m_lock, and Finish or Wait reap
 * the process. ReadVerdict pulls fields from a per-board verdict JSON file by plain text search.
 * Socket holds one single-board simulator at a time behind a stable COMn symlink, and
 * WritePortsFile lists those links for the program under test.
 */
#include "burn_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "child_process.h"

namespace burntest {

namespace fs = std::filesystem;

// Indexes by the enum's numeric value, so this array must follow Layout's declaration order.
const char* LayoutName(Layout layout) {
  static constexpr const char* kNames[] = {"legacy", "partition", "partition-digest", "factory"};
  return kNames[static_cast<int>(layout)];
}

namespace {

struct ImageShare {
  const char* name;
  size_t weight;  // share of the package, in percent
  int index;   // partition entry, -1 without
};

// Makes one random() draw per byte and keeps its low 8 bits. Later draws therefore depend on how
// many bytes came before.
std::vector<uint8_t> RandomBytes(std::mt19937& random, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<uint8_t>(random());
  return bytes;
}

// Stores value little-endian in bytes[offset] through bytes[offset + 3]; the caller keeps offset +
// 4 within the vector.
void PutLe32(std::vector<uint8_t>& bytes, size_t offset, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// Creates any missing parent directories, then overwrites the file.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

std::vector<PackageFile> MakeImages(Layout layout, uint32_t seed, size_t totalBytes) {
  std::vector<ImageShare> shares;
  // The weights of each layout sum to 100, for example Legacy 8+12+42+20+10+6+2.
  switch (layout) {
    case Layout::Legacy:
      shares = {{"boot.bin", 8, -1}, {"spl.bin", 12, 0},   {"app.bin", 42, 1},
                {"dsp.bin", 20, 2},  {"module.bin", 10, 3}, {"pcm.bin", 6, 4},
                {"config.bin", 2, 5}};
      break;
    case Layout::Partition:
      shares = {{"boot.bin", 8, -1}, {"spl.bin", 12, 0}, {"config.bin", 2, 1},
                {"ota.bin", 6, 2},   {"app.bin", 40, 4}, {"dsp.bin", 18, 5},
                {"module.bin", 9, 6}, {"pcm.bin", 5, 7}};
      break;
    case Layout::PartitionDigest:
      shares = {{"boot.bin", 8, -1},       {"spl.bin", 12, 0},     {"config.bin", 2, 1},
                {"ota.bin", 6, 2},         {"app_md5.bin", 40, 4}, {"dsp_md5.bin", 18, 5},
                {"module_md5.bin", 9, 6}, {"pcm_md5.bin", 5, 7}};
      break;
    case Layout::Factory:
      shares = {{"boot_spl.bin", 20, -1}, {"rtthread.bin", 80, -1}};
      break;
  }
  std::mt19937 random(seed);
  std::vector<PackageFile> files;
  // A table of eight 16-byte entries. It becomes partition.bin only in the two partition layouts;
  // Legacy builds it but drops it.
  std::vector<uint8_t> partition(128, 0);
  // The first area starts at 0x10000, and each following area begins where the previous one's room
  // ends.
  uint32_t start = 0x10000;
  for (const ImageShare& share : shares) {
    // Sizes that are rarely a whole number of packets, so the fill is exercised.
    const size_t size = std::max<size_t>(33, totalBytes * share.weight / 100 + random() % 997);
    // The size draw comes before the byte draws, so reordering these steps changes every image for
    // a given seed.
    files.push_back(PackageFile{share.name, RandomBytes(random, size)});
    if (share.index >= 0) {
      // Rounds up to whole 64 KiB units: a 5000-byte image takes 0x10000, and a 70000-byte image
      // takes 0x20000.
      const uint32_t room = static_cast<uint32_t>((size + 0xFFFF) & ~size_t{0xFFFF});
      // Each entry holds index, start and room at offsets 0, 4 and 8.
      const size_t entry = static_cast<size_t>(share.index) * 16;
      PutLe32(partition, entry, static_cast<uint32_t>(share.index));
      PutLe32(partition, entry + 4, start);
      PutLe32(partition, entry + 8, room);
      start += room;
    }
  }
  if (layout == Layout::Partition || layout == Layout::PartitionDigest) {
    // Entry 3 is used by no image in either partition layout. It gets a 0x1000 area after all the
    // images.
    PutLe32(partition, 3 * 16, 3);
    PutLe32(partition, 3 * 16 + 4, start);
    PutLe32(partition, 3 * 16 + 8, 0x1000);
    files.push_back(PackageFile{"partition.bin", partition});
  }
  return files;
}

// For each file the package holds its name line, a decimal size line, then the raw bytes, with no
// separator between files.
void WritePackage(const std::string& path, const std::vector<PackageFile>& files) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const PackageFile& file : files) {
    out << file.name << '\n' << file.bytes.size() << '\n';
    out.write(reinterpret_cast<const char*>(file.bytes.data()),
              static_cast<std::streamsize>(file.bytes.size()));
  }
}

Station MakeStation(const std::string& dir, Layout layout, uint32_t seed, size_t totalBytes,
                    int baudRate, int highBaudRate) {
  Station station;
  station.root = dir + "/station";
  station.reference = dir + "/reference";
  fs::create_directories(station.root);
  fs::create_directories(station.reference);
  {
    // Written fresh before the images are made. Callers may append further sections later.
    std::ofstream ini(station.root + "/tarvikdebug.ini");
    ini << "[UARTOPTION]\nPORT=1\nBAUDRATE=" << baudRate << "\nHBAUDRATE=" << highBaudRate
        << "\nDATABIT=8\nCHECK=None\nSTOPBIT=1\n[DOWNLOAD_OPTION]\nDONOT_CHECK_MD5=0\n";
  }
  station.files = MakeImages(layout, seed, totalBytes);
  for (const PackageFile& file : station.files) {
    WriteFile(station.reference + "/" + file.name, file.bytes);
    if (layout == Layout::Factory) WriteFile(station.root + "/factorytest/" + file.name, file.bytes);
  }
  if (layout == Layout::Factory) {
    // Outside its factory mode (which goes on to the factory tests) the simulator names the first
    // boot stage boot.bin.
    WriteFile(station.reference + "/boot.bin", station.files.front().bytes);
  } else {
    // In the Factory layout no package is written, so station.package stays empty.
    station.package = dir + "/flash_all.bin";
    WritePackage(station.package, station.files);
  }
  return station;
}

// Kills and reaps a simulator still running. It then joins Drain, which stops once read on the
// pipe reports end of file or an error.
BoardSim::~BoardSim() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    int status = 0;
    waitpid(m_pid, &status, 0);
  }
  if (m_drain.joinable()) m_drain.join();
  if (m_out >= 0) close(m_out);
}

bool BoardSim::Start(int boards, int firstCom, const std::string& workDir,
                     const std::vector<std::string>& args, std::string* error) {
  auto fail = [&](const std::string& text) {
    if (error != nullptr) *error = text;
    return false;
  };
  // The paths are set before launch, so PortsFile and ResultsDir return them even when Start
  // fails.
  m_portsFile = workDir + "/ports.txt";
  m_resultsDir = workDir + "/sim-results";
  std::vector<std::string> argv = {SiblingProgram("corvane-board-sim"),
                                   "--boards",
                                   std::to_string(boards),
                                   "--first-com",
                                   std::to_string(firstCom),
                                   "--ports-file",
                                   m_portsFile,
                                   "--results",
                                   m_resultsDir};
  argv.insert(argv.end(), args.begin(), args.end());

  corvane_test::ChildProcess::Setup setup;
  setup.argv = argv;
  setup.captureStdout = true;
  setup.stderrToStdout = true;
  corvane_test::ChildProcess child(setup);
  if (!child.Started()) return fail(argv[0] + ": cannot start");
  m_out = child.TakeStdout();
  m_pid = child.Release();

  // The announcement: "COMn=DEVICE" lines, then "ready".
  std::string pending;
  // One 20-second deadline covers the whole announcement, not each line.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (true) {
    // Complete lines already buffered are handled first; the code waits for more input only when
    // no newline is pending.
    const size_t newline = pending.find('\n');
    if (newline != std::string::npos) {
      const std::string line = pending.substr(0, newline);
      pending.erase(0, newline + 1);
      if (line == "ready") break;
      const size_t equals = line.find('=');
      if (line.rfind("COM", 0) == 0 && equals != std::string::npos) {
        // A line "COM3=X" stores m_ports[3] = "X". Other lines before "ready" are ignored.
        m_ports[std::stoi(line.substr(3, equals - 3))] = line.substr(equals + 1);
      }
      continue;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{m_out, POLLIN, 0};
    // poll waits at most the time left. A timeout, a poll error or no time left ends Start with a
    // failure.
    if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
      return fail("the simulator did not get ready");
    }
    char buffer[4096];
    const ssize_t got = read(m_out, buffer, sizeof buffer);
    if (got <= 0) return fail("the simulator ended before it was ready");
    pending.append(buffer, static_cast<size_t>(got));
  }
  {
    std::lock_guard<std::mutex> lock(m_lock);
    // Whatever followed "ready" in the last read becomes the start of the kept output.
    m_output = pending;
  }
  // Drain starts only after the announcement is read, so two readers never compete for the pipe.
  m_drain = std::thread(&BoardSim::Drain, this);
  if (static_cast<int>(m_ports.size()) != boards) return fail("the simulator announced too few ports");
  return true;
}

void BoardSim::Drain() {
  char buffer[4096];
  while (true) {
    const ssize_t got = read(m_out, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; end of file or any other error ends the thread.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::lock_guard<std::mutex> lock(m_lock);
    m_output.append(buffer, static_cast<size_t>(got));
  }
}

int BoardSim::Wait(std::chrono::milliseconds limit) {
  if (m_pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (true) {
    const pid_t done = waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) break;
    // Once past the limit it sends SIGKILL, reaps the process and returns -1, whatever the real
    // status was.
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(m_pid, SIGKILL);
      waitpid(m_pid, &status, 0);
      m_pid = -1;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  m_pid = -1;
  if (m_drain.joinable()) m_drain.join();
  // The result is the exit code, or 128 plus the signal number for a killed process: SIGTERM gives
  // 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Gives the simulator `grace` to exit on its own, then sends SIGTERM and waits up to 10 s more
// through Wait. With a grace of zero, SIGTERM goes out at once.
int BoardSim::Finish(std::chrono::milliseconds grace) {
  if (m_pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
      m_pid = -1;
      if (m_drain.joinable()) m_drain.join();
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(m_pid, SIGTERM);
  return Wait(std::chrono::seconds(10));
}

std::string BoardSim::Output() const {
  // Copies under the lock because Drain appends from its own thread.
  std::lock_guard<std::mutex> lock(m_lock);
  return m_output;
}

// ReadRest collects stdout and stderr together until the end, then Wait allows up to an hour. It
// returns -1 when the program cannot start or Wait yields no status. Text is appended to *output,
// not replacing it.
int RunProgram(const std::vector<std::string>& argv, std::string* output,
               const std::string& stdinPath) {
  corvane_test::ChildProcess::Setup setup;
  setup.argv = argv;
  setup.stdinFile = stdinPath;
  setup.captureStdout = true;
  setup.stderrToStdout = true;
  corvane_test::ChildProcess child(setup);
  if (!child.Started()) return -1;
  const std::string text = child.ReadRest();
  if (output != nullptr) output->append(text);
  return child.Wait(std::chrono::hours(1)).value_or(-1);
}

namespace {

// The text after "key": in a JSON object (whitespace skipped), from `from` on.
size_t ValueAt(const std::string& text, const std::string& key, size_t from = 0) {
  // A text search, not a parser. It takes the first quoted key at or after `from`, even inside a
  // nested object, so callers pass `from` to scope the search.
  const size_t at = text.find("\"" + key + "\"", from);
  if (at == std::string::npos) return std::string::npos;
  size_t pos = text.find(':', at);
  if (pos == std::string::npos) return pos;
  ++pos;
  while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

double NumberOf(const std::string& text, const std::string& key, size_t from = 0) {
  const size_t pos = ValueAt(text, key, from);
  // Gives 0 when the key is absent. strtod reads only the leading number.
  return pos == std::string::npos ? 0 : std::strtod(text.c_str() + pos, nullptr);
}

bool BoolOf(const std::string& text, const std::string& key, size_t from = 0) {
  const size_t pos = ValueAt(text, key, from);
  // True only for a literal true right after the colon.
  return pos != std::string::npos && text.compare(pos, 4, "true") == 0;
}

// A backslash keeps the next character as it is, so \" yields a quote and \n yields n. The result
// is empty when the key is absent or its value is not a string.
std::string StringOf(const std::string& text, const std::string& key, size_t from = 0) {
  const size_t pos = ValueAt(text, key, from);
  if (pos == std::string::npos || text[pos] != '"') return std::string();
  std::string out;
  for (size_t i = pos + 1; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

}  // namespace

// Round 0 names COM3.json, and round 2 names COM3-r2.json. A missing file leaves found false and
// every field at its default.
BoardVerdict ReadVerdict(const std::string& resultsDir, int com, int round) {
  BoardVerdict verdict;
  const std::string name = "COM" + std::to_string(com) +
                           (round > 0 ? "-r" + std::to_string(round) : std::string()) + ".json";
  std::ifstream in(resultsDir + "/" + name);
  if (!in) return verdict;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string text = buffer.str();
  verdict.found = true;
  verdict.text = text;
  verdict.good = StringOf(text, "verdict") == "good";
  verdict.finished = BoolOf(text, "finished");
  verdict.failure = StringOf(text, "failure");
  verdict.startRequests = static_cast<int>(NumberOf(text, "start_requests"));
  verdict.headerRate = static_cast<uint32_t>(NumberOf(text, "header_rate"));
  verdict.layout = StringOf(text, "layout");
  const size_t rate = text.find("\"rate_switch\"");
  // "seen" is searched only from the "rate_switch" key onward, so a "seen" elsewhere is not picked
  // up first.
  verdict.rateSwitchSeen = rate != std::string::npos && BoolOf(text, "seen", rate);
  const size_t items = text.find("\"items\"");
  // Each "position" key after "items" counts as one item. Its "ok" and "skipped" are looked up
  // from that position onward.
  for (size_t at = items; at != std::string::npos;) {
    at = text.find("\"position\"", at + 1);
    if (at == std::string::npos) break;
    ++verdict.items;
    if (BoolOf(text, "ok", at)) ++verdict.itemsOk;
    if (BoolOf(text, "skipped", at)) ++verdict.itemsSkipped;
  }
  verdict.naksSent = static_cast<int>(NumberOf(text, "naks_sent"));
  verdict.strayBytes = static_cast<int>(NumberOf(text, "stray_bytes"));
  verdict.elapsedMs = NumberOf(text, "elapsed_ms");
  // count, median and p99 are searched from "turnaround_us" onward and stay at their defaults
  // without it.
  const size_t turnaround = text.find("\"turnaround_us\"");
  if (turnaround != std::string::npos) {
    verdict.turnaroundCount = static_cast<int>(NumberOf(text, "count", turnaround));
    verdict.turnaroundMedianUs = NumberOf(text, "median", turnaround);
    verdict.turnaroundP99Us = NumberOf(text, "p99", turnaround);
  }
  return verdict;
}

Socket::Socket(std::string linkDir, int com)
    : m_com(com), m_link(linkDir + "/COM" + std::to_string(com)) {
  std::filesystem::create_directories(linkDir);
}

bool Socket::Insert(const std::string& workDir, const std::vector<std::string>& args,
                    std::string* error) {
  std::filesystem::create_directories(workDir);
  // Replacing m_sim destroys any previous simulator, which kills and reaps it.
  m_sim = std::make_unique<BoardSim>();
  // The line outlives the board's end long enough for its link to go first.
  std::vector<std::string> lingering = {"--linger", "1000"};
  lingering.insert(lingering.end(), args.begin(), args.end());
  if (!m_sim->Start(1, m_com, workDir, lingering, error)) return false;
  // Re-pointed in one step, as udev does: the name never names a half-made link.
  const std::string temp = m_link + ".new";
  // A leftover temporary link is removed first, so create_symlink does not fail on an existing
  // name.
  std::filesystem::remove(temp);
  std::error_code ec;
  std::filesystem::create_symlink(m_sim->Ports().at(m_com), temp, ec);
  if (!ec) std::filesystem::rename(temp, m_link, ec);
  // error is set here only for link failures; a failed Start already filled it in BoardSim::Start.
  if (ec && error != nullptr) *error = "link " + m_link + ": " + ec.message();
  return !ec;
}

BoardVerdict Socket::TakeOut(std::chrono::milliseconds limit) {
  if (!m_sim) return BoardVerdict{};
  // The link goes as soon as the board has ended, while its line lingers: a link left behind
  // could name the pseudo-terminal number that the next board of another socket gets.
  const std::string ended = "COM" + std::to_string(m_com) + " " + m_sim->Ports().at(m_com) + ": ";
  // One deadline covers both the wait for the end line and the Finish grace that follows.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (m_sim->Output().find(ended) == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::error_code ec;
  std::filesystem::remove(m_link, ec);
  // The remaining time is clamped to zero, and with none left Finish sends SIGTERM at once.
  m_sim->Finish(std::max(std::chrono::milliseconds(0),
                         std::chrono::duration_cast<std::chrono::milliseconds>(
                             deadline - std::chrono::steady_clock::now())));
  // Reads the round-0 verdict, then frees the simulator so the socket is empty for the next
  // Insert.
  const BoardVerdict verdict = ReadVerdict(m_sim->ResultsDir(), m_com);
  m_sim.reset();
  return verdict;
}

// Waits for the same end line as TakeOut but leaves the link and simulator in place. It returns
// false with no simulator or when the limit passes.
bool Socket::WaitForBoardEnd(std::chrono::milliseconds limit) const {
  if (!m_sim) return false;
  const std::string ended = "COM" + std::to_string(m_com) + " " + m_sim->Ports().at(m_com) + ": ";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (m_sim->Output().find(ended) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A zero limit means no wait: the link is removed and the simulator terminated right away.
BoardVerdict Socket::Pull() { return TakeOut(std::chrono::milliseconds(0)); }

// Writes each socket's symlink path rather than its device, so readers follow whichever board is
// currently behind the link.
void WritePortsFile(const std::string& path, const std::vector<Socket>& sockets) {
  std::ofstream out(path, std::ios::trunc);
  for (const Socket& socket : sockets) out << "COM" << socket.Com() << "=" << socket.Link() << "\n";
}

}  // namespace burntest
