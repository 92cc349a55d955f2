/*
 * Records the engine's status callbacks and builds one simulated burn environment per test.
 * StatusRecorder is a process-wide singleton: the static callbacks take its mutex to add texts or
 * bump counters and wake the condition variable, and WaitFor sleeps on it until a given text has
 * arrived. BurnFixture::SetUp fills a temporary folder with simulator state for device 1-1, a
 * tuned copy of the sample script, a partition table and random host images. It then clears the
 * recorder and only after that hands the callbacks, script and replace words to the engine. The
 * remaining helpers read back what the simulator wrote.
 */
#include "dfu_burn_fixture.h"

#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <random>

#include "zemora/ini.h"
#include "test_environment.h"

namespace dfu_test {

StatusRecorder& StatusRecorder::Instance() {
  static StatusRecorder recorder;
  return recorder;
}

// Progress reports only raise a counter, and other texts are kept in order. The notify happens
// after the lock is released, so a woken WaitFor can take the lock at once and scan the texts
// again.
void StatusRecorder::Callback(const std::string& text, bool isProgress) {
  StatusRecorder& self = Instance();
  {
    std::lock_guard<std::mutex> lock(self.lock_);
    if (isProgress) {
      ++self.progress_;
    } else {
      self.texts_.push_back(text);
    }
  }
  self.changed_.notify_all();
}

// Only counts the calls; tests compare the count, not the timing.
void StatusRecorder::ResetButton() {
  std::lock_guard<std::mutex> lock(Instance().lock_);
  ++Instance().resetButton_;
}

// Needed at every SetUp because the singleton outlives each test and would otherwise carry the
// last test's texts and counts.
void StatusRecorder::Clear() {
  std::lock_guard<std::mutex> lock(lock_);
  texts_.clear();
  progress_ = 0;
  resetButton_ = 0;
}

std::vector<std::string> StatusRecorder::Texts() const {
  std::lock_guard<std::mutex> lock(lock_);
  return texts_;
}

bool StatusRecorder::Has(const std::string& text) const {
  std::lock_guard<std::mutex> lock(lock_);
  for (const std::string& t : texts_) {
    if (t == text) return true;
  }
  return false;
}

int StatusRecorder::ProgressCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return progress_;
}

int StatusRecorder::ResetButtonCount() const {
  std::lock_guard<std::mutex> lock(lock_);
  return resetButton_;
}

// The predicate scans every text kept so far, so a text that arrived before the call returns true
// at once. Progress notifications also wake the wait, but they fail the predicate and the wait
// goes on until the time limit.
bool StatusRecorder::WaitFor(const std::string& text, int timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
    for (const std::string& t : texts_) {
      if (t == text) return true;
    }
    return false;
  });
}

void BurnFixture::SetUp() {
  seed_ = corvane_test::Seed();
  std::mt19937 random(seed_);

  state_ = usb_test::UseSimulatorState(dir_.path());
  // Partition numbers unlike the script's, so only the numbers the device reports reach the flash.
  usb_test::AddDevice(state_, "1-1", {{"partitions", "kernel@7,rootfs@3,app@9,data@2,wifibt@12"}});

  script_ = dir_.path() / "operation.ini";
  std::filesystem::copy_file(DFU_SAMPLE_SCRIPT, script_);
  const std::filesystem::path table = dir_.path() / "partition.bin";
  // A table of 128 identical bytes, written to an absolute path into item 3 of the script copy.
  usb_test::WriteFile(table, std::string(128, '\x5a'));
  Zemora::ini ini(script_.wstring().c_str());
  ini.setString(L"ITEMIMGMAPINGOPTION", L"IMGMAPPINGITEM3", (table.wstring() + L"|+|0|+|").c_str());
  // A small retry count and short intervals keep the engine's polling loops quick against the
  // simulator.
  ini.setInt(L"RUNTIMEPARAMOPTION", L"PIPESPYUPONTIMES", 3);
  ini.setInt(L"RUNTIMEPARAMOPTION", L"PIPESPYUPONBETWEENTIME", 100);
  ini.setInt(L"RUNTIMEPARAMOPTION", L"GETDEVINFOBETWEENTIME", 50);

  for (const HostItem& item : kHostItems) {
    // Each image is 4000 to 33999 bytes of generator output, all drawn from seed_, so one seed
    // always yields the same files.
    std::string bytes(4000 + random() % 30000, '\0');
    for (char& b : bytes) b = static_cast<char>(random());
    const std::filesystem::path file = dir_.path() / (std::string(item.name) + ".bin");
    usb_test::WriteFile(file, bytes);
    images_[item.name] = file;
  }

  // Cleared before the callbacks are installed, so nothing from an earlier test can appear in this
  // test's texts.
  StatusRecorder::Instance().Clear();
  app_.SetOperStatusCallbackFunc(&StatusRecorder::Callback);
  app_.SetResetStartButtonStatus(&StatusRecorder::ResetButton);
  app_.SetIniFile(script_.wstring());
  // Covers every host item; item 3 is left to the script itself.
  app_.SetReplaceWord(Words({1, 2, 4, 5, 6, 7}));
  app_.SetCurrentOperDevPathNum(L"1-1");
}

void BurnFixture::TearDown() { unsetenv("DFU_SIM_STATE"); }

// A number with no matching host item adds no entry. images_.at throws for a missing name, so this
// only works after SetUp has written the images. Display names are widened one char at a time,
// which suits their ASCII text.
DfuUsbApp::ReplaceWordMap BurnFixture::Words(std::initializer_list<int> items) const {
  DfuUsbApp::ReplaceWordMap words;
  for (int number : items) {
    for (const HostItem& item : kHostItems) {
      if (item.number != number) continue;
      const std::string name = item.name;
      words[number] = {images_.at(name).wstring(), std::wstring(name.begin(), name.end())};
    }
  }
  return words;
}

void BurnFixture::SetScriptValue(const wchar_t* section, const wchar_t* key,
                                 const std::wstring& value) {
  Zemora::ini(script_.wstring().c_str()).setString(section, key, value.c_str());
  // The script is set again so the engine reads the changed key; editing the file alone would not
  // reach the engine.
  app_.SetIniFile(script_.wstring());
}

long BurnFixture::Calls() const {
  const std::string text = corvane_test::ReadWholeFile(state_ / "calls");
  // An empty counter file means no calls yet. Any other text must start with a number, or
  // std::stol throws.
  return text.empty() ? 0 : std::stol(text);
}

std::string BurnFixture::Flash(const std::string& name) const {
  return corvane_test::ReadWholeFile(state_ / "1-1" / "flash" / (name + ".bin"));
}

std::string BurnFixture::DeviceConf() const {
  return corvane_test::ReadWholeFile(state_ / "1-1" / "device.conf");
}

std::string BurnFixture::Image(const std::string& name) const {
  return corvane_test::ReadWholeFile(images_.at(name));
}

}  // namespace dfu_test
