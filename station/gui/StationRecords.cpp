/*
 * Records every board the window burns and keeps this station's counts for today. Controller
 * events go into BoardRecords, which hands them to RecordWriter. The writer appends each record to
 * the day's file and then passes it to every sink. CountingSink queues each record to the UI
 * thread, where OnRecord updates the counts. Write failures are queued to OnWriteFailed, which
 * reports only the first one until a record is written again. OpenTodaysReport runs corvane-report
 * as a child process and opens the HTML page it writes.
 */
#include "StationRecords.h"

#include <QCoreApplication>
#include <QDate>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMetaObject>
#include <QProcess>
#include <QStandardPaths>

#include "core/PackageDigest.h"
#include "package/AuditLog.h"
#include "package/StationIdentity.h"
#include "package/StationRoot.h"
#include "package/StationSettings.h"
#include "uart/PortCatalogue.h"
#include "zemora/code_page.h"

namespace {

constexpr const char* kProgram = "CorvaneBurnTool";

}  // namespace

// Hands every record to the window's thread, where the counts live.
class StationRecords::CountingSink : public Corvane::RecordSink {
 public:
  // Append can run on the writer's thread. The lambda captures the record, file name and flag by
  // value and queues OnRecord on the owner's thread.
  explicit CountingSink(StationRecords* owner) : m_owner(owner) {}
  void Append(const Corvane::JsonRecord& record, const std::string& file, bool written) override {
    StationRecords* owner = m_owner;
    QMetaObject::invokeMethod(
        owner, [owner, record, file, written] { owner->OnRecord(record, file, written); },
        Qt::QueuedConnection);
  }

 private:
  StationRecords* const m_owner;
};

// m_writer is declared before m_boards, so the writer exists when m_boards takes its address.
// Recount comes last, after the counting sink is installed.
StationRecords::StationRecords(StationRecordsOptions options, QObject* parent)
    : QObject(parent), m_options(std::move(options)), m_writer(kProgram), m_boards(&m_writer) {
  // The writer picks the day's file with the same clock the counts use, so a test clock moves
  // both.
  m_writer.SetClock([this] { return Now(); });
  m_writer.SetFailureHandler([this](const std::string& reason) {
    QMetaObject::invokeMethod(
        this, [this, text = QString::fromStdString(reason)] { OnWriteFailed(text); },
        Qt::QueuedConnection);
  });
  m_writer.AddSink(std::make_shared<CountingSink>(this));
  Recount();
}

StationRecords::~StationRecords() = default;

std::time_t StationRecords::Now() const {
  // Uses the injected clock if one was given, else the wall clock.
  return m_options.clock ? m_options.clock() : std::time(nullptr);
}

QString StationRecords::Folder() const { return QString::fromStdString(m_folder); }

QString StationRecords::TodaysFile() const {
  return QString::fromStdString(Corvane::DayFilePath(m_folder, Now()));
}

// Points the writer at the current results folder and counts this station's records already in
// today's file.
void StationRecords::Recount() {
  m_station = ReadStationId(StationIniPath());
  m_folder = Corvane::StationResultsFolder(StationRoot(), StationIniPath());
  m_writer.UseFolder(m_folder);
  m_countedFile = Corvane::DayFilePath(m_folder, Now());
  m_today = Corvane::CountRecordFile(m_countedFile, m_station);
  emit countsChanged();
}

void StationRecords::BeginRun(const std::wstring& package, bool factory, bool continuous,
                              const std::vector<int>& comPorts) {
  const std::string folder = Corvane::StationResultsFolder(StationRoot(), StationIniPath());
  const std::string station = ReadStationId(StationIniPath());
  // Reads the day's file again only when the folder, the station id or the day changed. For
  // example, the first run after midnight yields a different DayFilePath, so it recounts.
  if (folder != m_folder || station != m_station ||
      Corvane::DayFilePath(m_folder, Now()) != m_countedFile) {
    Recount();
  }
  const std::string packagePath = Zemora::Unicode_to_ANSI(package);
  m_boards.BeginRun({kProgram, m_station, packagePath,
                     packagePath.empty() ? std::string() : FileMd5(packagePath), std::string(),
                     SettingsDigest(StationIniPath()), factory},
                    continuous);
  std::map<int, std::string> devices;
  // The catalogue is consulted only when no resolveDevice was given.
  const PortCatalogue catalogue;
  for (int com : comPorts) {
    devices[com] = m_options.resolveDevice ? m_options.resolveDevice(com) : catalogue.DeviceFor(com);
  }
  m_boards.SetDevices(std::move(devices));
  // A folder that cannot take records is told before the first board, not after it.
  std::string error;
  if (!m_writer.Open(&error)) OnWriteFailed(QString::fromStdString(error));
}

