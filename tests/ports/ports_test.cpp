// corvane-ports: socket order, the learner, and list/learn/check on a fake hub of adapters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_serial_tree.h"
#include "package/SettingsLock.h"
#include "ports_commands.h"
#include "ports/socket_map.h"
#include "whole_file.h"

using corvane_test::ReadWholeFile;

namespace {

using corvane_ports::PortsOptions;
using corvane_ports::SocketLearner;
using corvane_ports::SocketMap;
using ports_test::Adapter;
using ports_test::FakeSerialTree;
using Kind = SocketLearner::Event::Kind;

// Runs a command with its report in a string.
struct Report {
  int code;
  std::string text;
};
// open_memstream gives a FILE that writes into a growing malloc'd buffer; buffer and size are
// final only after fclose, so the copy is taken after closing and the buffer is then freed.
Report RunCommand(int (*command)(const PortsOptions&, FILE*), const PortsOptions& options) {
  char* buffer = nullptr;
  size_t size = 0;
  FILE* out = open_memstream(&buffer, &size);
  const int code = command(options, out);
  std::fclose(out);
  Report report{code, std::string(buffer, size)};
  std::free(buffer);
  return report;
}

// Points the commands at the fake tree's folders and settings file. pollMs 2 keeps each poll
// short, and inputFd -1 gives no input pipe unless a LearningRun sets one.
PortsOptions Options(const FakeSerialTree& tree) {
  PortsOptions options;
  options.roots = tree.Roots();
  options.settingsFile = tree.IniW();
  options.pollMs = 2;
  options.inputFd = -1;
  return options;
}

// Builds the expected settings text with LF line ends: sockets {1, 2, 10} give COM1, COM2 and COM3
// in that order, each set to that socket's by-path link.
std::string Section(const FakeSerialTree& tree, std::initializer_list<int> sockets) {
  std::string text = "[SERIALPORTS]\n";
  int com = 1;
  for (int socket : sockets) text += "COM" + std::to_string(com++) + "=" + tree.SocketLink(socket) + "\n";
  return text;
}

// Waits for an event (a key in the file), never for a fixed time.
bool WaitForText(const std::string& path, const std::string& text) {
  // The 30-second deadline only bounds a hang; a passing test returns as soon as the text appears,
  // checked every 2 ms.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadWholeFile(path).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// learn one by one in a thread of its own, its report in a file; the operator's input is a pipe
// that ends (and so ends learning) when the run goes out of scope.
class LearningRun {
 public:
  // The pipe is made before the thread starts, so the options copied into the thread already carry
  // its read end.
  LearningRun(const FakeSerialTree& tree, PortsOptions options) : report_(tree.Dir().File("report.txt")) {
    if (::pipe(input_) != 0) throw std::runtime_error("pipe");
    options.inputFd = input_[0];
    // code_ is written by this thread and read only after the join in Finish.
    thread_ = std::thread([this, options] {
      FILE* out = std::fopen(report_.c_str(), "w");
      code_ = corvane_ports::LearnSockets(options, out);
      std::fclose(out);
    });
  }
  ~LearningRun() { Finish(); }

  bool WaitFor(const std::string& text) const { return WaitForText(report_, text); }
  void PressEnter() const { (void)!::write(input_[1], "\n", 1); }
  // Closing the write end first gives the learner end of input, which ends learning, so the join
  // below cannot wait forever. A second call, as from the destructor, finds both ends at -1 and
  // the thread joined, and only returns code_.
  int Finish() {
    if (input_[1] >= 0) ::close(input_[1]);
    input_[1] = -1;
    if (thread_.joinable()) thread_.join();
    // The read end is closed only after the join, so the learner never reads from a closed
    // descriptor.
    if (input_[0] >= 0) ::close(input_[0]);
    input_[0] = -1;
    return code_;
  }
  std::string Report() const { return ReadWholeFile(report_); }

 private:
  const std::string report_;
  // [0] is the read end given to the learner, [1] the write end the test writes to.
  int input_[2] = {-1, -1};
  // Stays -1 until LearnSockets has returned.
  int code_ = -1;
  std::thread thread_;
};

TEST(SocketOrder, DigitRunsCompareAsNumbers) {
  // Digit runs compare as numbers: 1.10 sorts after 1.3 and 10.1 after 2.1, where plain text order
  // would reverse both.
  const std::vector<std::string> sorted = {
      "pci-0000:00:14.0-usb-0:1.2:1.0-port0", "pci-0000:00:14.0-usb-0:1.3:1.0-port0",
      "pci-0000:00:14.0-usb-0:1.10:1.0-port0", "pci-0000:00:14.0-usb-0:1.11:1.0-port0",
      "pci-0000:00:14.0-usb-0:2.1:1.0-port0",  "pci-0000:00:14.0-usb-0:10.1:1.0-port0"};
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = 0; j < sorted.size(); ++j) {
      // Every ordered pair is checked, so i == j expects false and each pair is tested in both
      // directions.
      EXPECT_EQ(corvane_ports::SocketOrderLess(sorted[i], sorted[j]), i < j) << sorted[i] << " " << sorted[j];
    }
  }
}

