// The COM number catalogue: ports files, the settings section, discovery under a fake sysfs.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "temp_dir.h"
#include "uart/PortCatalogue.h"

namespace {

// Sets an environment variable, or removes it when value is null, for the guard's lifetime. The
// destructor puts back the old value, or the variable's absence. The old value is copied because
// setenv may invalidate getenv's pointer. name_ is kept as a pointer, so the name must outlive the
// guard.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Flattens the entries to "COMn=device;" in list order, so a single string comparison checks both
// the content and the order.
std::string Describe(const std::vector<PortEntry>& entries) {
  std::string text;
  for (const auto& e : entries) text += "COM" + std::to_string(e.comNumber) + "=" + e.device + ";";
  return text;
}

// A fake /sys/class/tty and /dev holding the named devices.
struct FakeSystem {
  TempDir dir;
  PortCatalogueOptions options;
  FakeSystem() {
    // Environment variables are ignored by default, so the variables of the process running the
    // tests cannot add ports.
    options.useEnvironment = false;
    options.sysClassTty = dir.File("sys");
    options.devDir = dir.File("dev");
    std::filesystem::create_directories(options.sysClassTty);
    std::filesystem::create_directories(options.devDir);
  }
  std::string Dev(const std::string& name) const { return options.devDir + "/" + name; }
  // Discovery needs both the sysfs entry and the /dev node. Plug creates both, and Unplug removes
  // both.
  void Plug(const std::string& name) {
    std::filesystem::create_directories(options.sysClassTty + "/" + name);
    dir.Write("dev/" + name, "");
  }
  void Unplug(const std::string& name) {
    std::filesystem::remove_all(options.sysClassTty + "/" + name);
    std::filesystem::remove(Dev(name));
  }
};

}  // namespace

// A COM name is read without regard to case and with outer spaces trimmed, and it must be COM1 to
// COM256. Anything else, including inner spaces or trailing letters, gives 0.
TEST(PortCatalogue, ComNames) {
  struct Case {
    const char* name;
    int number;
  } cases[] = {{"COM1", 1},  {"com12", 12}, {" COM3 ", 3}, {"COM256", 256}, {"COM257", 0},
               {"COM0", 0},  {"COM", 0},    {"COM-1", 0},  {"COMx", 0},     {"LPT1", 0},
               {"COM1a", 0}, {"COM 1", 0},  {"", 0},       {"COM99999", 0}};
  for (const auto& c : cases) EXPECT_EQ(PortCatalogue::ParseComName(c.name), c.number) << c.name;
}