void StationRecords::OnRecord(const Corvane::JsonRecord& record, const std::string& file,
                              bool written) {
  // The first record of a new day makes this method count that day's file from scratch instead of
  // adding the record.
  if (file != m_countedFile) {
    // A new day: its file holds this record already (when it went in).
    m_countedFile = file;
    m_today = Corvane::CountRecordFile(file, m_station);
  } else if (written) {
    m_today.Add(record, m_station);
  }
  // A successful write clears the failure, so the next failure is reported again.
  if (written) m_failure.clear();
  emit countsChanged();
}

void StationRecords::OnWriteFailed(const QString& reason) {
  // While a failure stands, further failures are neither signalled nor stored.
  if (!m_failure.isEmpty()) return;
  m_failure = reason;
  emit writeFailed(reason);
  emit countsChanged();
}

QString StationRecords::CountsText() const {
  if (!m_failure.isEmpty()) return tr("记录无法写入：%1").arg(m_failure);
  const double yield = m_today.Yield();
  return tr("今日：成功 %1，失败 %2，良率 %3")
      .arg(m_today.burned)
      .arg(m_today.failed)
      .arg(yield < 0 ? QStringLiteral("—") : QString::number(yield * 100, 'f', 1) + '%');
}

QString StationRecords::ReportProgram() const {
  // Order: the configured program, then an executable beside this one, then the name looked up on
  // PATH.
  if (!m_options.reportProgram.isEmpty()) return m_options.reportProgram;
  const QString beside = QCoreApplication::applicationDirPath() + "/corvane-report";
  return QFileInfo(beside).isExecutable() ? beside : QStringLiteral("corvane-report");
}

void StationRecords::OpenTodaysReport() {
  if (m_report != nullptr) return;  // one report at a time
  const QString day = TodaysFile();
  if (!QFileInfo::exists(day)) {
    emit reportFailed(tr("今天还没有记录：%1").arg(QDir::toNativeSeparators(day)));
    return;
  }
  const QString page = QDir(QStandardPaths::writableLocation(QStandardPaths::TempLocation))
                           .absoluteFilePath(QString("corvane-line-report-%1.html")
                                                 .arg(QFileInfo(day).completeBaseName()));
  // Removes any page left from an earlier report, because success is judged only by whether the
  // page exists afterwards.
  QFile::remove(page);
  m_report = new QProcess(this);
  m_report->setProgram(ReportProgram());
  m_report->setArguments({"--quiet", "--html", page, day});
  m_report->setProcessChannelMode(QProcess::ForwardedOutputChannel);
  const auto done = [this, page](const QString& failure) {
    // deleteLater, because this runs from the process's own signal.
    m_report->deleteLater();
    m_report = nullptr;
    // Malformed lines are reported and skipped: the page is still the day's report.
    if (!QFileInfo::exists(page)) {
      emit reportFailed(failure.isEmpty() ? tr("无法生成今日报告") : failure);
      return;
    }
    const QUrl url = QUrl::fromLocalFile(page);
    const bool opened =
        m_options.openUrl ? m_options.openUrl(url) : QDesktopServices::openUrl(url);
    if (opened) {
      emit reportReady(url);
    } else {
      emit reportFailed(tr("无法打开浏览器：%1").arg(QDir::toNativeSeparators(page)));
    }
  };
  // The exit code is ignored, since a report that skipped malformed lines still writes its page.
  connect(m_report, &QProcess::finished, this, [done] { done(QString()); });
  connect(m_report, &QProcess::errorOccurred, this, [this, done](QProcess::ProcessError error) {
    // Only a process that never started is handled here, because Qt emits no finished for it. For
    // other errors, finished follows and calls done.
    if (error != QProcess::FailedToStart) return;
    done(tr("无法运行 %1：%2").arg(m_report->program(), m_report->errorString()));
  });
  m_report->start();
}
