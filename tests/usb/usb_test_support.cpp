// Shared pieces of the USB suites.
#include "usb_test_support.h"
#include "whole_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <memory>

namespace usb_test {
namespace {

std::filesystem::path g_pathFolder;

// Puts the simulator first on PATH (as "dfu-util") and points the engine's base folder at a temporary folder,
// before any test starts a thread.
class UsbEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    folder_ = std::make_unique<TempDir>();
    g_pathFolder = folder_->path() / "bin";
    std::filesystem::create_directories(g_pathFolder);
    // Only the Debian name: every "dfu-util.exe" of the scripts goes through the fallback.
    std::filesystem::create_symlink(DFU_SIM_EXE, g_pathFolder / "dfu-util");
    const char* path = std::getenv("PATH");
    const std::string newPath = g_pathFolder.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    setenv("PATH", newPath.c_str(), 1);
    std::filesystem::create_directories(folder_->path() / "root");
    setenv("CORVANE_ROOT", (folder_->path() / "root").c_str(), 1);
  }
  void TearDown() override { folder_.reset(); }

 private:
  std::unique_ptr<TempDir> folder_;
};

// gtest takes ownership of the environment.
testing::Environment* const g_environment = testing::AddGlobalTestEnvironment(new UsbEnvironment);

}  // namespace

const std::filesystem::path& SimulatorPathFolder() { return g_pathFolder; }
std::string SimulatorProgram() { return DFU_SIM_EXE; }

std::filesystem::path WriteScript(const std::filesystem::path& folder, const std::string& name,
                                  const std::string& body) {
  const std::filesystem::path file = folder / name;
  WriteFile(file, "#!/bin/sh\n" + body);
  chmod(file.c_str(), 0755);
  return file;
}

void WriteFile(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void AddDevice(const std::filesystem::path& state, const std::string& usbPath,
               const std::map<std::string, std::string>& settings) {
  std::filesystem::create_directories(state / usbPath / "flash");
  std::string text;
  for (const auto& [key, value] : settings) text += key + "=" + value + "\n";
  WriteFile(state / usbPath / "device.conf", text);
}

std::filesystem::path UseSimulatorState(const std::filesystem::path& folder) {
  const std::filesystem::path state = folder / "state";
  std::filesystem::create_directories(state);
  setenv("DFU_SIM_STATE", state.c_str(), 1);
  return state;
}

void SetFaults(const std::filesystem::path& state,
               const std::map<std::string, std::string>& faults) {
  std::string text;
  for (const auto& [key, value] : faults) text += key + "=" + value + "\n";
  WriteFile(state / "faults", text);
}

}  // namespace usb_test
