#pragma once
// "串行选项": the serial line settings of the station (port, rate, data bits, parity, stop bits)
// in five editable drop-down boxes. OK stores them in the station's settings and its INI file;
// they take effect at the next port open.
#include <QDialog>
#include <string>

#include "package/StationSettings.h"

class QComboBox;
class QPushButton;

class CUartSetDialog : public QDialog {
  Q_OBJECT

 public:
  CUartSetDialog(StationSettings& settings, std::wstring iniPath, QWidget* parent = nullptr);

  QComboBox* PortBox() const { return m_port; }
  QComboBox* BaudRateBox() const { return m_baudRate; }
  QComboBox* DataBitsBox() const { return m_dataBits; }
  QComboBox* ParityBox() const { return m_parity; }
  QComboBox* StopBitsBox() const { return m_stopBits; }
  QPushButton* OkButton() const { return m_ok; }
  QPushButton* CancelButton() const { return m_cancel; }

  // OK: refuses settings the serial line cannot take (the dialog stays open), else saves.
  void accept() override;

 private:
  StationSettings& m_settings;
  const std::wstring m_iniPath;
  QComboBox* m_port;
  QComboBox* m_baudRate;
  QComboBox* m_dataBits;
  QComboBox* m_parity;
  QComboBox* m_stopBits;
  QPushButton* m_ok;
  QPushButton* m_cancel;
};