// Kernel names go to whichever adapter the kernel finds next; stable links name a socket or an
// adapter, and other devices are not USB serial adapters.
TEST(PortCatalogue, KernelNames) {
  // Only ttyUSB or ttyACM followed by digits counts as a kernel name, in any directory. A trailing
  // slash or a missing number does not count.
  struct Case {
    const char* device;
    bool kernelName;
  } cases[] = {{"/dev/ttyUSB0", true},
               {"/dev/ttyACM12", true},
               {"ttyUSB3", true},
               {" /dev/ttyUSB1 ", true},
               {"/tmp/station/ttyACM0", true},
               {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0", false},
               {"/dev/serial/by-id/usb-FTDI_FT232R_A1B2-if00-port0", false},
               {"/dev/ttyS0", false},
               {"/dev/pts/3", false},
               {"/dev/ttyUSB", false},
               {"/dev/ttyUSBx", false},
               {"/dev/ttyUSB1/", false},
               {"", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(PortCatalogue::IsKernelName(c.device), c.kernelName) << c.device;
  }
}

TEST(PortCatalogue, PortsTextSkipsWhatIsNotComEqualsDevice) {
  // CRLF endings, comments, blank lines and spaces around either side of '=' are tolerated. Lines
  // with a non-COM key, no '=', an empty device or COM0 are skipped. Order follows the text.
  const auto entries = PortCatalogue::ParsePortsText(
      "# simulated boards\r\n"
      "COM3=/dev/pts/7\r\n"
      "\n"
      "  com5 =  /dev/pts/9  \n"
      "FOO=/dev/pts/1\n"
      "COM6\n"
      "COM7=\n"
      "COM0=/dev/pts/2\n"
      "COM8=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0");
  EXPECT_EQ(Describe(entries),
            "COM3=/dev/pts/7;COM5=/dev/pts/9;"
            "COM8=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1.2:1.0-port0;");
}

TEST(PortCatalogue, ExplicitSourcesInOrderAndFirstNameWins) {
  FakeSystem sys;
  const std::string a = sys.dir.Write("dev/a", ""), b = sys.dir.Write("dev/b", ""),
                    c = sys.dir.Write("dev/c", ""), d = sys.dir.Write("dev/d", "");
  // The ports file names COM9 twice. Only the first, device a, is kept, and later sources cannot
  // take COM9 or COM2 either.
  sys.options.portsFile =
      sys.dir.Write("ports.txt", "COM9=" + a + "\nCOM2=" + b + "\nCOM9=" + c + "\n");
  const std::string envFile = sys.dir.Write("env.txt", "COM4=" + c + "\nCOM2=" + d + "\n");
  sys.options.settingsFile = L"";
  {
    // Only the [serialports] section is read, so BAUDRATE under [UARTOPTION] adds no port. COM4
    // there is ignored because the environment's file already gave COM4.
    const std::string ini = sys.dir.Write("tarvikdebug.ini",
                                          "[UARTOPTION]\nBAUDRATE=115200\n[serialports]\n"
                                          "COM1 = " +
                                              d + "\nCOM4=" + a + "\nCOM7=/dev/missing\n");
    sys.options.settingsFile = std::wstring(ini.begin(), ini.end());
  }
  sys.options.useEnvironment = true;
  EnvGuard env("CORVANE_PORTS_FILE", envFile.c_str());
  PortCatalogue catalogue(sys.options);
  // Sources are taken in the order ports file, then environment file, then settings. Device c,
  // dropped under the repeated COM9, is still kept for COM4.
  EXPECT_EQ(Describe(catalogue.List()),
            "COM9=" + a + ";COM2=" + b + ";COM4=" + c + ";COM1=" + d + ";");
  EXPECT_EQ(catalogue.List()[3].source, PortSource::Settings);
  // An explicit device that is absent is not listed, but its number still names it.
  EXPECT_EQ(catalogue.DeviceFor(7), "/dev/missing");
  EXPECT_EQ(catalogue.DeviceFor(8), "");
  EXPECT_EQ(catalogue.Resolve("com2"), b);
  // A name that is not a COM name is returned as it was given.
  EXPECT_EQ(catalogue.Resolve("/dev/ttyS0"), "/dev/ttyS0");
  // ComNumbers lists only present ports, in list order. COM7's absent device is left out.
  EXPECT_EQ(catalogue.ComNumbers(), (std::vector<int>{9, 2, 4, 1}));
  // Sockets whose device comes with the board are known while absent, in the same order.
  EXPECT_EQ(catalogue.KnownComNumbers(), (std::vector<int>{9, 2, 4, 1, 7}));
}

TEST(PortCatalogue, DiscoveredDevicesKeepTheirNumbers) {
  // Each numbered node must match the pattern: ttyUSBn gets COM n+1, and ttyACM0 gets COM33.
  // ttyS0, ttyUSBx and console are not discovered.
  FakeSystem sys;
  for (const char* name :
       {"ttyUSB0", "ttyUSB1", "ttyUSB3", "ttyACM0", "ttyS0", "ttyUSBx", "console"})
    sys.Plug(name);
  PortCatalogue catalogue(sys.options);
  EXPECT_EQ(Describe(catalogue.List()),
            "COM1=" + sys.Dev("ttyUSB0") + ";COM2=" + sys.Dev("ttyUSB1") +
                ";COM4=" + sys.Dev("ttyUSB3") + ";COM33=" + sys.Dev("ttyACM0") + ";");
  // Unplugging one adapter renumbers no other.
  sys.Unplug("ttyUSB0");
  // The catalogue was built before the unplug, yet COM1 now resolves to nothing, so each look-up
  // checks the system again.
  EXPECT_EQ(catalogue.DeviceFor(2), sys.Dev("ttyUSB1"));
  EXPECT_EQ(catalogue.DeviceFor(1), "");
  // A device listed under /sys but without its node is not a port.
  std::filesystem::remove(sys.Dev("ttyUSB3"));
  EXPECT_EQ(catalogue.DeviceFor(4), "");
}

// Explicit numbers are taken first. A discovered device whose number is taken gets the lowest free
// one, and a device already named through a link is not discovered again.
TEST(PortCatalogue, DiscoveryYieldsToExplicitNumbersAndDevices) {
  FakeSystem sys;
  for (const char* name : {"ttyUSB0", "ttyUSB1", "ttyUSB2"}) sys.Plug(name);
  // COM1 is pinned to another device; ttyUSB1 is named explicitly through a stable link.
  const std::string other = sys.dir.Write("dev/other", "");
  std::filesystem::create_directories(sys.dir.File("dev/serial/by-path"));
  const std::string link = sys.dir.File("dev/serial/by-path/hub-port2");
  std::filesystem::create_symlink(sys.Dev("ttyUSB1"), link);
  sys.options.portsFile = sys.dir.Write("ports.txt", "COM1=" + other + "\nCOM12=" + link + "\n");
  PortCatalogue catalogue(sys.options);
  EXPECT_EQ(Describe(catalogue.List()), "COM1=" + other + ";COM12=" + link +
                                            ";COM2=" + sys.Dev("ttyUSB0") +
                                            ";COM3=" + sys.Dev("ttyUSB2") + ";")
      << "ttyUSB0 wanted COM1, taken: it gets the lowest free number";

  sys.options.discover = false;
  EXPECT_EQ(PortCatalogue(sys.options).List().size(), 2u);
  sys.options.discover = true;
  // The environment switch turns discovery off even with discover true, and even though
  // useEnvironment is false in FakeSystem.
  EnvGuard off("CORVANE_PORTS_DISCOVERY", "0");
  EXPECT_EQ(PortCatalogue(sys.options).List().size(), 2u);
}

TEST(PortCatalogue, DefaultOptionsAreProcessWide) {
  FakeSystem sys;
  const std::string dev = sys.dir.Write("dev/board", "");
  sys.options.portsFile = sys.dir.Write("ports.txt", "COM5=" + dev + "\n");
  // The process-wide defaults are saved and put back, so later tests in this process see the
  // defaults unchanged. A failing EXPECT does not stop the test, so the restore still runs.
  const PortCatalogueOptions saved = PortCatalogue::DefaultOptions();
  PortCatalogue::SetDefaultOptions(sys.options);
  EXPECT_EQ(PortCatalogue().DeviceFor(5), dev);
  PortCatalogue::SetDefaultOptions(saved);
}

TEST(PortCatalogue, UnreadablePortsFileGivesNoEntries) {
  FakeSystem sys;
  sys.options.portsFile = sys.dir.File("missing.txt");
  // A ports file that cannot be read gives an empty list, not an error.
  EXPECT_TRUE(PortCatalogue(sys.options).List().empty());
}

// One look-up of the port list reads the settings file once, not once per COM number: counted
// by the kernel's notices of the file's opens.
TEST(PortCatalogue, SettingsFileIsReadOncePerLookup) {
  FakeSystem sys;
  const std::string a = sys.dir.Write("dev/a", "");
  // COM200 is within the accepted 1 to 256, so the settings entry is kept.
  const std::string ini = sys.dir.Write("tarvikdebug.ini", "[serialports]\nCOM200=" + a + "\n");
  sys.options.settingsFile = std::wstring(ini.begin(), ini.end());
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, ini.c_str(), IN_OPEN), 0);
  // Drains every pending event without blocking. Each event is sizeof(inotify_event) plus its name
  // length. The count covers only opens since the last drain.
  const auto opens = [watch] {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->mask & IN_OPEN) ++count;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  };
  const PortCatalogue catalogue(sys.options);
  EXPECT_EQ(catalogue.ComNumbers(), std::vector<int>{200});
  // Building the catalogue and listing its numbers opened the settings file once.
  EXPECT_EQ(opens(), 1);
  EXPECT_EQ(catalogue.DeviceFor(200), a);
  // The count restarts at each drain, so this 1 is a separate open for the DeviceFor look-up.
  EXPECT_EQ(opens(), 1);
  close(watch);
}
