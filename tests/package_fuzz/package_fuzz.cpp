// libFuzzer target for the package unpacker: any bytes as flash_all.bin. Beyond crashes, it
// checks that nothing appears outside the image folder, that the image folder holds only regular
// files, and that no more bytes are written than the package had.
#include <glog/logging.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "package/ImagePackage.h"
#include "zemora/sinks.h"

namespace fs = std::filesystem;

namespace {

fs::path g_base;  // holds flash_all.bin and root/, nothing else
// The folder handed to the unpacker as its target; it is made once and kept across inputs.
fs::path g_root;
// The only folder allowed to hold files; its files are removed after each input, so the size check
// counts one input at a time.
fs::path g_imageBin;

// Registered with atexit so the temporary folder goes away when the fuzzer exits normally; the
// error_code overload keeps a failed removal from throwing.
void RemoveBase() {
  std::error_code ec;
  fs::remove_all(g_base, ec);
}

// abort, rather than a return, makes libFuzzer report the current input as a crash and keep it.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "package_fuzz: %s\n", what.c_str());
  std::abort();
}

void CheckTreeAndClean(size_t inputSize) {
  // Only flash_all.bin and root may sit in the base folder; any other entry means the unpacker
  // wrote outside its root.
  for (const auto& entry : fs::directory_iterator(g_base)) {
    if (entry.path() != g_root && entry.path().filename() != "flash_all.bin") {
      Fail("written outside the station folder: " + entry.path().string());
    }
  }
  for (const auto& entry : fs::recursive_directory_iterator(g_root)) {
    const fs::path& p = entry.path();
    // The three folders on the way to ImageBin are allowed, and they stay between inputs because
    // only the files inside ImageBin are removed.
    if (p == g_root / "addtion" || p == g_root / "addtion/Image" || p == g_imageBin) {
      continue;
    }
    // is_regular_file follows links, so the separate is_symlink test is what rejects a link to a
    // regular file.
    if (p.parent_path() != g_imageBin || !entry.is_regular_file() || entry.is_symlink()) {
      Fail("unexpected entry " + p.string());
    }
  }
  uintmax_t written = 0;
  for (const auto& entry : fs::directory_iterator(g_imageBin)) {
    written += entry.file_size();
  }
  // For example, a 100-byte input whose item files add up to 101 bytes fails here.
  if (written > inputSize) {
    Fail("item files hold more bytes than the package");
  }
  for (const auto& entry : fs::directory_iterator(g_imageBin)) {
    fs::remove(entry.path());
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  FLAGS_minloglevel = google::GLOG_FATAL;
  Zemora::SetMessageSink([](const std::wstring&, const std::wstring&, Zemora::MessageIcon) {});
  Zemora::SetTraceSink([](const std::string&) {});
  const char* tmp = std::getenv("CORVANE_FUZZ_TMP");
  // CORVANE_FUZZ_TMP picks the parent folder, else /tmp; mkdtemp replaces the six X's in place, so
  // the string's own buffer is passed.
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/package-fuzz-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    Fail("mkdtemp failed");
  }
  g_base = pattern;
  g_root = g_base / "root";
  g_imageBin = g_root / "addtion/Image/ImageBin";
  fs::create_directory(g_root);
  std::atexit(RemoveBase);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path package = g_base / "flash_all.bin";
  {
    std::ofstream out(package, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  // The unpacker's result is ignored: refusing bad input is expected, and only the folder checks
  // after it decide.
  UnpackImagePackage(package.string(), g_root.wstring());
  CheckTreeAndClean(size);
  return 0;
}
