// The window's socket mapping dialog on a fake hub of adapters: nothing is written before 保存,
// which keeps the rest of the settings file; learning one by one follows the plugging.
#include <QAction>
#include <QCheckBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <fstream>
#include <sstream>

#include "SocketMapDialog.h"
#include "StationWindow.h"
#include "fake_serial_tree.h"
#include "package/StationRoot.h"
#include "uart/PortCatalogue.h"
#include "whole_file.h"

using corvane_test::ReadWholeFile;
using ports_test::FakeSerialTree;

namespace {

// These are the settings the dialog must leave untouched. The text ends with an empty
// [SERIALPORTS] section, so saved COMn= lines are expected to follow it directly.
const std::string kOtherSettings = "; line 3\n[UARTOPTION]\nBAUDRATE=115200\n\n[SERIALPORTS]\n";

}  // namespace

class SocketMapDialogTest : public QObject {
  Q_OBJECT

 private slots:
  void learnAllIsWrittenOnlyOnSave();
  void oneByOneFollowsThePlugging();
  void theToolsMenuOpensIt();
  void itSaysWhereTheWindowsPortsComeFrom();
};

// Sockets 3 and 1 are plugged. Learning them all gives socket 1 COM1 and socket 3 COM2. The
// settings file may change only when the save button is clicked.
void SocketMapDialogTest::learnAllIsWrittenOnlyOnSave() {
  FakeSerialTree tree;
  tree.Plug(3, "ttyUSB0");
  tree.Plug(1, "ttyUSB1");
  tree.Dir().Write("station/tarvikdebug.ini", kOtherSettings);
  SocketMapDialog dialog(tree.IniW(), tree.Roots(), 5);
  QCOMPARE(dialog.Table()->rowCount(), 0);

  dialog.LearnAllButton()->click();
  const corvane_ports::SocketMap expected = {{1, tree.SocketLink(1)}, {2, tree.SocketLink(3)}};
  QVERIFY(dialog.Mapping() == expected);
  QCOMPARE(dialog.Table()->rowCount(), 2);
  // Column 0 of row 1 reads COM2 with a trailing asterisk, and column 2 holds the fake adapter's
  // serial text, which contains its tty name.
  QCOMPARE(dialog.Table()->item(1, 0)->text(), QStringLiteral("COM2*"));
  QVERIFY(dialog.Table()->item(1, 2)->text().contains(QStringLiteral("SN-ttyUSB0")));
  // Learning alone writes nothing: the file still holds exactly the original text.
  QCOMPARE(ReadWholeFile(tree.Ini()), kOtherSettings);

  dialog.SaveButton()->click();
  QCOMPARE(dialog.result(), int(QDialog::Accepted));
  // Saving appends one COMn= line per mapping, in COM order, after the kept text.
  QCOMPARE(ReadWholeFile(tree.Ini()), kOtherSettings + "COM1=" + tree.SocketLink(1) + "\nCOM2=" +
                                    tree.SocketLink(3) + "\n");
}

// The file already maps COM1, so one-by-one learning hands out the next numbers: socket 7, plugged
// first, becomes COM2, socket 2 becomes COM3, and the status label then names COM4.
void SocketMapDialogTest::oneByOneFollowsThePlugging() {
  FakeSerialTree tree;
  tree.Dir().Write("station/tarvikdebug.ini", kOtherSettings + "COM1=/dev/ttyS0\n");
  SocketMapDialog dialog(tree.IniW(), tree.Roots(), 5);
  dialog.show();
  dialog.OneByOneButton()->click();
  // While one-by-one learning runs, learn-all is disabled. A second click on the same button ends
  // it and enables learn-all again.
  QVERIFY(!dialog.LearnAllButton()->isEnabled());
  tree.Plug(7, "ttyUSB0");
  // The dialog notices plugging asynchronously, hence QTRY. The size of 2 counts the COM1 entry
  // taken from the file.
  QTRY_COMPARE(dialog.Mapping().size(), size_t(2));
  tree.Plug(2, "ttyUSB1");
  QTRY_COMPARE(dialog.Mapping().size(), size_t(3));
  QVERIFY(dialog.Mapping().at(2) == tree.SocketLink(7));
  QVERIFY(dialog.Mapping().at(3) == tree.SocketLink(2));
  QVERIFY(dialog.StatusLabel()->text().contains(QStringLiteral("COM4")));
  dialog.OneByOneButton()->click();
  QVERIFY(dialog.LearnAllButton()->isEnabled());

  // Cancel: the file is as it was.
  dialog.reject();
  QCOMPARE(ReadWholeFile(tree.Ini()), kOtherSettings + "COM1=/dev/ttyS0\n");
}

