// CorvaneBurnTool as a program: its start-up (logs, version), the picture it takes of itself
// mid-burn against simulated boards, and the guard that keeps one station per machine.
#include <QDate>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <string>
#include <vector>

#include "SingleInstance.h"
#include "burn_support.h"

namespace {

QProcessEnvironment ProgramEnvironment(const QString& instanceDir) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("QT_QPA_PLATFORM", "offscreen");
  env.insert("CORVANE_INSTANCE_DIR", instanceDir);
  env.insert("CORVANE_PORTS_DISCOVERY", "0");
  env.remove("CORVANE_ROOT");
  env.remove("CORVANE_PORTS_FILE");
  return env;
}

// Pixels of exactly this colour in the picture.
int CountPixels(const QImage& image, QRgb colour) {
  int count = 0;
  for (int y = 0; y < image.height(); ++y) {
    const QRgb* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) count += (line[x] & 0xFFFFFF) == (colour & 0xFFFFFF);
  }
  return count;
}

}  // namespace

class StationProgramTest : public QObject {
  Q_OBJECT

 private slots:
  void screenshotShowsTheWindowMidBurn_data();
  void screenshotShowsTheWindowMidBurn();
  void secondStartReachesTheFirstStation();
  void helpAndBadUsage();
};

void StationProgramTest::screenshotShowsTheWindowMidBurn_data() {
  QTest::addColumn<bool>("continuous");
  QTest::addColumn<bool>("stopped");
  QTest::newRow("batch") << false << false;
  QTest::newRow("continuous") << true << false;
  // Stop pressed mid-burn: burned and failed rows keep their colours, the others are stopped.
  QTest::newRow("stopped") << false << true;
}

void StationProgramTest::screenshotShowsTheWindowMidBurn() {
  QFETCH(bool, continuous);
  QFETCH(bool, stopped);
  const uint32_t seed = corvane_test::Seed();
  burntest::TempDir dir("corvane_gui_program");
  const auto station = burntest::MakeStation(dir.Path(), burntest::Layout::PartitionDigest, seed,
                                             48 * 1024);
  burntest::BoardSim sim;
  std::string error;
  // Two quick boards finish while two slow ones are still in the middle of their images.
  // Continuous: the quick sockets take a second board each while the slow ones burn their first.
  const std::string slow = continuous ? "slow=60" : "slow=25";
  std::vector<std::string> simArgs = {"--reference", station.reference, "--timeout", "60",
                                      "--fault", "COM4:" + slow, "--fault", "COM6:" + slow};
  // A person takes a third of a second at least to swap a board: one swapped in faster is taken
  // for the one that was just burned.
  if (continuous) simArgs.insert(simArgs.end(), {"--rounds", "2", "--swap-ms", "400"});
  if (stopped) simArgs.insert(simArgs.end(), {"--fault", "COM5:can=2.1"});
  QVERIFY2(sim.Start(4, 3, dir.Path(), simArgs, &error), error.c_str());
  const QString picture = QString::fromStdString(dir.Path() + "/window.png");
  QProcess program;
  program.setProcessEnvironment(ProgramEnvironment(QString::fromStdString(dir.Path())));
  program.setProcessChannelMode(QProcess::MergedChannels);
  QStringList args = {"--root", QString::fromStdString(station.root), "--ports-file",
                      QString::fromStdString(sim.PortsFile()), "--package",
                      QString::fromStdString(station.package), "--screenshot", picture,
                      "--wait-handshake", "200", "--wait-open", "2", "--wait-reopen", "5",
                      "--wait-rate", "1"};
  if (continuous) {
    args << "--continuous" << "--request-interval" << "20" << "--screenshot-limit" << "40000";
  }
  if (stopped) args << "--screenshot-stopped";
  program.start(QString::fromStdString(burntest::SiblingProgram("CorvaneBurnTool")), args);
  QVERIFY(program.waitForFinished(60000));
  const QString output = QString::fromUtf8(program.readAll());
  QCOMPARE(program.exitCode(), 0);
  QVERIFY2(output.contains(picture), qPrintable(output));

  QImage image(picture);
  QVERIFY(!image.isNull());
  image = image.convertToFormat(QImage::Format_RGB32);
  if (stopped) {
    QVERIFY2(CountPixels(image, qRgb(255, 255, 0)) == 0, "a row still burning after the stop");
    QVERIFY2(CountPixels(image, qRgb(255, 0, 0)) > 500, "no red row");
    QVERIFY2(output.contains(picture), qPrintable(output));
  } else {
    QVERIFY2(CountPixels(image, qRgb(255, 255, 0)) > 500, "no yellow row");
  }
  if (continuous) {
    // The quick sockets' boards came and went: the picture waited for them, not for its limit.
    QVERIFY2(!output.contains("time limit"), qPrintable(output));
  } else {
    QVERIFY2(CountPixels(image, qRgb(0, 255, 0)) > 500, "no green row");
  }
  sim.Finish(std::chrono::milliseconds(0));

  // The station logged into its own Logs folder, one file per severity and day.
  const QString log = QString::fromStdString(station.root) + "/Logs/INFO_Zemora-TarvikDebug-" +
                      QDate::currentDate().toString("yyyyMMdd") + ".log";
  QFile file(log);
  QVERIFY2(file.open(QIODevice::ReadOnly), qPrintable(log));
  QVERIFY(file.readAll().contains("version: V" + QByteArray(CORVANE_TEST_VERSION) + " "));
}

