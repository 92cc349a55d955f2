#pragma once
// The window's records: every board it burns goes into the station's results folder (the day's
// file), through the same writer and recorder as corvane-burn's, so a shift burned from the window
// leaves the same trace. Shows today's counts of this station, tells once when records cannot be
// written (the burn goes on), and opens today's line report in the desktop's browser.
//
// The controller's events (PortFinished, PortStopped, BoardRecorded) may come from any thread;
// everything else is for the UI thread.
#include <QObject>
#include <QString>
#include <QUrl>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BoardRecords.h"
#include "core/RecordWriter.h"

class QProcess;

struct StationRecordsOptions {
  // COM number -> device, as the serial controls resolve it; empty: the port catalogue's.
  std::function<std::string(int comNumber)> resolveDevice;
  // corvane-report; empty: the one beside this program, else the one on PATH.
  QString reportProgram;
  // Shows the report; empty: the desktop's browser (QDesktopServices::openUrl).
  std::function<bool(const QUrl&)> openUrl;
  // The time that picks the day's file; empty: now.
  std::function<std::time_t()> clock;
};

class StationRecords : public QObject {
  Q_OBJECT

 public:
  explicit StationRecords(StationRecordsOptions options, QObject* parent = nullptr);
  ~StationRecords() override;

  // A run starts: its records name this package ("" for the images already unpacked), whether it
  // is the factory firmware, and the ports. Reads the station's settings again (its id, its
  // results folder).
  void BeginRun(const std::wstring& package, bool factory, bool continuous,
                const std::vector<int>& comPorts);

  // The controller's events, from any thread.
  void PortFinished(const Corvane::PortOutcome& outcome) { m_boards.PortFinished(outcome); }
  void PortStopped(const Corvane::PortOutcome& outcome) { m_boards.PortStopped(outcome); }
  void BoardRecorded(const Corvane::BoardRecord& record) { m_boards.BoardRecorded(record); }
  void PortOpenFailed(int comNumber, const std::wstring& rowText) {
    m_boards.PortOpenFailed(comNumber, rowText);
  }

  // The station's results folder and today's file in it.
  QString Folder() const;
  QString TodaysFile() const;
  const Corvane::RecordCounts& Today() const { return m_today; }
  // "今日：成功 n，失败 n，良率 n%" in the current language.
  QString CountsText() const;
  // Why records cannot be written now; empty while they can.
  QString Failure() const { return m_failure; }
  // Reads today's file again (the settings or the day changed).
  void Recount();

  // Writes today's line report with corvane-report and opens it; reportReady or reportFailed
  // follows.
  void OpenTodaysReport();
  // A further place for every record (the line's database).
  void AddSink(std::shared_ptr<Corvane::RecordSink> sink) { m_writer.AddSink(std::move(sink)); }

 signals:
  void countsChanged();
  // Records cannot be written (once, until one is written again).
  void writeFailed(const QString& reason);
  void reportReady(const QUrl& url);
  void reportFailed(const QString& reason);

 private:
  class CountingSink;
  // UI thread: a record went to `file` (or failed to).
  void OnRecord(const Corvane::JsonRecord& record, const std::string& file, bool written);
  void OnWriteFailed(const QString& reason);
  std::time_t Now() const;
  QString ReportProgram() const;

  StationRecordsOptions m_options;
  Corvane::RecordWriter m_writer;
  Corvane::BoardRecords m_boards;
  std::string m_station;
  std::string m_folder;
  std::string m_countedFile;
  Corvane::RecordCounts m_today;
  QString m_failure;
  QProcess* m_report = nullptr;
};
