#pragma once
// Where library code reports to people. Libraries never call a window toolkit: they hand operator
// messages to the message sink and debugger traces to the trace sink. A program installs its own
// sinks (the window shows a message box on its UI thread; command-line tools print).
#include <functional>
#include <string>

#include "zemora/export.h"
#include "zemora/message.h"

namespace Zemora {

enum class MessageIcon { None, Information, Warning, Error };

// Shows one operator message and returns once it has been answered (dismissed). The sink may be
// called from any thread; it must block that thread until the message is answered.
using MessageSink =
    std::function<void(const std::wstring& text, const std::wstring& title, MessageIcon icon)>;

// The same with each message's id and arguments beside its text (see zemora/message.h), for a
// sink that shows the messages in another language.
using StructuredMessageSink =
    std::function<void(const Message& text, const Message& title, MessageIcon icon)>;

// Receives one formatted debugger trace line (may end in "\n" as the caller wrote it).
using TraceSink = std::function<void(const std::string& text)>;

// Installs a sink; an empty function restores the default. Thread-safe.
// Default message sink: prints "[title] text" to stderr and returns at once.
ZEM_EXPORT void SetMessageSink(MessageSink sink);
// A structured sink gets every message, ids or not, as long as no text sink is installed; an
// empty function removes it.
ZEM_EXPORT void SetStructuredMessageSink(StructuredMessageSink sink);
// Default trace sink: writes to stderr when the environment variable ZEMORA_TRACE is set to a
// non-empty value other than "0", and discards the text otherwise.
ZEM_EXPORT void SetTraceSink(TraceSink sink);

ZEM_EXPORT void ShowMessage(const std::wstring& text, const std::wstring& title,
                            MessageIcon icon = MessageIcon::None);
// A message with its id: to the structured sink, else to the text sink as its text.
ZEM_EXPORT void ShowMessage(const Message& text, const Message& title,
                            MessageIcon icon = MessageIcon::None);
ZEM_EXPORT void EmitTrace(const std::string& text);

}  // namespace Zemora
