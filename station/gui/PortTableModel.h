#pragma once
// The port table: one row per COM number of the last scan, five centred columns ("序号", "COM号",
// "设备状态", "WIFI MAC", "SN号"), black text on the row's burn colour. Changed only on the UI
// thread; the burn controller's calls reach it through the window's view. Rows keep the texts as
// the controller wrote them; they are shown in the current language. In the continuous mode a row
// also counts its slot's boards (burned, failed), shown after its state text.
#include <QAbstractTableModel>
#include <QColor>
#include <QFont>
#include <QString>
#include <array>
#include <map>
#include <string>
#include <optional>
#include <vector>

#include "core/BurnView.h"
#include "zemora/message.h"

struct PortRow {
  int comNumber = 0;
  QString stateText;
  Zemora::Message stateMessage;  // the same with its message id: what is shown, translated
  // Why the row's board failed, in full; shown instead of the state text (cut to the column by
  // the table, whole in the tooltip) until the next state text.
  QString failure;
  Zemora::Message failureMessage;
  // What the serial layer said about the failure, if anything: in the tooltip after the failure.
  QString detail;
  Corvane::RowColour colour = Corvane::RowColour::White;
  // The slot's last cycle report; none outside the continuous mode.
  std::optional<Corvane::SlotCycle> cycle;
  // The row's board's own identity by pool ("wifimac", "btsn", "sn") and its scanned label:
  // the MAC and serial number columns show them, their tooltip all of it. Cleared when the next
  // board's burn begins on the row.
  std::map<std::string, std::string> identity;
  QString label;
};

enum PortColumn {
  kColumnIndex = 0,
  kColumnCom,
  kColumnState,
  kColumnMac,
  kColumnSerial,
  kPortColumnCount
};

// Background of a row of the given burn colour.
QColor RowBackground(Corvane::RowColour colour);

// Column widths for a list `listWidth` pixels wide with a vertical scroll bar `scrollBarWidth`
// wide: 6 %, 10 %, 60 %, 12 % of the rest, the last column taking what is left. The state column
// holds the long texts (reasons, counts); the identity columns stay empty until a board is
// identified, so they are kept narrow.
std::array<int, kPortColumnCount> PortColumnWidths(int listWidth, int scrollBarWidth);

class PortTableModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  explicit PortTableModel(QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // New rows for these COM numbers, empty texts, the given colours (White where missing).
  void Rebuild(const std::vector<int>& comPorts, const std::vector<Corvane::RowColour>& colours);
  // A text without a message id is shown as it is.
  void SetRowText(int row, const QString& text);
  void SetRowMessage(int row, const Zemora::Message& message);
  void SetRowFailure(int row, const Zemora::Message& failure, const QString& detail = QString());
  void SetRowColour(int row, Corvane::RowColour colour);
  // The identity of the row's board (its burn ended).
  void SetRowIdentity(int row, const std::map<std::string, std::string>& identity,
                      const QString& label);
  // Continuous mode: the phase and counts of the slot whose port the row shows.
  void SetRowCycle(int row, const Corvane::SlotCycle& cycle);
  // A batch starts: no row counts boards any more.
  void ClearCycles();
  // Row of a COM number, -1 if absent.
  int FindRow(int comNumber) const;
  // The language changed: headers and rows are shown again.
  void Retranslate();
  // Type of the cells, and the larger one of the state column (read from a distance).
  void SetFonts(const QFont& cells, const QFont& state);

  const std::vector<PortRow>& Rows() const { return m_rows; }

 private:
  // The row, or nullptr out of range (a late update of a rebuilt table).
  PortRow* RowAt(int row);
  const PortRow* RowAt(int row) const;
  // Every row's state column is to be shown again.
  void StateColumnChanged();

  std::vector<PortRow> m_rows;
  std::optional<QFont> m_cellFont;
  std::optional<QFont> m_stateFont;
};