void StationProgramTest::secondStartReachesTheFirstStation() {
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  QProcess first;
  first.setProcessEnvironment(ProgramEnvironment(dir.path()));
  first.start(QString::fromStdString(burntest::SiblingProgram("CorvaneBurnTool")),
              {"--root", dir.path()});
  QVERIFY(first.waitForStarted());
  const QString socket =
      QDir(dir.path()).filePath(QString::fromLatin1(SingleInstance::kName) + ".sock");
  QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(socket), 20000);

  // A second station on this machine finds the first one's lock and reaches its window.
  SingleInstance second(dir.path());
  QVERIFY(!second.Claim());
  QVERIFY(second.AskFirstToRaise(10000));

  first.terminate();
  QVERIFY(first.waitForFinished(10000));
  // Its lock went with it.
  SingleInstance next(dir.path());
  QVERIFY(next.Claim());
}

void StationProgramTest::helpAndBadUsage() {
  const std::string program = burntest::SiblingProgram("CorvaneBurnTool");
  auto run = [&program](std::vector<std::string> args, std::string* output) {
    output->clear();
    args.insert(args.begin(), program);
    return burntest::RunProgram(args, output);
  };
  std::string output;
  QCOMPARE(run({"--help"}, &output), 0);
  QVERIFY(output.find("--screenshot") != std::string::npos);
  QCOMPARE(run({"--version"}, &output), 0);
  QCOMPARE(output, "CorvaneBurnTool V" + std::string(CORVANE_TEST_VERSION) + "\n");
  QCOMPARE(run({"--wait-open", "soon"}, &output), 2);
  QVERIFY(output.find("option --wait-open needs a wait in milliseconds") != std::string::npos);
  QCOMPARE(run({"--root"}, &output), 2);
  QTemporaryDir dir;
  QCOMPARE(run({"--root", dir.path().toStdString() + "/missing", "-platform", "offscreen"},
               &output),
           2);
  QVERIFY(output.find("station folder not found") != std::string::npos);
  QCOMPARE(run({"--no-such-option", "-platform", "offscreen"}, &output), 2);
  QVERIFY(output.find("unknown argument --no-such-option") != std::string::npos);
}

QTEST_MAIN(StationProgramTest)
#include "station_program_test.moc"
#include "test_environment.h"
