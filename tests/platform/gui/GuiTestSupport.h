// Shared by the window layer's tests: the application on the test's thread, and a window that
// records its messages.
#pragma once

#include <QImage>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "platform/MessageQueue.h"
#include "platform/gui/Window.h"

namespace nvk::guitest {

struct Recorded {
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

class RecordingWindow : public nvk::gui::Window {
 public:
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override {
    log.push_back({message, wParam, lParam});
    if (handler) {
      LRESULT r = 0;
      if (handler(message, wParam, lParam, &r)) return r;
    }
    return Window::WndProc(message, wParam, lParam);
  }
  std::vector<Recorded> Of(UINT message) const {
    std::vector<Recorded> out;
    for (const auto& r : log) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  std::vector<Recorded> log;
  // Returns true when it answered (with *result).
  std::function<bool(UINT, WPARAM, LPARAM, LRESULT*)> handler;
};

inline void StartUi() {
  nvk::gui::EnsureApplication();
  nvk::msg::OpenQueue();
}

// Serves messages and Qt events for the given time.
inline void PumpFor(int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  nvk::msg::WaitPumping([&] { return std::chrono::steady_clock::now() >= until; }, static_cast<uint32_t>(ms) + 1000);
}

inline bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 20000) {
  return nvk::msg::WaitPumping(done, static_cast<uint32_t>(timeoutMs));
}

inline QRgb PixelAt(const QImage& image, int x, int y) { return image.pixel(x, y) & 0xFFFFFF; }

}  // namespace nvk::guitest