TEST(SocketLearner, OneByOneLearnsEachNewSocketAndRefusesSeveralAtOnce) {
  // Starts from a map holding COM2 = /s/b, handing out numbers from 1.
  SocketLearner learner({{2, "/s/b"}}, false, 1);
  EXPECT_TRUE(learner.Observe({"/s/x"}).empty());  // plugged before learning: not learned
  auto events = learner.Observe({"/s/x", "/s/a"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Assigned);
  EXPECT_EQ(events[0].com, 1);
  // Two new sockets at once cannot be told apart, so neither gets a number and both are named in
  // the event.
  events = learner.Observe({"/s/x", "/s/a", "/s/c", "/s/d"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::Several);
  EXPECT_EQ(events[0].paths, (std::vector<std::string>{"/s/c", "/s/d"}));
  EXPECT_TRUE(learner.Observe({"/s/x", "/s/a", "/s/c", "/s/d"}).empty());  // refused once
  // c and d are unplugged here, which lets c count as new when it comes back alone.
  learner.Observe({"/s/x", "/s/a"});
  events = learner.Observe({"/s/x", "/s/a", "/s/c"});  // unplugged, then plugged alone
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].com, 3);  // COM2 stays with the socket learned before
  events = learner.Observe({"/s/a", "/s/c"});  // unplug x ...
  EXPECT_TRUE(events.empty());
  events = learner.Observe({"/s/a", "/s/c", "/s/x"});  // ... and plug it again: now learned
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].com, 4);
  // Seen again unchanged, so in the next step only /s/b is new.
  learner.Observe({"/s/a", "/s/c", "/s/x"});
  // /s/b was in the starting map, so it gets AlreadyMapped with its COM2 and no new number.
  events = learner.Observe({"/s/a", "/s/c", "/s/x", "/s/b"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, Kind::AlreadyMapped);
  EXPECT_EQ(events[0].com, 2);
  EXPECT_EQ(learner.Result(),
            (SocketMap{{1, "/s/a"}, {2, "/s/b"}, {3, "/s/c"}, {4, "/s/x"}}));
  // Only a, c and x were given numbers here; /s/b came with the starting map and is not counted.
  EXPECT_EQ(learner.AssignedCount(), 3);
}

TEST(SocketLearner, NumbersRunOutAtTheLastComNumber) {
  SocketLearner learner({}, false, 255);
  // The paths are taken in sorted order, not in the order given: /s/a gets 255, /s/b 256, the last
  // number, and /s/c gets none.
  const auto events = learner.AssignAll({"/s/c", "/s/a", "/s/b"});
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].com, 255);
  EXPECT_EQ(events[1].com, 256);
  EXPECT_EQ(events[2].kind, Kind::NoNumberLeft);
  EXPECT_EQ(events[2].paths[0], "/s/c");
}

