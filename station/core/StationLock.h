#pragma once
// One burn per station folder: a lock file in the folder, held by the program that burns on it
// (corvane-burn, the station window) and naming it. The lock goes with the process however it
// ends. Within one process it may be taken more than once (corvane-burn takes it before its
// burn controller does); the file is let go when the last holder lets go.
#include <string>

namespace Corvane {

inline constexpr const wchar_t* kStationLockName = L"station.lock";

class StationLock {
 public:
  // The lock of the station folder `root`.
  explicit StationLock(const std::wstring& root);
  ~StationLock();
  StationLock(const StationLock&) = delete;
  StationLock& operator=(const StationLock&) = delete;

  // True when this object holds the lock now. False: Holder() names the process holding it, or
  // Error() says why the lock file could not be used.
  bool TryLock();
  void Unlock();
  bool Held() const { return m_held; }
  // "pid 1234 (corvane-burn)" as the last failed TryLock found it; "" when no other holds it.
  const std::string& Holder() const { return m_holder; }
  const std::string& Error() const { return m_error; }
  const std::string& Path() const { return m_path; }

 private:
  std::string m_path;
  bool m_held = false;
  std::string m_holder;
  std::string m_error;
};

}  // namespace Corvane
