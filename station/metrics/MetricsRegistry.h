#pragma once
// Live figures of a station in the Prometheus text format (version 0.0.4). Families are declared
// once with their type and help; samples are keyed by their labels. Every call may come from any
// thread. Collectors run at each Render, outside the registry's lock, to set figures that are
// read rather than counted (a ledger's free values).
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Corvane::metrics {

// Label name -> value, in the order given (names are fixed by the caller's family).
using Labels = std::vector<std::pair<std::string, std::string>>;

enum class Kind { Counter, Gauge, Histogram };

class Registry {
 public:
  // Declares a family; a histogram takes its upper bounds (ascending; +Inf is added).
  void Declare(const std::string& name, Kind kind, const std::string& help,
               std::vector<double> bounds = {});

  void Add(const std::string& name, const Labels& labels, double delta = 1);
  void Set(const std::string& name, const Labels& labels, double value);
  // Sets several samples of a gauge family at once: a Render sees all of them or none, never a
  // state half changed.
  void Set(const std::string& name, const std::vector<std::pair<Labels, double>>& samples);
  void Observe(const std::string& name, const Labels& labels, double value);
  // Drops every sample of a gauge family (before a collector sets the current ones).
  void Clear(const std::string& name);

  void AddCollector(std::function<void(Registry&)> collector);

  // The exposition text of every family that has samples or is a counter or gauge.
  std::string Render();

 private:
  struct Histogram {
    std::vector<uint64_t> buckets;  // cumulative counts are formed at render time
    double sum = 0;
    uint64_t count = 0;
  };
  struct Family {
    Kind kind = Kind::Gauge;
    std::string help;
    std::vector<double> bounds;
    std::map<Labels, double> values;
    std::map<Labels, Histogram> histograms;
  };
  Family* Find(const std::string& name, Kind kind);

  std::mutex m_lock;
  std::map<std::string, Family> m_families;
  std::mutex m_collectorLock;
  std::vector<std::function<void(Registry&)>> m_collectors;
};

// A sample value as the text format writes it ("3", "0.25", "+Inf", "NaN").
std::string FormatValue(double value);
// A label value with backslash, double quote and line feed escaped.
std::string EscapeLabelValue(const std::string& value);

}  // namespace Corvane::metrics