TEST(PortsLearn, SocketsFilledOneByOneGetNumbersInTheOrderTheyArePlugged) {
  FakeSerialTree tree;
  tree.Plug(5, "ttyUSB3");  // plugged before learning starts: not learned
  PortsOptions options = Options(tree);
  // Learning stops by itself once three sockets are learned, so Finish below does not depend on a
  // closed input.
  options.count = 3;
  LearningRun learning(tree, options);
  // The kernel's names say nothing about the socket: socket 1 comes up as ttyUSB2.
  const std::pair<int, const char*> plugs[] = {{1, "ttyUSB2"}, {2, "ttyUSB0"}, {3, "ttyUSB1"}};
  int com = 1;
  // Each socket is plugged only after the prompt for its number appears, so the learner sees one
  // new socket per step.
  for (const auto& [socket, name] : plugs) {
    ASSERT_TRUE(learning.WaitFor("waiting for the socket of COM" + std::to_string(com))) << learning.Report();
    tree.Plug(socket, name, Adapter{"SER" + std::to_string(socket)});
    ASSERT_TRUE(learning.WaitFor("COM" + std::to_string(com++) + " = " + tree.SocketLink(socket)))
        << learning.Report();
  }
  EXPECT_EQ(learning.Finish(), corvane_ports::kExitOk) << learning.Report();
  // Socket 5, plugged before learning began, is absent from the settings.
  EXPECT_EQ(ReadWholeFile(tree.Ini()), Section(tree, {1, 2, 3}));
  EXPECT_NE(learning.Report().find("serial SER1"), std::string::npos) << learning.Report();
}

TEST(PortsLearn, OperatorsLineEndsLearningOneByOne) {
  FakeSerialTree tree;
  LearningRun learning(tree, Options(tree));
  ASSERT_TRUE(learning.WaitFor("waiting for the socket of COM1")) << learning.Report();
  tree.Plug(4, "ttyUSB0");
  ASSERT_TRUE(learning.WaitFor("waiting for the socket of COM2")) << learning.Report();
  // Without a count, learning waits for more sockets; an empty line from the operator ends it,
  // keeping the one socket learned.
  learning.PressEnter();
  EXPECT_EQ(learning.Finish(), corvane_ports::kExitOk);
  EXPECT_EQ(ReadWholeFile(tree.Ini()), Section(tree, {4}));
}

