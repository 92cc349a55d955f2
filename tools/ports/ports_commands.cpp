/*
 * Carries out the three corvane-ports commands against the serial devices under options.roots and
 * the socket map kept in one section of the station's settings file. list scans and describes each
 * port it finds. learn reads the current map and feeds the sockets present, either all at once or
 * as they appear, to a SocketLearner; it writes each new result back at once and audits every
 * changed COM number. check reads the same map and opens each learned device to show it is
 * present, a terminal character device, on low latency and not shared with another COM number.
 * Reports go to out, and each command returns a code from ports_commands.h.
 */
#include "ports_commands.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "package/AuditLog.h"
#include "package/SettingsLock.h"
#include "ports/socket_map.h"
#include "zemora/code_page.h"

namespace corvane_ports {
namespace {

constexpr const char* kProgram = "corvane-ports";

// The station folder of a settings file, where its audit goes.
std::wstring SettingsFolder(const std::wstring& settingsFile) {
  // "/a/b/tarvikdebug.ini" gives "/a/b"; a bare file name with no slash gives ".", the current
  // folder.
  const size_t slash = settingsFile.find_last_of(L'/');
  return slash == std::wstring::npos ? L"." : settingsFile.substr(0, slash);
}

const char* SourceText(PortSource source) {
  switch (source) {
    case PortSource::PortsFile: return "ports file";
    case PortSource::Settings: return "settings";
    case PortSource::Discovered: return "discovered";
  }
  return "";
}

std::string LatencyText(const SerialDevice& d) {
  // A negative timer means the device has none, so neither on nor off is claimed; otherwise
  // LowLatencyOn decides, giving for example "on (latency timer 1 ms)".
  if (d.latencyTimerMs < 0) return "n/a (no latency timer)";
  return std::string(LowLatencyOn(d) ? "on" : "off") + " (latency timer " +
         std::to_string(d.latencyTimerMs) + " ms)";
}

std::string Or(const std::string& text, const char* none) { return text.empty() ? none : text; }

std::string Joined(const std::vector<std::string>& items, const char* separator) {
  std::string text;
  // The separator goes before every item but the first, so {"a","b"} gives "a, b" and an empty
  // list gives "".
  for (const auto& item : items) text += (text.empty() ? "" : separator) + item;
  return text;
}

// "0403:6001 serial A10K1234" for the learned socket's report.
std::string Identity(const SystemRoots& roots, const std::string& path) {
  const SerialDevice d = Describe(roots, path);
  // The resolved node is preferred over the device name; the USB id and serial are added only when
  // known.
  std::string text = d.node.empty() ? d.device : d.node;
  if (!d.usbId.empty()) text += ", USB " + d.usbId;
  if (!d.serial.empty()) text += ", serial " + d.serial;
  return text;
}

void PrintEvent(FILE* out, const SystemRoots& roots, const SocketLearner::Event& e) {
  using Kind = SocketLearner::Event::Kind;
  switch (e.kind) {
    case Kind::Assigned:
      // Assigned, AlreadyMapped and NoNumberLeft each concern a single socket, read from paths[0];
      // Several lists every socket that appeared together.
      std::fprintf(out, "COM%d = %s  (%s)\n", e.com, e.paths[0].c_str(),
                   Identity(roots, e.paths[0]).c_str());
      break;
    case Kind::AlreadyMapped:
      std::fprintf(out, "COM%d = %s  (learned before, kept)\n", e.com, e.paths[0].c_str());
      break;
    case Kind::Several:
      std::fprintf(out, "%zu sockets appeared at once (%s): none learned; unplug them and plug "
                   "one at a time\n", e.paths.size(), Joined(e.paths, ", ").c_str());
      break;
    case Kind::NoNumberLeft:
      std::fprintf(out, "no free COM number left for %s\n", e.paths[0].c_str());
      break;
  }
  std::fflush(out);
}

// Waits up to waitMs for the operator's line; true when input ended or a line came.
bool OperatorDone(int fd, int waitMs) {
  // Without an input, poll with no descriptors just sleeps for waitMs. Learning then ends only by
  // count, a full map or a failed write.
  if (fd < 0) {
    ::poll(nullptr, 0, waitMs);
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return false;
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  // End of input (0) or a read error ends learning, as does any chunk holding a newline; text
  // without a newline is read and dropped.
  return n <= 0 || std::memchr(buffer, '\n', static_cast<size_t>(n)) != nullptr;
}

std::string Utf8(const std::wstring& text) { return Zemora::Unicode_to_UTF8(text); }

const char* FileKind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  return "not a character device";
}

}  // namespace

int ListPorts(const PortsOptions& options, FILE* out) {
  // Ports come from the settings file as well as from discovery, as SourceText shows; an absent
  // port gets only its header line.
  const auto ports = ScanPorts(options.roots, CatalogueOptions(options.roots, options.settingsFile));
  if (ports.empty()) {
    std::fprintf(out, "no serial ports found (no USB serial adapter plugged, none configured)\n");
    return kExitOk;
  }
  for (const SerialDevice& d : ports) {
    std::fprintf(out, "COM%-4d %s  (%s%s)\n", d.com, d.device.c_str(), SourceText(d.source),
                 d.present ? "" : ", absent");
    if (!d.present) continue;
    if (!d.node.empty() && d.node != d.device) std::fprintf(out, "        device   %s\n", d.node.c_str());
    std::fprintf(out, "        by-path  %s\n", Or(d.byPath, "-").c_str());
    std::fprintf(out, "        by-id    %s\n", Or(d.byId, "-").c_str());
    std::fprintf(out, "        usb      %s  serial %s  driver %s\n", Or(d.usbId, "-").c_str(),
                 Or(d.serial, "-").c_str(), Or(d.driver, "-").c_str());
    std::fprintf(out, "        latency  %s\n", LatencyText(d).c_str());
    std::fprintf(out, "        held by  %s\n", Or(Joined(d.holders, ", "), "nobody").c_str());
  }
  return kExitOk;
}

int LearnSockets(const PortsOptions& options, FILE* out) {
  // The sockets are the station's settings: on a locked one only an engineer changes them.
  const std::wstring station = SettingsFolder(options.settingsFile);
  // A dry run writes nothing, so it is allowed on a locked station. A real run is refused, audited
  // as refused, and ends as a usage error.
  if (!options.dryRun && ReadSettingsLock(options.settingsFile).locked) {
    AppendAudit(station, kProgram, {"refused", Utf8(options.section), std::nullopt, std::nullopt,
                                    "learn: the station is locked"});
    std::fprintf(out, "the station is locked: its sockets are not learned (an engineer unlocks it "
                      "with corvane-station unlock)\n");
    return kExitUsage;
  }
  // before is the map as the file holds it. written tracks what was last saved, so save writes
  // only the difference up to learner.Result().
  const SocketMap before = ReadSocketMap(options.settingsFile, options.section);
  SocketLearner learner(before, options.fresh, options.firstCom);
  SocketMap written = before;
  bool writeFailed = false;
  // Each learned socket is written at once, so that an interrupted session loses nothing.
  auto save = [&] {
    // Nothing is written in a dry run, after a failed write, or when the result equals what was
    // last saved.
    if (options.dryRun || writeFailed || written == learner.Result()) return;
    if (!WriteSocketMap(options.settingsFile, options.section, written, learner.Result())) {
      writeFailed = true;
      std::fprintf(out, "cannot write %s: the sockets are NOT saved\n",
                   Utf8(options.settingsFile).c_str());
      std::fflush(out);
      return;
    }
    // One audit entry is added per changed COM number, keyed like "SERIALPORTS/COM3"; an empty old
    // or new path is logged as no value.
    for (const MapChange& change : Changes(written, learner.Result())) {
      const auto value = [](const std::string& path) {
        return path.empty() ? std::nullopt : std::optional<std::string>(path);
      };
      AppendAudit(station, kProgram,
                  {"change", Utf8(options.section) + "/" + "COM" + std::to_string(change.com),
                   value(change.before), value(change.after), ""});
    }
    written = learner.Result();
  };

  if (options.all) {
    const auto sockets = PresentSockets(options.roots);
    if (sockets.empty()) {
      std::fprintf(out, "no socket holds an adapter (nothing under %s/serial/by-path)\n",
                   options.roots.dev.c_str());
      return kExitProblem;
    }
    // --all hands every present socket to the learner at once; its result is saved only by the
    // final save below.
    for (const auto& event : learner.AssignAll(sockets)) PrintEvent(out, options.roots, event);
  } else {
    // The sockets already plugged in are observed before the operator is asked to plug anything,
    // and the events of this first observation are not printed.
    learner.Observe(PresentSockets(options.roots));
    std::fprintf(out, "Plug the adapters or boards one after another, in socket order%s.\n",
                 options.count > 0 ? "" : "; press Enter when done");
    std::fflush(out);
    // -1 matches no COM number, so the first pass always prints a prompt. Later prompts appear
    // only when the next free number changes, and a next free number of 0 means every number is
    // taken.
    int prompted = -1;
    // The loop ends on a failed write, on reaching --count, on the operator's line or end of
    // input, or when no number is left.
    while (!writeFailed && (options.count <= 0 || learner.AssignedCount() < options.count)) {
      if (learner.NextFree() != prompted) {
        prompted = learner.NextFree();
        if (prompted == 0) {
          std::fprintf(out, "every COM number is taken\n");
          break;
        }
        std::fprintf(out, "waiting for the socket of COM%d ...\n", prompted);
        std::fflush(out);
      }
      if (OperatorDone(options.inputFd, options.pollMs)) break;
      for (const auto& event : learner.Observe(PresentSockets(options.roots))) {
        PrintEvent(out, options.roots, event);
      }
      save();
    }
  }

  // Changes are counted against the map as it was before learning, so the summary includes those
  // already saved inside the loop.
  const auto changes = Changes(before, learner.Result());
  if (options.dryRun) {
    std::fprintf(out, "dry run: %s is not changed; it would read\n",
                 Utf8(options.settingsFile).c_str());
    for (const MapChange& c : changes) {
      if (!c.before.empty()) std::fprintf(out, "- COM%d=%s\n", c.com, c.before.c_str());
      if (!c.after.empty()) std::fprintf(out, "+ COM%d=%s\n", c.com, c.after.c_str());
    }
    std::fputs(SectionText(options.section, learner.Result()).c_str(), out);
    return kExitOk;
  }
  // Saves whatever the loop or --all left unsaved; a failed write ends with a problem status
  // instead of the summary.
  save();
  if (writeFailed) return kExitProblem;
  std::fprintf(out, "%zu change(s) written to %s\n", changes.size(),
               Utf8(options.settingsFile).c_str());
  return kExitOk;
}

int CheckPorts(const PortsOptions& options, FILE* out) {
  // A key the map drops leaves its socket unused without a word: each is named, and fails the
  // check.
  const std::vector<std::string> dropped = DroppedSocketKeys(options.settingsFile, options.section);
  for (const std::string& text : dropped) {
    std::fprintf(out, "warning: %s: %s\n", Utf8(options.settingsFile).c_str(), text.c_str());
  }
  const SocketMap map = ReadSocketMap(options.settingsFile, options.section);
  if (map.empty()) {
    std::fprintf(out, "no sockets learned in %s; run 'corvane-ports learn'\n",
                 Utf8(options.settingsFile).c_str());
    return kExitProblem;
  }
  std::map<std::string, int> owners;  // device -> first COM number on it
  int ready = 0;
  for (const auto& [com, path] : map) {
    const SerialDevice d = Describe(options.roots, path);
    std::vector<std::string> problems;
    if (!d.present) {
      problems.emplace_back("absent: nothing plugged into this socket");
    } else {
      // O_NONBLOCK keeps open from waiting on modem lines, and O_NOCTTY keeps the port from
      // becoming the controlling terminal. The descriptor is used only for the tests below and is
      // then closed.
      const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        std::string reason = std::string("cannot be opened: ") + std::strerror(error);
        if (error == EACCES || error == EPERM) {
          reason += " (add the operator to group dialout: sudo adduser $USER dialout, then log in "
                    "again)";
        }
        problems.push_back(reason);
      } else {
        // A FIFO or a plain file opens as well; only a terminal device is a serial line.
        struct stat info {};
        if (::fstat(fd, &info) != 0 || !S_ISCHR(info.st_mode)) {
          problems.push_back(std::string("not a serial device: ") + FileKind(info.st_mode));
        } else if (!::isatty(fd)) {
          problems.emplace_back("not a serial line: the device does not answer as a terminal");
        }
        ::close(fd);
      }
      // Runs for every present device, whether or not the open succeeded.
      if (!LowLatencyOn(d)) {
        problems.push_back("low latency off: latency timer " + std::to_string(d.latencyTimerMs) +
                           " ms (the package's udev rule sets 1 ms; replug the adapter)");
      }
      // Catches two COM keys that resolve to one device: if COM1 and COM3 both lead to
      // /dev/ttyUSB0 and COM1 is met first, COM3 fails with "same device as COM1".
      const std::string key = d.node.empty() ? path : d.node;
      const auto [it, first] = owners.emplace(key, com);
      if (!first) problems.push_back("same device as COM" + std::to_string(it->second));
    }
    if (problems.empty()) ++ready;
    std::fprintf(out, "COM%-4d %-4s %s\n", com, problems.empty() ? "ok" : "FAIL", path.c_str());
    for (const auto& problem : problems) std::fprintf(out, "        %s\n", problem.c_str());
  }
  std::fprintf(out, "%d of %zu socket(s) ready\n", ready, map.size());
  // Success needs every socket ready and no dropped keys, so a warning alone makes the exit code a
  // problem.
  return ready == static_cast<int>(map.size()) && dropped.empty() ? kExitOk : kExitProblem;
}

}  // namespace corvane_ports
