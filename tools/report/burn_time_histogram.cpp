/*
 * Sorts burn times into logarithmic bins and keeps the exact count, sum, minimum and maximum
 * beside the per-bin counts. Add clamps bad input to zero, BinOf picks the bin, and LowerEdge
 * turns a bin number back into seconds for Quantile and Filled.
 */
#include "burn_time_histogram.h"

#include <algorithm>
#include <cmath>

int BurnTimeHistogram::BinOf(double seconds) {
  if (!(seconds > kLowest)) return 0;  // also NaN
  // Clamped while still a double: a huge time would overflow the conversion to int.
  const double bin = std::log(seconds / kLowest) / std::log(kGrowth);
  return static_cast<int>(std::clamp(bin, 0.0, static_cast<double>(kBins - 1)));
}

double BurnTimeHistogram::LowerEdge(int bin) {
  return bin == 0 ? 0 : kLowest * std::pow(kGrowth, bin);
}

void BurnTimeHistogram::Add(double seconds) {
  if (!std::isfinite(seconds) || seconds < 0) seconds = 0;
  ++m_bins[static_cast<size_t>(BinOf(seconds))];
  m_min = m_count == 0 ? seconds : std::min(m_min, seconds);
  m_max = m_count == 0 ? seconds : std::max(m_max, seconds);
  ++m_count;
  m_sum += seconds;
}

double BurnTimeHistogram::Quantile(double q) const {
  if (m_count == 0) return 0;
  // Nearest rank: with 10 samples, q = 0.95 gives ceil(9.5) = 10 (the largest), and q = 0 still
  // gives rank 1 (the smallest).
  const auto rank = std::max<uint64_t>(
      1, static_cast<uint64_t>(std::ceil(std::clamp(q, 0.0, 1.0) * static_cast<double>(m_count))));
  uint64_t seen = 0;
  for (int bin = 0; bin < kBins; ++bin) {
    seen += m_bins[static_cast<size_t>(bin)];
    if (seen >= rank) {
      // The geometric middle of the bin is within 1 % of every time in it.
      const double middle = bin == 0 ? kLowest / 2 : LowerEdge(bin) * std::sqrt(kGrowth);
      // The clamp keeps the answer inside the range actually seen, so a single sample returns
      // exactly that sample.
      return std::clamp(middle, m_min, m_max);
    }
  }
  return m_max;
}

std::vector<BurnTimeHistogram::Bin> BurnTimeHistogram::Filled() const {
  std::vector<Bin> bins;
  for (int bin = 0; bin < kBins; ++bin) {
    const uint64_t count = m_bins[static_cast<size_t>(bin)];
    // A bin's upper edge is the next bin's lower edge; bin 0 starts at 0.
    if (count != 0) bins.push_back(Bin{LowerEdge(bin), LowerEdge(bin + 1), count});
  }
  return bins;
}
