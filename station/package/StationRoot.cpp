#include "package/StationRoot.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "zemora/path.h"

namespace {

std::mutex g_rootLock;
std::wstring g_root;
bool g_rootDecided = false;

std::wstring WithoutTrailingSeparator(std::wstring dir) {
  while (dir.size() > 1 && (dir.back() == L'/' || dir.back() == L'\\')) {
    dir.pop_back();
  }
  return dir;
}

std::wstring DefaultRoot() {
  const char* env = std::getenv("CORVANE_ROOT");
  if (env != nullptr && *env != '\0') {
    return WithoutTrailingSeparator(Zemora::path::from_native(env));
  }
  return Zemora::path::appdir();
}

}  // namespace

const std::wstring& StationRoot() {
  std::lock_guard<std::mutex> lock(g_rootLock);
  if (!g_rootDecided) {
    g_root = DefaultRoot();
    g_rootDecided = true;
  }
  return g_root;
}

void SetStationRoot(const std::wstring& dir) {
  std::lock_guard<std::mutex> lock(g_rootLock);
  g_root = dir.empty() ? DefaultRoot() : WithoutTrailingSeparator(dir);
  g_rootDecided = true;
}

std::string StationPath(const std::string& relative) {
  return Zemora::path::to_native(StationRoot()) + "/" + relative;
}

std::wstring StationPathW(const std::wstring& relative) { return StationRoot() + L"/" + relative; }

bool TakeStationRootOption(int& argc, char** argv, std::string* error) {
  int out = 1;
  for (int in = 1; in < argc; ++in) {
    const char* arg = argv[in];
    if (std::strcmp(arg, "--") == 0) {
      // Everything after "--" belongs to the program.
      while (in < argc) {
        argv[out++] = argv[in++];
      }
      break;
    }
    if (std::strcmp(arg, "--root") == 0) {
      if (in + 1 >= argc || argv[in + 1][0] == '\0') {
        if (error != nullptr) {
          *error = "option --root needs a folder";
        }
        return false;
      }
      SetStationRoot(Zemora::path::from_native(argv[++in]));
      continue;
    }
    if (std::strncmp(arg, "--root=", 7) == 0) {
      if (arg[7] == '\0') {
        if (error != nullptr) {
          *error = "option --root needs a folder";
        }
        return false;
      }
      SetStationRoot(Zemora::path::from_native(arg + 7));
      continue;
    }
    argv[out++] = argv[in];
  }
  argc = out;
  argv[argc] = nullptr;
  return true;
}
