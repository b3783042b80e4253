// An event in the Win32 sense: manual or auto reset, set, reset and wait with a timeout.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace nvk {

class Event {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;

  explicit Event(bool manualReset, bool initiallySet = false)
      : m_manualReset(manualReset), m_set(initiallySet) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set() {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      m_set = true;
    }
    if (m_manualReset) m_cv.notify_all(); else m_cv.notify_one();
  }

  void Reset() {
    std::lock_guard<std::mutex> guard(m_lock);
    m_set = false;
  }

  // True when the event was set within the timeout (milliseconds, kInfinite for no limit).
  // An auto-reset event is reset by the wait that it releases.
  bool Wait(uint32_t timeoutMs = kInfinite) {
    std::unique_lock<std::mutex> guard(m_lock);
    if (timeoutMs == kInfinite) {
      m_cv.wait(guard, [this] { return m_set; });
    } else if (!m_cv.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return m_set; })) {
      return false;
    }
    if (!m_manualReset) m_set = false;
    return true;
  }

  bool IsSet() {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_set;
  }

 private:
  const bool m_manualReset;
  bool m_set;
  std::mutex m_lock;
  std::condition_variable m_cv;
};

}  // namespace nvk
