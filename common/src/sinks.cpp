/*
 * Routes operator messages and trace text to sinks installed at run time, falling back to stderr.
 * The three sinks are shared globals behind one mutex; each call copies the sink it needs under
 * the lock and calls it after the lock is released. In both ShowMessage overloads a plain text
 * sink takes precedence over a structured one, so Message values reach the structured sink whole
 * only when no text sink is set.
 */
#include "zemora/sinks.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "zemora/code_page.h"

namespace Zemora {
namespace {

std::mutex g_sinkLock;
MessageSink g_messageSink;
StructuredMessageSink g_structuredSink;
TraceSink g_traceSink;

// Read once per process. ZEMORA_TRACE set to anything other than empty or "0" sends traces to
// stderr when no trace sink is set; later changes to the variable are ignored.
bool TraceToStderr() {
  static const bool enabled = [] {
    const char* value = std::getenv("ZEMORA_TRACE");
    return value != nullptr && *value != '\0' && std::string(value) != "0";
  }();
  return enabled;
}

}  // namespace

void SetMessageSink(MessageSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkLock);
  g_messageSink = std::move(sink);
}

void SetTraceSink(TraceSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkLock);
  g_traceSink = std::move(sink);
}

void SetStructuredMessageSink(StructuredMessageSink sink) {
  std::lock_guard<std::mutex> lock(g_sinkLock);
  g_structuredSink = std::move(sink);
}

void ShowMessage(const std::wstring& text, const std::wstring& title, MessageIcon icon) {
  MessageSink sink;
  StructuredMessageSink structured;
  {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    sink = g_messageSink;
    structured = g_structuredSink;
  }
  // Called outside the lock: a sink blocks until the operator answers.
  if (sink) {
    sink(text, title, icon);
    return;
  }
  if (structured) {
    // Plain text reaches the structured sink as Messages that carry only text.
    structured(TextMessage(text), TextMessage(title), icon);
    return;
  }
  // Without any sink, the message goes to stderr as one line, with the title in brackets.
  std::string line = "[" + Unicode_to_UTF8(title) + "] " + Unicode_to_UTF8(text) + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void ShowMessage(const Message& text, const Message& title, MessageIcon icon) {
  StructuredMessageSink structured;
  bool textSink = false;
  {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    structured = g_structuredSink;
    textSink = static_cast<bool>(g_messageSink);
  }
  if (structured && !textSink) {
    structured(text, title, icon);
    return;
  }
  ShowMessage(text.text, title.text, icon);
}

// The text is passed on as given, with no newline added.
void EmitTrace(const std::string& text) {
  TraceSink sink;
  {
    std::lock_guard<std::mutex> lock(g_sinkLock);
    sink = g_traceSink;
  }
  if (sink) {
    sink(text);
  } else if (TraceToStderr()) {
    std::fwrite(text.data(), 1, text.size(), stderr);
  }
}

}  // namespace Zemora
