#pragma once
// A simulated board's end of its serial line: the master side of a pseudo-terminal whose slave
// path the station opens like any serial device. The board keeps a slave descriptor of its own
// open, so the line survives the station closing and reopening its port, and the terminal settings
// the station puts on the line (its rate above all) can be read back here.
#include <cstdint>
#include <memory>
#include <string>

namespace boardsim {

class PtyLine {
 public:
  // Creates a line in raw mode; on failure returns nothing and says why.
  static std::unique_ptr<PtyLine> Open(std::string& error);
  PtyLine() = default;  // closed; Open makes a working one
  ~PtyLine();
  PtyLine(const PtyLine&) = delete;
  PtyLine& operator=(const PtyLine&) = delete;

  // The board's descriptor (non-blocking); -1 once closed.
  int Fd() const { return master_; }
  // Device path for the station, e.g. /dev/pts/7.
  const std::string& Path() const { return path_; }
  // Rate the station has put on the line; 0 when it cannot be read.
  std::uint32_t HostRate() const;
  // Bytes the board wrote that the station has not read yet.
  int Unread() const;
  // Pulls the plug: the station's reads and writes fail from now on.
  void Close();

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

// Rate set on a terminal descriptor (any rate, standard or not); 0 when it cannot be read.
std::uint32_t ReadLineRate(int fd);

}  // namespace boardsim
