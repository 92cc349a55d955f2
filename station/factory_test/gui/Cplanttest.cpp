/*
 * Builds the factory test dialog around a PlantTestModel and hands the operator's start button and
 * cell clicks to the runner. The nested View receives the runner's updates on the runner's threads
 * and posts each one to the dialog's thread, where it changes the model, the start button or shows
 * the end-of-run message. The view is attached before OnInitDialog, so the first table already
 * reaches the window, and detached in the destructor.
 */
#include "Cplanttest.h"

#include <QHBoxLayout>

#include <algorithm>
#include <QHeaderView>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QVBoxLayout>

#include "PlantTestModel.h"
#include "core/StationTexts.h"
#include "factory_test/PlantTestTexts.h"
#include "zemora/sinks.h"

// The runner's view: called on the runner's threads with its lock held, it only queues.
class Cplanttest::View : public Corvane::PlantTestView {
 public:
  explicit View(Cplanttest& window) : m_window(window) {}

  void OnTable(const std::vector<std::vector<Corvane::TableCell>>& rows) override {
    // rows is copied into the lambda, because the queued call runs after the runner's lock is
    // released and its table may have changed.
    Post([rows](Cplanttest& window) { window.m_model->SetTable(rows); });
  }
  void OnCell(int row, int column, const Corvane::TableCell& cell) override {
    Post([row, column, cell](Cplanttest& window) { window.m_model->SetCell(row, column, cell); });
  }
  void OnStartButton(const std::wstring& label, bool enabled) override {
    const QString text = QString::fromStdWString(label);
    Post([text, enabled](Cplanttest& window) {
      window.m_start->setText(text);
      window.m_start->setEnabled(enabled);
    });
  }
  void OnRunFinished(const std::wstring& message) override {
    const QString text = QString::fromStdWString(message);
    Post([text](Cplanttest& window) { window.ShowRunFinished(text); });
  }

 private:
  template <typename F>
  void Post(F f) {
    Cplanttest* window = &m_window;
    // Queued on the window: dropped if the window goes away first.
    QMetaObject::invokeMethod(window, [window, f] { f(*window); }, Qt::QueuedConnection);
  }

  Cplanttest& m_window;
};

Cplanttest::Cplanttest(std::shared_ptr<Corvane::PlantTestRunner> runner, QWidget* parent)
    : QDialog(parent), m_runner(std::move(runner)), m_view(std::make_unique<View>(*this)) {
  setWindowTitle(QString::fromWCharArray(Corvane::kTextPlantTestCaption));
  setModal(false);

  // The model and LayOutColumns both size themselves from the runner's column titles.
  m_model = new PlantTestModel(m_runner->ColumnTitles(), this);
  m_table = new QTableView(this);
  m_table->setModel(m_model);
  m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_table->setSelectionMode(QAbstractItemView::SingleSelection);
  // No editing: a click only selects its row and is reported through clicked to OnListClick.
  m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_table->setShowGrid(true);
  m_table->setFocusPolicy(Qt::NoFocus);
  m_table->verticalHeader()->hide();
  m_table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  m_table->verticalHeader()->setMinimumSectionSize(kPlantTestRowHeight);
  m_table->verticalHeader()->setDefaultSectionSize(kPlantTestRowHeight);
  m_table->horizontalHeader()->setDefaultAlignment(Qt::AlignCenter);
  m_table->horizontalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  m_table->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  connect(m_table, &QTableView::clicked, this, &Cplanttest::OnListClick);

  m_start = new QPushButton(QString::fromWCharArray(Corvane::kTextStartTest), this);
  connect(m_start, &QPushButton::clicked, this, &Cplanttest::OnBnClickedStart);

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(m_start);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_table, 1);
  layout->addLayout(buttons);
  // Twelve rows show at once; a station with more sockets scrolls.
  resize(1000, kPlantTestRowHeight * std::min(Corvane::kSlotCount, 12) + 90);

  m_runner->AttachView(m_view.get());
  m_runner->OnInitDialog();
}

// The runner is shared and may outlive the window, so detaching here keeps it from calling a
// destroyed View.
Cplanttest::~Cplanttest() { m_runner->AttachView(nullptr); }

void Cplanttest::reject() {
  // The runner is told first, so its slots end while the dialog still exists; only then does the
  // dialog close.
  m_runner->OnClose();
  QDialog::reject();
}

void Cplanttest::resizeEvent(QResizeEvent* event) {
  QDialog::resizeEvent(event);
  // Column widths follow the table's width, so they are recomputed on every resize and when first
  // shown, once the layout has sized the table.
  LayOutColumns();
}

void Cplanttest::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  LayOutColumns();
}

void Cplanttest::LayOutColumns() {
  // The list's width less a vertical scroll bar, shared out by per cent.
  const int usable = m_table->width() - style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // Test columns are the titles after the five fixed ones: 8 titles give 3 test columns.
  const int tests = static_cast<int>(m_runner->ColumnTitles().size()) - Corvane::kFirstTestColumn;
  const std::vector<int> widths = Corvane::PlantTestColumnWidths(usable, tests);
  for (size_t column = 0; column < widths.size(); ++column) {
    m_table->horizontalHeader()->resizeSection(static_cast<int>(column), widths[column]);
  }
}

void Cplanttest::OnBnClickedStart() { m_runner->OnBnClickedStart(); }

void Cplanttest::OnListClick(const QModelIndex& index) {
  // A click outside any cell gives an invalid index and is ignored; the runner decides what a
  // click on a row and column means.
  if (!index.isValid()) return;
  m_runner->OnListClick(index.row(), index.column());
}

void Cplanttest::ShowRunFinished(const QString& message) {
  Zemora::ShowMessage(Zemora::TextMessage(message.toStdWString()),
                      Zemora::MakeMessage(Zemora::MessageId::TitleNotice),
                      Zemora::MessageIcon::Information);
  emit runFinished();
}
