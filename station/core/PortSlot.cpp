#include "core/PortSlot.h"

#include <glog/logging.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include "package/StationRoot.h"
#include "platform/device_identity.h"
#include "serial/SerialControl.h"
#include "zemora/code_page.h"
#include "zemora/path.h"

namespace Corvane {

// What the slot's port is in the current run. Its own lock: the port's open asks it under the
// serial control's lock, on whichever thread opens.
struct PortSlot::DeviceNote {
  std::mutex lock;
  std::optional<device_identity::DeviceIdentity> device;

  // Before an open: nothing noted yet (the run's first open), or the noted device again.
  bool Admit(const device_identity::DeviceIdentity& now, std::string* why) {
    std::lock_guard<std::mutex> guard(lock);
    return !device || device_identity::SameDevice(*device, now, why);
  }
  // After an open that succeeded: noted only then, so that a device the run could not open
  // (busy, gone) never becomes the one a later open must find.
  void Opened(size_t slot, const device_identity::DeviceIdentity& now) {
    std::lock_guard<std::mutex> guard(lock);
    if (!device) {
      LOG(INFO) << "in function[" << "PortSlot::Opened" << "], slot " << slot << " serves "
                << device_identity::Describe(now);
    }
    device = now;  // a device handed over is the one to find from now on
  }
  void Forget() {
    std::lock_guard<std::mutex> guard(lock);
    device.reset();
  }
};

namespace {

SerialControlOptions SlotOptions(SerialControlOptions options, size_t index,
                                 const std::shared_ptr<PortSlot::DeviceNote>& note) {
  // The note, not the slot: the serial control may outlive its slot in a factory test's hands.
  options.admitDevice = [note](const device_identity::DeviceIdentity& now, std::string* why) {
    return note->Admit(now, why);
  };
  options.deviceOpened = [index, note](const device_identity::DeviceIdentity& now) {
    note->Opened(index, now);
  };
  return options;
}

}  // namespace

PortSlot::PortSlot(size_t index, const SerialControlOptions& options)
    : m_index(index),
      m_deviceNote(std::make_shared<DeviceNote>()),
      m_comm(std::make_shared<SerialControl>(SlotOptions(options, index, m_deviceNote))),
      m_wake([comm = m_comm] { comm->WakeWaiter(); }) {}

SlotSemaphore::Wait PortSlot::Await(Clock::time_point deadline) {
  for (;;) {
    if (const auto pending = m_wake.Pending()) return *pending;
    switch (m_comm->WaitForInput(deadline)) {
      case SerialControl::InputWait::Arrived:
        NoteArrival();
        return SlotSemaphore::Wait::Signalled;
      case SerialControl::InputWait::TimedOut:
        return m_wake.Pending().value_or(SlotSemaphore::Wait::TimedOut);
      case SerialControl::InputWait::Woken:
        break;
    }
  }
}

bool PortSlot::TakeInput() {
  if (!m_comm->PollInput()) return false;
  NoteArrival();
  return true;
}

void PortSlot::NoteArrival() {
  m_lastArrival.store(Clock::now().time_since_epoch().count());
}

namespace {

std::shared_ptr<const std::vector<TarvikXmoderm::SharedFile>> ReadItemBytes(
    const std::vector<BurnItem>& items) {
  auto all = std::make_shared<std::vector<TarvikXmoderm::SharedFile>>();
  for (const BurnItem& item : items) {
    TarvikXmoderm::SharedFile bytes;
    // The name the engine would open, so that both read the same file.
    const std::string native =
        Zemora::path::to_native(Zemora::ANSI_to_Unicode(StationPath(item.path)));
    std::ifstream in(native, std::ios::binary);
    std::error_code ec;
    const auto size = std::filesystem::file_size(native, ec);
    if (in && !ec) {
      auto data = std::make_shared<std::vector<char>>(static_cast<size_t>(size));
      in.read(data->data(), static_cast<std::streamsize>(data->size()));
      // A file that changed size while it was read is left to the session's own reading.
      if (in.gcount() == static_cast<std::streamsize>(data->size()) &&
          in.peek() == std::char_traits<char>::eof()) {
        bytes = std::move(data);
      }
    }
    all->push_back(std::move(bytes));
  }
  return all;
}

}  // namespace

std::shared_ptr<const RunSnapshot> TakeRunSnapshot(const StationSettings& settings) {
  auto run = std::make_shared<RunSnapshot>();
  run->items = std::make_shared<const std::vector<BurnItem>>(settings.items);
  run->itemBytes = ReadItemBytes(*run->items);
  for (const BurnItem& item : *run->items) run->itemNames.push_back(ItemShownName(item));
  run->line = settings;
  run->line.items.clear();
  run->highRate = settings.m_iHighBaudRate;
  run->silenceLimit = std::chrono::milliseconds(std::max(0, settings.m_iSilenceLimitMs));
  run->endLimit = std::chrono::milliseconds(std::max(0, settings.m_iEndLimitMs));
  if (settings.m_iOpenStaggerMs >= 0) {
    run->openStagger = std::chrono::milliseconds(settings.m_iOpenStaggerMs);
  }
  run->retries = std::clamp(settings.m_iRetries, 0, kMostRetries);
  return run;
}

void PortSlot::Reset() {
  session.reset();
  run.reset();
  ForgetBurn();
  cycle = Cycle{};
  deviceRefused = false;
  m_deviceNote->Forget();
}

void PortSlot::ForgetBurn() {
  lineFailed = false;
  rateRefused = false;
  endSent.reset();
  requestsSent = 0;
  outcome = PortOutcome{};
  identityItem = -1;
  identityBytes.reset();
  rateRefusal = {};
}

}  // namespace Corvane
