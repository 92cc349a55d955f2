/*
 * Holds the station's metric families and their samples behind one mutex, and renders them as
 * Prometheus exposition text. A family must be declared before use: Add, Set, Observe and Clear
 * look it up by name and kind, and drop any figure whose family is missing or of another kind.
 * Render first runs the collectors under their own mutex, which lets them write figures through
 * the same public calls. It then takes the registry mutex and writes every family that holds at
 * least one sample, in name order and, within a family, in label order.
 */
#include "metrics/MetricsRegistry.h"

#include <charconv>
#include <cmath>

namespace Corvane::metrics {

namespace {

// Indexes by the enum's value, so the names must follow the order of Kind.
const char* KindName(Kind kind) {
  static const char* const kNames[] = {"counter", "gauge", "histogram"};
  return kNames[static_cast<int>(kind)];
}

// Builds the {name="value",...} part of a sample line, or nothing when there are no labels. The
// extra pair carries a histogram's le, whose value is a formatted bound or "+Inf" and is written
// unescaped. For {{"station","s1"}} and le 0.5 it gives {station="s1",le="0.5"}.
std::string LabelText(const Labels& labels, const std::string& extraName = "",
                      const std::string& extraValue = "") {
  std::string text;
  for (const auto& [name, value] : labels) {
    text += (text.empty() ? "" : ",") + name + "=\"" + EscapeLabelValue(value) + "\"";
  }
  if (!extraName.empty()) {
    text += (text.empty() ? "" : ",") + extraName + "=\"" + extraValue + "\"";
  }
  return text.empty() ? text : "{" + text + "}";
}

// Help text escapes only backslash and line feed.
std::string EscapeHelp(const std::string& help) {
  std::string text;
  for (char c : help) {
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

}  // namespace

std::string FormatValue(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

std::string EscapeLabelValue(const std::string& value) {
  std::string text;
  for (char c : value) {
    if (c == '\\') {
      text += "\\\\";
    } else if (c == '"') {
      text += "\\\"";
    } else if (c == '\n') {
      text += "\\n";
    } else {
      text += c;
    }
  }
  return text;
}

// Declaring a name again replaces its kind, help and bounds but keeps the samples already taken.
void Registry::Declare(const std::string& name, Kind kind, const std::string& help,
                       std::vector<double> bounds) {
  std::lock_guard<std::mutex> lock(m_lock);
  Family& family = m_families[name];
  family.kind = kind;
  family.help = help;
  family.bounds = std::move(bounds);
}

// The caller must hold m_lock.
Registry::Family* Registry::Find(const std::string& name, Kind kind) {
  auto it = m_families.find(name);
  // A figure of an undeclared family or of another kind is a programming error; it is dropped
  // rather than exposed under a wrong type.
  return it == m_families.end() || it->second.kind != kind ? nullptr : &it->second;
}

void Registry::Add(const std::string& name, const Labels& labels, double delta) {
  std::lock_guard<std::mutex> lock(m_lock);
  Family* family = Find(name, Kind::Counter);
  // A counter family is tried first, then a gauge, so Add also moves a gauge up or down. A new
  // label set starts from 0.
  if (family == nullptr) family = Find(name, Kind::Gauge);
  if (family != nullptr) family->values[labels] += delta;
}

void Registry::Set(const std::string& name, const Labels& labels, double value) {
  std::lock_guard<std::mutex> lock(m_lock);
  if (Family* family = Find(name, Kind::Gauge)) family->values[labels] = value;
}

void Registry::Set(const std::string& name,
                   const std::vector<std::pair<Labels, double>>& samples) {
  // Taking one lock for the whole list is what keeps a Render from seeing only part of it.
  std::lock_guard<std::mutex> lock(m_lock);
  Family* family = Find(name, Kind::Gauge);
  if (family == nullptr) return;
  for (const auto& [labels, value] : samples) family->values[labels] = value;
}

void Registry::Observe(const std::string& name, const Labels& labels, double value) {
  std::lock_guard<std::mutex> lock(m_lock);
  Family* family = Find(name, Kind::Histogram);
  if (family == nullptr) return;
  Histogram& histogram = family->histograms[labels];
  // Buckets are per bound and not cumulative: a value goes only into the first bound it does not
  // exceed. With bounds {1, 2, 5}, 1.5 lands in the second bucket and 7 lands in none. That 7 is
  // counted only in sum and count, which the +Inf line shows.
  histogram.buckets.resize(family->bounds.size());
  for (size_t i = 0; i < family->bounds.size(); ++i) {
    if (value <= family->bounds[i]) {
      ++histogram.buckets[i];
      break;
    }
  }
  histogram.sum += value;
  ++histogram.count;
}

void Registry::Clear(const std::string& name) {
  std::lock_guard<std::mutex> lock(m_lock);
  // Only gauge families can be cleared; for other kinds the call does nothing.
  if (Family* family = Find(name, Kind::Gauge)) family->values.clear();
}

void Registry::AddCollector(std::function<void(Registry&)> collector) {
  std::lock_guard<std::mutex> lock(m_collectorLock);
  m_collectors.push_back(std::move(collector));
}

// Collectors run before m_lock is taken because they call Clear and Set, which take m_lock
// themselves. std::mutex is not recursive, so holding it here would deadlock.
std::string Registry::Render() {
  {
    std::lock_guard<std::mutex> lock(m_collectorLock);
    for (const auto& collector : m_collectors) collector(*this);
  }
  std::lock_guard<std::mutex> lock(m_lock);
  std::string text;
  for (const auto& [name, family] : m_families) {
    // A declared family with no samples yet is left out entirely, HELP and TYPE lines included.
    if (family.values.empty() && family.histograms.empty()) continue;
    text += "# HELP " + name + " " + EscapeHelp(family.help) + "\n";
    text += "# TYPE " + name + " " + KindName(family.kind) + "\n";
    for (const auto& [labels, value] : family.values) {
      text += name + LabelText(labels) + " " + FormatValue(value) + "\n";
    }
    for (const auto& [labels, histogram] : family.histograms) {
      // Cumulative counts are summed here: buckets {1, 0, 2} with count 4 give le lines of 1, 1
      // and 3, and a +Inf line of 4.
      uint64_t cumulative = 0;
      for (size_t i = 0; i < family.bounds.size(); ++i) {
        cumulative += histogram.buckets[i];
        text += name + "_bucket" + LabelText(labels, "le", FormatValue(family.bounds[i])) + " " +
                std::to_string(cumulative) + "\n";
      }
      text += name + "_bucket" + LabelText(labels, "le", "+Inf") + " " +
              std::to_string(histogram.count) + "\n";
      text += name + "_sum" + LabelText(labels) + " " + FormatValue(histogram.sum) + "\n";
      text += name + "_count" + LabelText(labels) + " " + std::to_string(histogram.count) + "\n";
    }
  }
  return text;
}

}  // namespace Corvane::metrics
