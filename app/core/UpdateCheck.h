// The update check's decisions. The maker's update library is absent from this build:
// GetFlorquentaInstance gives no object and the dialog takes its "library missing" branch. The
// interface stays so that a test can hand in an object of its own.
#pragma once

#include <mutex>
#include <string>

class IFlorquenta {
 public:
  virtual ~IFlorquenta() = default;
  // Negative when the update information could not be fetched.
  virtual int check(const char* address) = 0;
  // 0 when a newer version than the given one exists, else non-zero.
  virtual int compare(unsigned version, int reserved) = 0;
  virtual int unused() { return 0; }
  // The download address, at most 260 bytes with the terminator.
  virtual void getDownloadAddress(char* buffer) = 0;
};

// No update library: null, unless a test put an object in its place.
IFlorquenta* GetFlorquentaInstance();

namespace nvk::app {

void SetFlorquentaInstanceForTest(IFlorquenta* instance);

// What the worker found; read by the dialog while painting and on "update".
struct UpdateOutcome {
  bool finished = false;
  std::string statusKey;   // empty: "Wait4Down" is shown
  int picture = 0;         // 0: none
  std::string closeKey;    // the close item's new text key, empty: unchanged
  bool showUpdate = false; // the update item shown with the text of "Update"
  std::string address;     // the download address
};

// The worker's steps 2 to 5 for an object (null: the library is missing).
UpdateOutcome RunUpdateCheck(IFlorquenta* updater, const std::string& upgradeAddress,
                             unsigned programVersion);

// The one record through which the worker hands its outcome to the UI thread.
class UpdateRecord {
 public:
  void Store(const UpdateOutcome& outcome) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_outcome = outcome;
  }
  UpdateOutcome Load() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_outcome;
  }

 private:
  mutable std::mutex m_lock;
  UpdateOutcome m_outcome;
};

}  // namespace nvk::app
