#pragma once
// Which physical socket serves which COM number. A socket is named by its stable device link
// (/dev/serial/by-path/...: the USB port chain, not the order the kernel found the adapters), and
// the station's settings file keeps the mapping as "COMn=LINK" keys of its [SERIALPORTS] section.
// The learner is pure: it is told which socket links are present and answers what it assigned.
#include <map>
#include <string>
#include <vector>

namespace corvane_ports {

// COM number -> device path.
using SocketMap = std::map<int, std::string>;

// Socket order: digit runs compare as numbers, so "...usb-0:1.2:1.0" comes before "...usb-0:1.10:1.0".
bool SocketOrderLess(const std::string& a, const std::string& b);

// The "COMn" keys of the section (values trimmed, empty ones skipped).
SocketMap ReadSocketMap(const std::wstring& iniPath, const std::wstring& section);

struct MapChange {
  int com;
  std::string before;  // "" when the key is new
  std::string after;   // "" when the key goes
};
// What ReadSocketMap leaves out of the section, one text per key naming it and its value: a key
// that is not COMn with n from 1 to the last COM number (COM0, COM-1, COM06, COMabc, a huge n),
// an empty value, or a second key of a number (the first is used).
std::vector<std::string> DroppedSocketKeys(const std::wstring& iniPath, const std::wstring& section);

std::vector<MapChange> Changes(const SocketMap& before, const SocketMap& after);

// Writes the changes from `before` to `after` into the section through the INI store, which keeps
// every other line of the file byte for byte and replaces the file atomically. The store reports
// no failure, so the section is read back: false when it does not hold `after` (no such folder,
// no right to write).
bool WriteSocketMap(const std::wstring& iniPath, const std::wstring& section,
                    const SocketMap& before, const SocketMap& after);

// The section's lines as they will read, for a dry run.
std::string SectionText(const std::wstring& section, const SocketMap& map);

class SocketLearner {
 public:
  struct Event {
    enum class Kind {
      Assigned,       // paths[0] got COM `com`
      AlreadyMapped,  // paths[0] keeps COM `com`
      Several,        // these appeared together while learning one by one: none assigned
      NoNumberLeft,   // paths[0] found no free COM number
    };
    Kind kind;
    int com = 0;
    std::vector<std::string> paths;
  };

  // existing: the mapping in the file; fresh: forget it and number from firstCom again. New
  // sockets get the lowest free number from firstCom on, so learned sockets keep their numbers.
  SocketLearner(SocketMap existing, bool fresh, int firstCom);

  // Every present socket at once, in socket order.
  std::vector<Event> AssignAll(std::vector<std::string> present);
  // One after another: the first call only notes what is plugged already (that is not learned
  // unless it is unplugged and plugged again); each later call assigns the one socket that
  // appeared since. Sockets that appear together are refused until they are unplugged again.
  std::vector<Event> Observe(const std::vector<std::string>& present);

  const SocketMap& Result() const { return result_; }
  int AssignedCount() const { return assigned_; }
  // The number the next new socket gets; 0 when none is left.
  int NextFree() const;

 private:
  Event Assign(const std::string& path);

  SocketMap result_;
  int firstCom_;
  int assigned_ = 0;
  bool started_ = false;
  std::vector<std::string> seen_;     // present and already handled (or there at the start)
  std::vector<std::string> refused_;  // appeared together; waiting to be unplugged
};

}  // namespace corvane_ports
