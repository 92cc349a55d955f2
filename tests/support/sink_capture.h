/*
 * Hooks Zemora's message and trace sinks to lambdas that append each call to a vector under one
 * mutex, and unhooks both sinks when destroyed. Readers copy a vector under the lock and then
 * search the copy, so a test can check what was emitted while other threads still emit.
 */
#pragma once
// Captures the operator messages and the traces the code under test emits, for as long as it
// lives. The sinks are process-wide and may be called from any thread.
#include <mutex>
#include <string>
#include <vector>

#include "zemora/sinks.h"

namespace corvane_test {

class SinkCapture {
 public:
  struct Message {
    std::wstring text;
    std::wstring title;
    Zemora::MessageIcon icon;
  };

  // Both lambdas hold this object's address, which is why copying is deleted and why the
  // destructor must unhook them before the members go.
  SinkCapture() {
    Zemora::SetMessageSink(
        [this](const std::wstring& text, const std::wstring& title, Zemora::MessageIcon icon) {
          std::lock_guard<std::mutex> lock(lock_);
          messages_.push_back({text, title, icon});
        });
    Zemora::SetTraceSink([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(lock_);
      traces_.push_back(text);
    });
  }
  ~SinkCapture() {
    Zemora::SetMessageSink(nullptr);
    Zemora::SetTraceSink(nullptr);
  }
  SinkCapture(const SinkCapture&) = delete;
  SinkCapture& operator=(const SinkCapture&) = delete;

  std::vector<Message> Messages() const {
    std::lock_guard<std::mutex> lock(lock_);
    return messages_;
  }
  // The messages' texts alone.
  std::vector<std::wstring> messages() const {
    std::vector<std::wstring> texts;
    for (const auto& message : Messages()) texts.push_back(message.text);
    return texts;
  }
  std::vector<std::string> traces() const {
    std::lock_guard<std::mutex> lock(lock_);
    return traces_;
  }
  // Matches a part anywhere in a line, while TraceSeen below needs a whole line to be equal.
  bool TraceContains(const std::string& part) const {
    for (const auto& line : traces()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  bool TraceSeen(const std::string& text) const {
    for (const auto& line : traces()) {
      if (line == text) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(lock_);
    messages_.clear();
    traces_.clear();
  }

 private:
  // Mutable so the const readers can lock it.
  mutable std::mutex lock_;
  std::vector<Message> messages_;
  std::vector<std::string> traces_;
};

}  // namespace corvane_test
