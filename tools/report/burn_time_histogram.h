#pragma once
// Burn times of any number of boards in a fixed, small amount of memory: counts in bins whose
// widths grow by 2 % from 10 ms to six days, plus the exact count, sum, minimum and
// maximum. A percentile read from it is within 1 % of the exact one (the middle of its bin,
// clamped to the exact minimum and maximum).
#include <array>
#include <cstdint>
#include <vector>

class BurnTimeHistogram {
 public:
  static constexpr double kLowest = 0.01;   // seconds; shorter times share the first bin
  static constexpr double kGrowth = 1.02;   // each bin is 2 % wider than the one before
  static constexpr int kBins = 900;         // up to 0.01 * 1.02^900 s (about six days)

  void Add(double seconds);

  uint64_t Count() const { return m_count; }
  double Min() const { return m_min; }
  double Max() const { return m_max; }
  double Mean() const { return m_count == 0 ? 0 : m_sum / static_cast<double>(m_count); }
  // The q-quantile (0 < q <= 1) by nearest rank; 0 when there are no samples.
  double Quantile(double q) const;

  struct Bin {
    double from = 0;  // seconds
    double to = 0;
    uint64_t count = 0;
  };
  // The bins that hold samples, in increasing time.
  std::vector<Bin> Filled() const;

 private:
  static int BinOf(double seconds);
  static double LowerEdge(int bin);

  std::array<uint64_t, kBins> m_bins{};
  uint64_t m_count = 0;
  double m_sum = 0;
  double m_min = 0;
  double m_max = 0;
};
