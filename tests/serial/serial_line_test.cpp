// The platform seam on pseudo-terminals: exclusive opening, probing, any rate, hang-up, wake-up.
#include "platform/serial_line.h"

#include <gtest/gtest.h>

#include <thread>

#include "line_probe.h"
#include "pty_device.h"

using namespace serial_line;
using corvane_test::PtyDevice;

// ProbeDevice reports 1 for a free line, 0 while another SerialLine holds it, and -1 for a path
// that is absent or not a serial line; after Close the same path can be opened again.
TEST(SerialLine, OpensExclusivelyAndProbeTellsFreeBusyAbsent) {
  PtyDevice pty;
  EXPECT_EQ(ProbeDevice(pty.Device()), 1);
  SerialLine first;
  LineError error;
  ASSERT_TRUE(first.Open(pty.Device(), &error)) << error.Describe();
  EXPECT_EQ(ProbeDevice(pty.Device()), 0);

  SerialLine second;
  // The open is exclusive: a second holder fails with EBUSY even though the device exists and is a
  // serial line.
  EXPECT_FALSE(second.Open(pty.Device(), &error));
  EXPECT_EQ(error.code, EBUSY) << error.Describe();

  first.Close();
  EXPECT_EQ(ProbeDevice(pty.Device()), 1);
  EXPECT_TRUE(second.Open(pty.Device(), &error)) << error.Describe();

  EXPECT_EQ(ProbeDevice("/nonexistent/ttyUSB9"), -1);
  // /dev/null opens as a file but fails the termios2 query, so the error records that ioctl as the
  // failing call.
  EXPECT_EQ(ProbeDevice("/dev/null"), -1);  // not a serial line
  SerialLine notSerial;
  EXPECT_FALSE(notSerial.Open("/dev/null", &error));
  EXPECT_EQ(error.call, "ioctl(TCGETS2)");
}

TEST(SerialLine, AnyRateIsHeldExactly) {
  PtyDevice pty;
  SerialLine line;
  LineError error;
  ASSERT_TRUE(line.Open(pty.Device(), &error)) << error.Describe();
  struct Case {
    unsigned rate;
    bool numeric;
  };
  // numeric marks rates with no classic B-code (380400, 250000, 12345), which the probe sees set
  // as a plain number; Read must still give back the exact rate.
  for (const Case c :
       {Case{9600, false}, Case{115200, false}, Case{380400, true}, Case{921600, false},
        Case{1500000, false}, Case{250000, true}, Case{12345, true}}) {
    SCOPED_TRACE(c.rate);
    LineSettings settings;
    settings.baudRate = c.rate;
    ASSERT_TRUE(line.Apply(settings, &error)) << error.Describe();
    const ProbedLine probed = ProbeLine(pty.Master());
    ASSERT_TRUE(probed.ok);
    EXPECT_EQ(probed.rate, c.rate);
    EXPECT_EQ(probed.numericRate, c.numeric);
    LineSettings back;
    ASSERT_TRUE(line.Read(&back, &error));
    EXPECT_EQ(back.baudRate, c.rate);
  }
  // Apply refuses a zero rate and nine data bits, each on settings otherwise left at their
  // defaults.
  LineSettings zero;
  zero.baudRate = 0;
  EXPECT_FALSE(line.Apply(zero, &error));
  LineSettings nineBits;
  nineBits.dataBits = 9;
  EXPECT_FALSE(line.Apply(nineBits, &error));
}

TEST(SerialLine, LowLatencyIsNotSupportedOnPseudoTerminals) {
  PtyDevice pty;
  SerialLine line;
  LineError error;
  ASSERT_TRUE(line.Open(pty.Device(), &error));
  // Pseudo-terminals lack the serial-info ioctl, so the result is NotSupported rather than a
  // failure, with the call named.
  EXPECT_EQ(line.SetLowLatency(&error), LowLatencyResult::NotSupported);
  EXPECT_EQ(error.call, "ioctl(TIOCGSERIAL)");
}

TEST(SerialLine, HangUpFailsReadAndWrite) {
  PtyDevice pty;
  SerialLine line;
  LineError error;
  ASSERT_TRUE(line.Open(pty.Device(), &error));
  ASSERT_TRUE(pty.Write("ab"));
  unsigned char buffer[16];
  EXPECT_TRUE(line.Wait(kWaitReadable, 2000) & kWaitReadable);
  EXPECT_EQ(line.ReadSome(buffer, sizeof buffer, &error), 2);
  // ReadSome gives 0, not -1, on an open line with nothing waiting, which tells it apart from the
  // hang-up below.
  EXPECT_EQ(line.ReadSome(buffer, sizeof buffer, &error), 0);  // nothing waiting

  pty.Unplug();
  // After Unplug the wait reports the hang-up bit, and both reads and writes then fail with -1 and
  // a described error.
  EXPECT_TRUE(line.Wait(kWaitReadable, 2000) & kWaitHangup);
  EXPECT_EQ(line.ReadSome(buffer, sizeof buffer, &error), -1);
  EXPECT_EQ(line.WriteSome("x", 1, &error), -1);
  EXPECT_FALSE(error.text.empty());
}

TEST(SerialLine, WakeEndsAWaitFromAnotherThread) {
  PtyDevice pty;
  SerialLine line;
  LineError error;
  ASSERT_TRUE(line.Open(pty.Device(), &error));
  EXPECT_EQ(line.Wait(kWaitReadable | kWaitWoken, 10), kWaitTimeout);
  std::thread waker([&] { line.Wake(); });
  // Wake from another thread ends a wait that asked for kWaitWoken, well before its limit.
  EXPECT_TRUE(line.Wait(kWaitReadable | kWaitWoken, 5000) & kWaitWoken);
  waker.join();
  // Consumed: the next wait times out again.
  EXPECT_EQ(line.Wait(kWaitReadable | kWaitWoken, 10), kWaitTimeout);
}