TEST(PortsLearn, AllAtOnceFollowsTheSocketsNotTheKernelsNames) {
  FakeSerialTree tree;
  // Kernel names are handed out against the socket order, so a mapping that followed ttyUSB
  // numbers would give socket 10 COM1.
  tree.Plug(10, "ttyUSB0");
  tree.Plug(2, "ttyUSB1");
  tree.Plug(1, "ttyACM0", Adapter{"BOARD1", "1d6b", "0104", "cdc_acm", -1});
  PortsOptions options = Options(tree);
  options.all = true;
  const Report report = RunCommand(corvane_ports::LearnSockets, options);
  EXPECT_EQ(report.code, corvane_ports::kExitOk) << report.text;
  // Sockets 1, 2 and 10 become COM1, COM2 and COM3: digit runs compare as numbers, so 10 comes
  // after 2.
  EXPECT_EQ(ReadWholeFile(tree.Ini()), Section(tree, {1, 2, 10}));

  // The station's catalogue now gives the hub's order.
  const PortCatalogue catalogue(corvane_ports::CatalogueOptions(tree.Roots(), tree.IniW()));
  EXPECT_EQ(catalogue.ComNumbers(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(catalogue.DeviceFor(3), tree.SocketLink(10));
}

// The sockets are the station's settings: a locked station keeps them (the attempt audited), an
// unlocked one audits every socket learned.
TEST(PortsLearn, ALockedStationKeepsItsSocketsAndEachLearnedOneIsAudited) {
  FakeSerialTree tree;
  tree.Plug(1, "ttyUSB0");
  PortsOptions options = Options(tree);
  options.all = true;
  std::filesystem::create_directories(std::filesystem::path(tree.Ini()).parent_path());
  // LOCKED=1 in [SECURITY] is what makes the first learn refuse.
  std::ofstream(tree.Ini()) << "[SECURITY]\nLOCKED=1\n";
  // A refused learn returns kExitUsage and leaves SERIALPORTS empty.
  Report report = RunCommand(corvane_ports::LearnSockets, options);
  EXPECT_EQ(report.code, corvane_ports::kExitUsage) << report.text;
  EXPECT_NE(report.text.find("the station is locked"), std::string::npos) << report.text;
  EXPECT_TRUE(corvane_ports::ReadSocketMap(tree.IniW(), L"SERIALPORTS").empty());

  StoreLocked(tree.IniW(), false);
  report = RunCommand(corvane_ports::LearnSockets, options);
  EXPECT_EQ(report.code, corvane_ports::kExitOk) << report.text;
  std::string audit;
  const auto logs = std::filesystem::path(tree.Ini()).parent_path() / "Logs";
  // Every file in the Logs folder beside the settings file is read, so the test does not rely on
  // how the audit names its files.
  for (const auto& entry : std::filesystem::directory_iterator(logs)) {
    audit += ReadWholeFile(entry.path());
  }
  // The refused attempt from the locked run is audited too, not only the change made after
  // unlocking.
  EXPECT_NE(audit.find("\"event\":\"refused\",\"key\":\"SERIALPORTS\""), std::string::npos)
      << audit;
  EXPECT_NE(audit.find("\"event\":\"change\",\"key\":\"SERIALPORTS/COM1\",\"old\":null,"
                       "\"new\":\"" + tree.SocketLink(1) + "\""),
            std::string::npos)
      << audit;
}

TEST(PortsLearn, NoAdapterPluggedIsAFailureAndWritesNothing) {
  FakeSerialTree tree;
  PortsOptions options = Options(tree);
  options.all = true;
  // With nothing plugged, learning fails and the settings file is not even created.
  const Report report = RunCommand(corvane_ports::LearnSockets, options);
  EXPECT_EQ(report.code, corvane_ports::kExitProblem);
  EXPECT_FALSE(std::filesystem::exists(tree.Ini()));
}

TEST(PortsLearn, ASettingsFileThatCannotBeWrittenIsAFailure) {
  FakeSerialTree tree;
  tree.Plug(1, "ttyUSB0");
  PortsOptions options = Options(tree);
  // The folder above the settings file does not exist, so saving cannot succeed.
  options.settingsFile = L"/nonexistent-corvane-folder/tarvikdebug.ini";
  options.all = true;
  Report report = RunCommand(corvane_ports::LearnSockets, options);
  EXPECT_EQ(report.code, corvane_ports::kExitProblem) << report.text;
  EXPECT_NE(report.text.find("NOT saved"), std::string::npos) << report.text;

  options.all = false;
  LearningRun learning(tree, options);
  ASSERT_TRUE(learning.WaitFor("waiting for the socket of COM1")) << learning.Report();
  tree.Plug(2, "ttyUSB1");
  // Learning one by one reports the failed save after the first socket is learned; Finish then
  // closes the input and returns kExitProblem.
  ASSERT_TRUE(learning.WaitFor("NOT saved")) << learning.Report();
  EXPECT_EQ(learning.Finish(), corvane_ports::kExitProblem) << learning.Report();
}

TEST(PortsLearn, AnAdapterMovedToAnotherSocketLeavesItsNumberWithTheSocket) {
  FakeSerialTree tree;
  tree.Plug(1, "ttyUSB0", Adapter{"AAA", "0403", "6001", "ftdi_sio", 1});
  tree.Plug(2, "ttyUSB1", Adapter{"BBB", "0403", "6001", "ftdi_sio", 1});
  tree.Plug(3, "ttyUSB2", Adapter{"CCC", "0403", "6001", "ftdi_sio", 1});
  PortsOptions options = Options(tree);
  options.all = true;
  ASSERT_EQ(RunCommand(corvane_ports::LearnSockets, options).code, corvane_ports::kExitOk);
  // Right after learning, all three sockets check as ready.
  EXPECT_EQ(RunCommand(corvane_ports::CheckPorts, options).code, corvane_ports::kExitOk);

  // The adapter of socket 2 goes into socket 4 and keeps its kernel name.
  tree.Unplug("ttyUSB1");
  tree.Plug(4, "ttyUSB1", Adapter{"BBB", "0403", "6001", "ftdi_sio", 1});
  const Report check = RunCommand(corvane_ports::CheckPorts, options);
  // The settings follow the socket, not the kernel name: ttyUSB1 is still present, yet COM2 fails
  // because socket 2 is empty.
  EXPECT_EQ(check.code, corvane_ports::kExitProblem) << check.text;
  EXPECT_NE(check.text.find("COM2    FAIL " + tree.SocketLink(2)), std::string::npos) << check.text;
  EXPECT_NE(check.text.find("absent"), std::string::npos) << check.text;
  EXPECT_NE(check.text.find("2 of 3 socket(s) ready"), std::string::npos) << check.text;

  // Learning again adds the new socket and leaves the others alone.
  const Report learn = RunCommand(corvane_ports::LearnSockets, options);
  EXPECT_EQ(learn.code, corvane_ports::kExitOk) << learn.text;
  // COM2 stays with the empty socket 2, and the new socket 4 takes the next free number, COM4.
  EXPECT_EQ(ReadWholeFile(tree.Ini()), Section(tree, {1, 2, 3, 4}));
  EXPECT_NE(learn.text.find("COM4 = " + tree.SocketLink(4) + "  (" + tree.Dir().File("dev/ttyUSB1") +
                            ", USB 0403:6001, serial BBB)"),
            std::string::npos)
      << learn.text;

  // Learning from scratch numbers the occupied sockets again.
  options.fresh = true;
  ASSERT_EQ(RunCommand(corvane_ports::LearnSockets, options).code, corvane_ports::kExitOk);
  // Learning from scratch numbers only the occupied sockets 1, 3 and 4, as COM1 to COM3.
  EXPECT_EQ(ReadWholeFile(tree.Ini()), Section(tree, {1, 3, 4}));
}

TEST(PortsLearn, OtherSectionsAndCommentsAreKeptByteForByte) {
  FakeSerialTree tree;
  tree.Plug(2, "ttyUSB0");
  tree.Plug(1, "ttyUSB1");
  // CR LF line ends, a lowercase section name, a comment and a key set by hand, all of which must
  // survive a learn.
  const std::string head =
      "; station settings\r\n"
      "[UARTOPTION]\r\n"
      "BAUDRATE = 115200   ; fast\r\n"
      "\r\n"
      "[serialports]\r\n"
      "# pinned by hand\r\n"
      "COM7 = /dev/ttyS0\r\n";
  // The last line has no line end, and it must stay that way after the write.
  const std::string tail =
      "\r\n"
      "[DOWNLOAD_OPTION]\r\n"
      "DONOT_CHECK_MD5=0";
  tree.Dir().Write("station/tarvikdebug.ini", head + tail);
  PortsOptions options = Options(tree);
  options.all = true;

  options.dryRun = true;
  const Report dry = RunCommand(corvane_ports::LearnSockets, options);
  EXPECT_EQ(dry.code, corvane_ports::kExitOk);
  EXPECT_EQ(ReadWholeFile(tree.Ini()), head + tail);
  // A dry run prints each added key after "+ ", then the whole section as it would be, with keys
  // in COM order and LF line ends, while the file stays unchanged.
  EXPECT_NE(dry.text.find("+ COM1=" + tree.SocketLink(1) + "\n+ COM2=" + tree.SocketLink(2) +
                          "\n[SERIALPORTS]\nCOM1=" + tree.SocketLink(1) + "\nCOM2=" +
                          tree.SocketLink(2) + "\nCOM7=/dev/ttyS0\n"),
            std::string::npos)
      << dry.text;

  options.dryRun = false;
  ASSERT_EQ(RunCommand(corvane_ports::LearnSockets, options).code, corvane_ports::kExitOk);
  // New keys go after the last key of the section, with the file's CR LF ends, before the blank
  // line that starts the tail.
  EXPECT_EQ(ReadWholeFile(tree.Ini()), head + "COM1=" + tree.SocketLink(1) + "\r\nCOM2=" +
                                     tree.SocketLink(2) + "\r\n" + tail);

  options.fresh = true;
  options.firstCom = 5;
  // Learning from scratch drops the key set by hand, keeps the comment, and numbers from firstCom
  // 5, giving COM5 and COM6.
  ASSERT_EQ(RunCommand(corvane_ports::LearnSockets, options).code, corvane_ports::kExitOk);
  EXPECT_EQ(ReadWholeFile(tree.Ini()),
            "; station settings\r\n[UARTOPTION]\r\nBAUDRATE = 115200   ; fast\r\n"
            "\r\n[serialports]\r\n# pinned by hand\r\nCOM5=" +
                tree.SocketLink(1) + "\r\nCOM6=" + tree.SocketLink(2) + "\r\n" + tail);
}

TEST(PortsCheck, EachProblemOfASocketFailsTheCheck) {
  enum class Node { Terminal, Folder, Fifo, File, NotATerminal };
  struct Case {
    const char* name;
    Adapter adapter;
    Node node;  // what stands at the adapter's node
    const char* expected;
  };
  const Case cases[] = {
      {"ready", Adapter{"S1", "0403", "6001", "ftdi_sio", 1}, Node::Terminal, nullptr},
      {"acm without timer", Adapter{"S2", "2e8a", "000a", "cdc_acm", -1}, Node::Terminal, nullptr},
      {"latency high", Adapter{"S3", "0403", "6001", "ftdi_sio", 16}, Node::Terminal, "low latency off: latency timer 16 ms"},
      {"not openable", Adapter{"S4", "0403", "6001", "ftdi_sio", 1}, Node::Folder, "cannot be opened"},
      {"a FIFO", Adapter{"S5", "0403", "6001", "ftdi_sio", 1}, Node::Fifo, "not a serial device: a FIFO"},
      {"a plain file", Adapter{"S6", "0403", "6001", "ftdi_sio", 1}, Node::File, "not a serial device: a regular file"},
      {"a device that is no terminal", Adapter{"S7", "0403", "6001", "ftdi_sio", 1}, Node::NotATerminal,
       "not a serial line"},
  };
  for (const Case& c : cases) {
    FakeSerialTree tree;
    // Plug returns the path of the adapter's node; the driver decides whether it is named ttyACM0
    // or ttyUSB0.
    const std::string node = tree.Plug(1, c.adapter.driver == "cdc_acm" ? "ttyACM0" : "ttyUSB0", c.adapter);
    // Each case other than Terminal replaces the node with something else at the same path.
    if (c.node != Node::Terminal) std::filesystem::remove(node);
    switch (c.node) {
      case Node::Terminal: break;
      case Node::Folder: std::filesystem::create_directory(node); break;
      case Node::Fifo: ASSERT_EQ(::mkfifo(node.c_str(), 0600), 0); break;
      case Node::File: std::ofstream(node) << "not a port\n"; break;
      // /dev/null is a character device that is not a terminal, so the check fails with "not a
      // serial line".
      case Node::NotATerminal: std::filesystem::create_symlink("/dev/null", node); break;
    }
    // The settings are written only after the node is prepared, mapping COM1 to socket 1.
    tree.Dir().Write("station/tarvikdebug.ini", Section(tree, {1}));
    const Report report = RunCommand(corvane_ports::CheckPorts, Options(tree));
    EXPECT_EQ(report.code, c.expected ? corvane_ports::kExitProblem : corvane_ports::kExitOk)
        << c.name << "\n" << report.text;
    if (c.expected) {
      EXPECT_NE(report.text.find(c.expected), std::string::npos) << c.name << "\n" << report.text;
      EXPECT_NE(report.text.find("COM1    FAIL"), std::string::npos) << c.name << "\n" << report.text;
    }
  }
}

// Every key the socket map leaves out is named with its value and fails the check; the good
// keys around it are still checked.
TEST(PortsCheck, EveryDroppedKeyIsNamed) {
  struct Case {
    const char* line;
    const char* expected;
  };
  // The cases cover a zero, a negative number, an overflowing number, a number above 256, a key
  // that is not a number, a leading zero, a wrong prefix, a duplicate of the COM1 from Section,
  // and an empty value.
  const Case cases[] = {
      {"COM0=/dev/ttyS0", "COM0=/dev/ttyS0 is left out: not a key COM1 to COM256"},
      {"COM-1=/dev/ttyS0", "COM-1=/dev/ttyS0 is left out"},
      {"COM99999999999999=/dev/ttyS0", "COM99999999999999=/dev/ttyS0 is left out"},
      {"COM257=/dev/ttyS0", "COM257=/dev/ttyS0 is left out"},
      {"COMabc=/dev/ttyS0", "COMabc=/dev/ttyS0 is left out"},
      {"COM01=/dev/ttyS0", "COM01=/dev/ttyS0 is left out"},
      {"PORT7=/dev/ttyS0", "PORT7=/dev/ttyS0 is left out"},
      {"COM1=/dev/ttyS0", "COM1=/dev/ttyS0 is left out: COM1 is given before"},
      {"COM2=", "COM2= is left out: no device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    FakeSerialTree tree;
    tree.Plug(1, "ttyUSB0", Adapter{"S1", "0403", "6001", "ftdi_sio", 1});
    // The bad line comes after a good COM1, so the test also shows that one bad key does not stop
    // the good ones being checked.
    tree.Dir().Write("station/tarvikdebug.ini", Section(tree, {1}) + c.line + "\r\n");
    const Report report = RunCommand(corvane_ports::CheckPorts, Options(tree));
    EXPECT_EQ(report.code, corvane_ports::kExitProblem) << report.text;
    EXPECT_NE(report.text.find("warning: " + tree.Ini() + ": " + c.expected), std::string::npos)
        << report.text;
    EXPECT_NE(report.text.find("COM1    ok"), std::string::npos) << report.text;
  }
  // Good keys, in any case, with blanks and CR LF, give no warning.
  FakeSerialTree tree;
  tree.Plug(1, "ttyUSB0", Adapter{"S1", "0403", "6001", "ftdi_sio", 1});
  // A lowercase section and key, blanks around '=', a comment line and CR LF ends are all
  // accepted.
  tree.Dir().Write("station/tarvikdebug.ini",
                   "[serialports]\r\n; a comment\r\ncom1 = " + tree.SocketLink(1) + "\r\n");
  const Report report = RunCommand(corvane_ports::CheckPorts, Options(tree));
  EXPECT_EQ(report.code, corvane_ports::kExitOk) << report.text;
  EXPECT_EQ(report.text.find("warning"), std::string::npos) << report.text;
}

TEST(PortsCheck, NothingLearnedIsAFailure) {
  FakeSerialTree tree;
  tree.Plug(1, "ttyUSB0", Adapter{"S1", "0403", "6001", "ftdi_sio", 1});
  const Report report = RunCommand(corvane_ports::CheckPorts, Options(tree));
  EXPECT_EQ(report.code, corvane_ports::kExitProblem);
  // The failure report names the learn command to run.
  EXPECT_NE(report.text.find("corvane-ports learn"), std::string::npos) << report.text;
}

TEST(PortsList, ShowsWhatTheSystemKnowsOfEachPort) {
  FakeSerialTree tree;
  tree.Plug(3, "ttyUSB0", Adapter{"A10K1234", "0403", "6001", "ftdi_sio", 16});
  tree.Plug(1, "ttyACM0", Adapter{"E66118", "2e8a", "000a", "cdc_acm", -1});
  // Marks ttyUSB0 as held open by process 4242, named minicom, which the listing shows as "held
  // by".
  tree.Hold(4242, "minicom", "ttyUSB0");
  tree.Dir().Write("station/tarvikdebug.ini",
                   "[SERIALPORTS]\nCOM2=" + tree.SocketLink(3) + "\nCOM5=" + tree.SocketLink(7) + "\n");
  const Report report = RunCommand(corvane_ports::ListPorts, Options(tree));
  EXPECT_EQ(report.code, corvane_ports::kExitOk);
  // Compared whole, so any change of spacing, order or wording breaks the test. The ACM adapter on
  // socket 1 is in no setting and is listed as discovered, with no number from the settings.
  const std::string expected =
      "COM2    " + tree.SocketLink(3) + "  (settings)\n"
      "        device   " + tree.Dir().File("dev/ttyUSB0") + "\n"
      "        by-path  " + tree.SocketLink(3) + "\n"
      "        by-id    " + tree.Dir().File("dev/serial/by-id/usb-Maker_A10K1234-if00-port0") + "\n"
      "        usb      0403:6001  serial A10K1234  driver ftdi_sio\n"
      "        latency  off (latency timer 16 ms)\n"
      "        held by  4242 minicom\n"
      "COM5    " + tree.SocketLink(7) + "  (settings, absent)\n"
      "COM33   " + tree.Dir().File("dev/ttyACM0") + "  (discovered)\n"
      "        by-path  " + tree.SocketLink(1) + "\n"
      "        by-id    " + tree.Dir().File("dev/serial/by-id/usb-Maker_E66118-if00-port0") + "\n"
      "        usb      2e8a:000a  serial E66118  driver cdc_acm\n"
      "        latency  n/a (no latency timer)\n"
      "        held by  nobody\n";
  EXPECT_EQ(report.text, expected);
}

// The program itself: usage errors and a learn through --root, --sys and --dev.
TEST(PortsProgram, CommandLine) {
  FakeSerialTree tree;
  tree.Plug(1, "ttyUSB0");
  std::filesystem::create_directories(tree.Dir().File("station"));
  // CORVANE_PORTS_TOOL is a macro giving the path of the built program.
  const std::string tool = CORVANE_PORTS_TOOL;
  // --sys, --dev and --proc point the program at the fake tree, and --root at the station folder
  // that holds the settings file.
  const std::string roots = " --root " + tree.Dir().File("station") + " --sys " + tree.Roots().sys +
                            " --dev " + tree.Roots().dev + " --proc " + tree.Roots().proc;
  struct Case {
    std::string args;
    int code;
  } cases[] = {{"", 2},           {" frobnicate", 2},          {" list --all", 2},
               {" learn --first 0", 2}, {" learn --count x", 2}, {" --help", 0},
               {" learn --all" + roots, 0}, {" list" + roots, 0}, {" check" + roots, 1}};
  for (const Case& c : cases) {
    // Input comes from /dev/null, so no command waits on a terminal; system returns a wait status
    // that is decoded below.
    const int status = std::system((tool + c.args + " </dev/null >/dev/null 2>&1").c_str());
    // WIFEXITED is false when the program was ended by a signal; only then is WEXITSTATUS
    // meaningful.
    ASSERT_TRUE(WIFEXITED(status)) << c.args;
    EXPECT_EQ(WEXITSTATUS(status), c.code) << c.args;
  }
  // Only the learn case writes, so the settings hold exactly socket 1 as COM1.
  EXPECT_EQ(ReadWholeFile(tree.Ini()), Section(tree, {1}));
}

}  // namespace