// Builds the full window with no ports and no port watching. It finds the socket-map entry in the
// tools menu by text prefix and checks that triggering the entry opens a SocketMapDialog as the
// modal widget.
void SocketMapDialogTest::theToolsMenuOpensIt() {
  QTemporaryDir dir;
  SetStationRoot(dir.path().toStdWString());
  StationWindowOptions options;
  options.scanPorts = [] { return std::vector<int>{}; };
  options.watchPorts = false;
  CTarvikDebugToolDlg window(options);
  QAction* found = nullptr;
  for (QAction* menu : window.menuBar()->actions()) {
    // Menu texts carry their Alt keys: "工具(&T)".
    if (!menu->text().startsWith(QStringLiteral("工具"))) continue;
    for (QAction* action : menu->menu()->actions()) {
      if (action->text().startsWith(QStringLiteral("串口插座映射..."))) found = action;
    }
  }
  QVERIFY(found != nullptr);
  bool opened = false;
  // trigger() runs the dialog modally and does not return until it closes. The check is therefore
  // queued first; it runs inside the modal loop and rejects the dialog so that trigger() can
  // return.
  QTimer::singleShot(0, [&] {
    auto* dialog = qobject_cast<SocketMapDialog*>(QApplication::activeModalWidget());
    opened = dialog != nullptr;
    if (dialog) dialog->reject();
  });
  found->trigger();
  QVERIFY(opened);
  // The station root is global, so it is cleared for the tests that follow.
  SetStationRoot(L"");
}

// The ports file lists two ports, and the catalogue is limited to that file.
void SocketMapDialogTest::itSaysWhereTheWindowsPortsComeFrom() {
  FakeSerialTree tree;
  tree.Dir().Write("station/tarvikdebug.ini", kOtherSettings);
  tree.Dir().Write("ports.txt", "COM3=/dev/null\nCOM4=/dev/null\n");
  PortCatalogueOptions catalogue;
  catalogue.portsFile = tree.Dir().Path() + "/ports.txt";
  catalogue.useEnvironment = false;
  catalogue.discover = false;
  PortCatalogue::SetDefaultOptions(catalogue);
  SocketMapDialog dialog(tree.IniW(), tree.Roots(), 5);
  // The options are reset right after the dialog is built, so the label reflects the options in
  // force at construction.
  PortCatalogue::SetDefaultOptions(PortCatalogueOptions{});
  // Nothing learned here, yet the main window lists two ports: the label says why.
  QCOMPARE(dialog.Table()->rowCount(), 0);
  const QString text = dialog.PortSourcesLabel()->text();
  // The label must give the ports-file count (2), the learned-socket count (0) and the ports
  // file's path; on failure the label text is printed.
  QVERIFY2(text.contains(QStringLiteral("端口文件 2 个")) && text.contains("已学插座 0 个") &&
               text.contains(QString::fromStdString(catalogue.portsFile)),
           qPrintable(text));
}

QTEST_MAIN(SocketMapDialogTest)
#include "socket_map_dialog_test.moc"
#include "whole_file.h"

using corvane_test::ReadWholeFile;
