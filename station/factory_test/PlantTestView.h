#pragma once
// What the factory test runner tells the people watching it. The window implements this on top of
// its result table; the command line prints. The runner calls it from its own threads (starter
// threads, the timer thread, the port workers, the caller's thread) with its table lock held:
// an implementation must neither block nor call back into the runner (a window queues the update
// to its UI thread).
#include <string>
#include <vector>

#include "factory_test/TestCase.h"

namespace Corvane {

struct TableCell {
  std::wstring text;
  CellColour background = kCellWhite;
  bool operator==(const TableCell&) const = default;
};

// One slot's test results, in list order.
struct SlotTestReport {
  int slot = -1;
  int comNumber = 0;
  std::vector<std::wstring> names;  // display names
  std::vector<int> results;         // TestResult per test
};

class PlantTestView {
 public:
  virtual ~PlantTestView() = default;

  // The whole table: every row's cells (columns as ColumnTitles). Sent when the view attaches,
  // at initialisation and when the rows are removed (an empty table).
  virtual void OnTable(const std::vector<std::vector<TableCell>>& rows) = 0;
  virtual void OnCell(int row, int column, const TableCell& cell) = 0;
  // Button 1013 ("开始测试" / "测试中..").
  virtual void OnStartButton(const std::wstring& label, bool enabled) = 0;
  // The run is over, "测试完成！": shown once per run, when its last slot finished.
  virtual void OnRunFinished(const std::wstring& message) = 0;
  // A slot ran its last test of the run (or of a repeat).
  virtual void OnSlotFinished(const SlotTestReport& report) { (void)report; }
};

}  // namespace Corvane
