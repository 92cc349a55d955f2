#pragma once
// The port table as the controller keeps it: one row per COM number, in the order the view shows
// them, with the state text and colour it last gave each row. Its lock guards the rows and the
// run's port counts; it is taken before the controller's state lock and never across a port open.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "core/BurnView.h"

namespace Corvane {

struct PortRow {
  int comNumber = 0;
  std::wstring text;  // column 2 ("设备状态")
  RowColour colour = RowColour::White;
};

class PortTable {
 public:
  std::mutex& Lock() const { return m_lock; }

  // The rest is called under Lock().
  std::vector<PortRow>& Rows() { return m_rows; }
  const std::vector<PortRow>& Rows() const { return m_rows; }
  // Row of a COM number, -1 if absent.
  int Find(int comNumber) const {
    auto it = std::find_if(m_rows.begin(), m_rows.end(),
                           [comNumber](const PortRow& row) { return row.comNumber == comNumber; });
    return it == m_rows.end() ? -1 : static_cast<int>(it - m_rows.begin());
  }
  PortRow* At(int row) {
    return row >= 0 && row < static_cast<int>(m_rows.size()) ? &m_rows[static_cast<size_t>(row)]
                                                             : nullptr;
  }
  const PortRow* At(int row) const { return const_cast<PortTable*>(this)->At(row); }
  std::vector<int> ComPorts() const {
    std::vector<int> ports;
    ports.reserve(m_rows.size());
    for (const PortRow& row : m_rows) ports.push_back(row.comNumber);
    return ports;
  }
  // Ports of the current run that ended, and the ports it gave a slot.
  int finished = 0;
  int sessions = 0;

 private:
  mutable std::mutex m_lock;
  std::vector<PortRow> m_rows;
};

}  // namespace Corvane
