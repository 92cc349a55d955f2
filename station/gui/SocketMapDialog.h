#pragma once
// "串口插座映射": which socket of the USB hubs is which COM number, the same mapping as
// `corvane-ports learn`. The operator learns every occupied socket at once (in socket order) or
// plugs one adapter after another; nothing is written before 保存, which changes only the COMn
// keys of [SERIALPORTS] and keeps every other line of the station's settings file.
// Runs on the user-interface thread; the sockets are looked at by a timer, never by a thread.
#include <QDialog>
#include <memory>
#include <string>

#include "ports/serial_inventory.h"
#include "ports/socket_map.h"

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class QTableWidget;
class QTimer;

class SocketMapDialog : public QDialog {
  Q_OBJECT

 public:
  SocketMapDialog(std::wstring iniPath, corvane_ports::SystemRoots roots = {}, int pollMs = 250,
                  QWidget* parent = nullptr);
  ~SocketMapDialog() override;

  // Adds "串口插座映射..." to the menu; it opens the dialog on the station's settings file.
  static QAction* AddTo(QMenu* menu, QWidget* window);

  QTableWidget* Table() const { return m_table; }
  QPushButton* LearnAllButton() const { return m_learnAll; }
  QPushButton* OneByOneButton() const { return m_oneByOne; }
  QPushButton* SaveButton() const { return m_save; }
  QCheckBox* FreshBox() const { return m_fresh; }
  QLabel* StatusLabel() const { return m_status; }
  // Where the main window's ports come from (ports file, learned sockets, discovered devices).
  QLabel* PortSourcesLabel() const { return m_sources; }
  // The mapping as it would be saved.
  const corvane_ports::SocketMap& Mapping() const { return m_mapping; }

  // 保存: writes the changes; the dialog closes.
  void accept() override;

 private:
  void LearnAll();
  void ToggleOneByOne();
  void Poll();
  void Show(const std::vector<corvane_ports::SocketLearner::Event>& events);
  void Refresh();
  corvane_ports::SocketLearner NewLearner() const;
  static QString PortSourcesText();

  const std::wstring m_iniPath;
  const corvane_ports::SystemRoots m_roots;
  corvane_ports::SocketMap m_saved;    // what the file holds
  corvane_ports::SocketMap m_mapping;  // what 保存 writes
  std::unique_ptr<corvane_ports::SocketLearner> m_learner;  // while learning one by one
  QTableWidget* m_table;
  QLabel* m_status;
  QLabel* m_sources;
  QCheckBox* m_fresh;
  QPushButton* m_learnAll;
  QPushButton* m_oneByOne;
  QPushButton* m_save;
  QTimer* m_timer;
};
