/*
 * Decides, under one mutex, which folder is the station root and records how it was chosen. The
 * first StationRoot call decides from the environment unless SetStationRoot ran earlier. A
 * non-empty option path overrides that choice and an empty one decides again. The path helpers
 * join relative names onto the root.
 */
#include "package/StationRoot.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "zemora/path.h"

namespace {

std::mutex g_rootLock;
std::wstring g_root;
StationRootOrigin g_origin = StationRootOrigin::ProgramFolder;
// Stays false until the first decision; after that the root changes only through SetStationRoot.
bool g_rootDecided = false;

// "/data//" becomes "/data", but a lone "/" is kept so the filesystem root stays a usable path.
std::wstring WithoutTrailingSeparator(std::wstring dir) {
  while (dir.size() > 1 && (dir.back() == L'/' || dir.back() == L'\\')) {
    dir.pop_back();
  }
  return dir;
}

bool Set(const char* value) { return value != nullptr && *value != '\0'; }

// Decides g_root and g_origin from the environment; the per-user folder is created here so that
// a first start finds it. Called with g_rootLock held.
void DecideDefaultRoot() {
  const std::wstring& appdir = Zemora::path::appdir();
  const bool writable = access(Zemora::path::to_native(appdir).c_str(), W_OK) == 0;
  StationRootChoice choice = ChooseStationRoot(std::getenv("CORVANE_ROOT"), appdir, writable,
                                               std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
  // An empty choice arises only when neither XDG_DATA_HOME nor HOME gives a folder. The program
  // folder is then used even though it was found not writable.
  if (choice.dir.empty()) choice = {appdir, StationRootOrigin::ProgramFolder};
  if (choice.origin == StationRootOrigin::UserData) {
    std::error_code ec;
    // Errors land in ec and do not stop the decision.
    std::filesystem::create_directories(Zemora::path::to_native(choice.dir), ec);
  }
  g_root = choice.dir;
  g_origin = choice.origin;
}

}  // namespace

StationRootChoice ChooseStationRoot(const char* corvaneRoot, const std::wstring& appdir,
                                    bool appdirWritable, const char* xdgDataHome,
                                    const char* home) {
  // The order is: the environment override, a writable program folder, an absolute XDG_DATA_HOME
  // (a relative one is passed over), then HOME's .local/share. With no override, a read-only
  // program folder, no XDG and HOME "/home/op/", the base is "/home/op/.local/share".
  if (Set(corvaneRoot)) {
    return {WithoutTrailingSeparator(Zemora::path::from_native(corvaneRoot)),
            StationRootOrigin::Environment};
  }
  if (appdirWritable) return {appdir, StationRootOrigin::ProgramFolder};
  std::wstring data;
  if (Set(xdgDataHome) && xdgDataHome[0] == '/') {
    data = WithoutTrailingSeparator(Zemora::path::from_native(xdgDataHome));
  } else if (Set(home)) {
    data = WithoutTrailingSeparator(Zemora::path::from_native(home)) + L"/.local/share";
  } else {
    return {L"", StationRootOrigin::UserData};
  }
  return {data + L"/corvane-station", StationRootOrigin::UserData};
}

const std::wstring& StationRoot() {
  std::lock_guard<std::mutex> lock(g_rootLock);
  if (!g_rootDecided) {
    DecideDefaultRoot();
    g_rootDecided = true;
  }
  return g_root;
}

StationRootOrigin StationRootOriginOf() {
  // Calling StationRoot first makes sure the root is decided. The mutex is not recursive, so it is
  // taken again only after that call has released it.
  StationRoot();
  std::lock_guard<std::mutex> lock(g_rootLock);
  return g_origin;
}

void SetStationRoot(const std::wstring& dir) {
  std::lock_guard<std::mutex> lock(g_rootLock);
  // An empty dir drops any option and decides again from the environment.
  if (dir.empty()) {
    DecideDefaultRoot();
  } else {
    g_root = WithoutTrailingSeparator(dir);
    g_origin = StationRootOrigin::Option;
  }
  g_rootDecided = true;
}

std::string StationRootNote() {
  if (StationRootOriginOf() != StationRootOrigin::UserData) return {};
  return "station folder: " + Zemora::path::to_native(StationRoot()) + " (per-user data folder; " +
         Zemora::path::to_native(Zemora::path::appdir()) +
         " cannot be written; --root DIR or CORVANE_ROOT choose another)";
}

std::string StationPath(const std::string& relative) {
  return Zemora::path::to_native(StationRoot()) + "/" + relative;
}

std::wstring StationPathW(const std::wstring& relative) { return StationRoot() + L"/" + relative; }
