#pragma once
// Helpers shared by the burn tests and benchmarks: a station folder in a temporary directory
// with a firmware package of one layout, the board simulator as a child process, and its
// per-board verdict files.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "test_environment.h"

namespace burntest {

using corvane_test::SiblingProgram;
using corvane_test::TempDir;

enum class Layout { Legacy, Partition, PartitionDigest, Factory };
const char* LayoutName(Layout layout);

struct PackageFile {
  std::string name;
  std::vector<uint8_t> bytes;
};

// Item files of a layout with seeded random contents; totalBytes is spread over the images in
// realistic proportions. Partition layouts include partition.bin (entries sized to fit); the
// factory layout is the factory firmware (boot_spl.bin, rtthread.bin).
std::vector<PackageFile> MakeImages(Layout layout, uint32_t seed, size_t totalBytes);

// Writes the records "name\nsize\nbytes" of a package.
void WritePackage(const std::string& path, const std::vector<PackageFile>& files);

// A station folder: tarvikdebug.ini with the given rates, a package (flash_all.bin) of the
// layout (or, for the factory layout, the files in factorytest/), and a reference folder with
// every item file by name for the simulator.
struct Station {
  std::string root;
  std::string package;    // "" for the factory layout
  std::string reference;  // folder
  std::vector<PackageFile> files;
};
Station MakeStation(const std::string& dir, Layout layout, uint32_t seed, size_t totalBytes,
                    int baudRate = 115200, int highBaudRate = 921600);

// The board simulator, started as a child process; killed and reaped when destroyed.
class BoardSim {
 public:
  BoardSim() = default;
  ~BoardSim();
  BoardSim(const BoardSim&) = delete;
  BoardSim& operator=(const BoardSim&) = delete;

  // Starts `corvane-board-sim --boards N --first-com C --ports-file F --results R args...` and
  // reads its "COMn=DEVICE" lines until "ready". False with the reason in *error.
  bool Start(int boards, int firstCom, const std::string& workDir,
             const std::vector<std::string>& args, std::string* error);
  // COM number -> device, as the simulator announced them.
  const std::map<int, std::string>& Ports() const { return m_ports; }
  const std::string& PortsFile() const { return m_portsFile; }
  const std::string& ResultsDir() const { return m_resultsDir; }
  // Waits for the simulator to end; its exit status, or -1 when it had to be killed.
  int Wait(std::chrono::milliseconds limit);
  // Waits up to `grace` for the simulator to end by itself, then asks it to stop (it then writes
  // its verdicts) and waits for that; its exit status, or -1.
  int Finish(std::chrono::milliseconds grace);
  // What it wrote after "ready" (its per-board lines and summary on standard error included).
  std::string Output() const;

 private:
  void Drain();

  pid_t m_pid = -1;
  int m_out = -1;
  std::map<int, std::string> m_ports;
  std::string m_portsFile;
  std::string m_resultsDir;
  std::thread m_drain;
  mutable std::mutex m_lock;
  std::string m_output;
};

// Runs a program to its end with standard output and error captured in *output; its exit
// status (128 + signal when a signal ended it), -1 when it could not be started.
// Standard input comes from stdinPath.
int RunProgram(const std::vector<std::string>& argv, std::string* output,
               const std::string& stdinPath = "/dev/null");

// The fields of a board's COMn.json that the tests look at.
struct BoardVerdict {
  bool found = false;
  bool good = false;
  bool finished = false;
  std::string failure;
  int startRequests = 0;
  bool rateSwitchSeen = false;
  uint32_t headerRate = 0;
  std::string layout;
  int items = 0;
  int itemsOk = 0;
  int naksSent = 0;
  int strayBytes = 0;
  int itemsSkipped = 0;
  double elapsedMs = 0;
  double turnaroundMedianUs = 0;
  double turnaroundP99Us = 0;
  int turnaroundCount = 0;
  std::string text;  // the whole file
};
// The verdict of a board of a run with rounds is COMn-rR.json, its round R counted from 1; round 0
// reads the single round's COMn.json.
BoardVerdict ReadVerdict(const std::string& resultsDir, int com, int round = 0);

// A socket whose serial device comes and goes with its board, as an adapter on the board does:
// a stable link name (linkDir/COMn, as /dev/serial/by-path/ names are) pointed at the
// pseudo-terminal of each board put in, and taken away when the board is taken out.
class Socket {
 public:
  Socket(std::string linkDir, int com);
  int Com() const { return m_com; }
  const std::string& Link() const { return m_link; }
  // Puts a board in: a simulator with one board on this COM number (its files in workDir,
  // created), the link pointed at its line. False with the reason in *error.
  bool Insert(const std::string& workDir, const std::vector<std::string>& args,
              std::string* error);
  // Waits up to `limit` for the board's simulator to end by itself (the board finished and its
  // line closed; killed past the limit), removes the link and returns the board's verdict.
  BoardVerdict TakeOut(std::chrono::milliseconds limit);
  // Waits up to `limit` for the board to end its burn, leaving it in the socket; false when it
  // did not.
  bool WaitForBoardEnd(std::chrono::milliseconds limit) const;
  // Takes the board out at once: its simulator is stopped (it writes its verdict).
  BoardVerdict Pull();

 private:
  const int m_com;
  const std::string m_link;
  std::unique_ptr<BoardSim> m_sim;
};

// Writes the "COMn=LINK" lines of the sockets to a ports file.
void WritePortsFile(const std::string& path, const std::vector<Socket>& sockets);

}  // namespace burntest
