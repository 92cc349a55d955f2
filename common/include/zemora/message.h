#pragma once
// An operator message as an id and its arguments, beside the text the system shows in its own
// words. The text is what logs, records and the command line carry; a view that shows another
// language translates the id and fills in the arguments, never the text.
#include <cstdint>
#include <string>
#include <vector>

#include "zemora/export.h"

namespace Zemora {

enum class MessageId : std::uint16_t {
  None = 0,  // a text of its own (a system error, a path): shown as it came
  // The XMODEM sender.
  XmodemFileUnreadable,    // %1: the file
  XmodemRetriesExhausted,  // %1: the COM number
  XmodemCancelled,         // %1: the COM number
  XmodemUnexpectedState,
  // The script mode.
  ScriptFileMissing,     // %1: the file
  ScriptFileOpenFailed,  // %1: the file
  // The image preparation.
  PackageFileFailed,
  PackageReadFailed,      // %1: the file
  PackageOpenFailed,      // %1: the file
  PackageFileOpenFailed,  // %1: the file
  // Message titles.
  TitleNotice,
  TitleError,
  // The station's rows, buttons and messages.
  OpenFailed,
  NoAnswer,
  Done,
  Erasing,     // %1: the item
  Progress,    // %1: the item, %2: its percent
  NoDevice,
  RateFailed,  // %1: the COM number, %2: the rate
  NoSlot,
  LineLost,
  PortRemoved,
  ForeignDevice,
  KernelNames,  // %1: "COMn (device)" of each socket
  Silence,
  EndUnconfirmed,
  StationBusy,        // %1: the holder
  StationLockFailed,  // %1: why
  Opening,
  Stopped,
  WaitingForBoard,
  RemoveBoard,
  ResultRemoveBoard,  // %1: the board's result (a nested message)
  Continuous,
  Burn,
  Stop,
  Factory,
  FactoryBurning,
  Attempt,       // %1: the board's attempt on its slot (2 or more)
  AttemptThen,   // %1: the attempt, %2: what the row shows of it (a nested message)
  // The board identity: refusals before a byte is sent, and the ledger's state.
  IdentityPoolDry,       // %1: the ledger's words on the pool
  IdentityDuplicateLabel,
  IdentityNoLabel,
  IdentityLedgerFailed,  // %1: the ledger's error
  IdentityBadValue,      // %1: why the value does not fit its field
  IdentityUnusable,      // %1: the ledger's location, %2: why it cannot be used
  IdentityNotConfigured,
  IdentityVoided,        // %1: the pool, %2: the value
  // The window's own.
  TransferFailed,
  RateChangeFailed,
  LabelNeedsRow,      // %1: the scanned label
  LabelRefused,       // %1: the scanned label, %2: why (a nested message)
  RecordWriteFailed,  // %1: why
  // The DFU engine's status reports.
  DfuBurnDone,
  DfuPartitionStart,
  DfuPartitionFailed,
  DfuPartitionDone,
  DfuItemStart,   // %1: the item's name
  DfuItemFailed,  // %1: the item's name
  DfuItemDone,    // %1: the item's name
  DfuResetFailed,
  DfuEraseStart,
  DfuEraseFailed,
  DfuEraseDone,
  DfuWriteStart,   // %1: what is written (WIFIMAC, BTSN)
  DfuWriteFailed,  // %1: the same
  DfuWriteDone,    // %1: the same
  DfuReadStart,    // %1: what is read (WIFIMAC, BTSN, flashdump)
  DfuReadFailed,   // %1: the same
  DfuReadDone,     // %1: the same
  Count_  // not an id: the number of ids
};

struct ZEM_EXPORT Message {
  MessageId id = MessageId::None;
  // What the placeholders %1, %2, ... stand for, in order: the texts first, then the nested
  // messages (each in its own words, or translated as a whole by a view).
  std::vector<std::wstring> args;
  std::vector<Message> nested;
  std::wstring text;  // formatted in the system's own words

  bool empty() const { return id == MessageId::None && text.empty(); }
  friend bool operator==(const Message&, const Message&) = default;
};

// The system's own words of an id, with %1, %2 placeholders ("" for None).
ZEM_EXPORT const wchar_t* MessageSource(MessageId id);
// The id's message with its arguments filled in.
ZEM_EXPORT Message MakeMessage(MessageId id, std::vector<std::wstring> args = {},
                               std::vector<Message> nested = {});
// A text without an id.
ZEM_EXPORT Message TextMessage(std::wstring text);
// Fills %1..%9 of the source with the values in order; a placeholder without a value stays.
ZEM_EXPORT std::wstring FillPlaceholders(const std::wstring& source,
                                         const std::vector<std::wstring>& values);

}  // namespace Zemora
