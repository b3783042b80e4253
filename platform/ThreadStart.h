// Threads of the program start here, so that each one has an alternate signal stack: a thread
// that overflows its own stack still reaches the crash handler, which runs on the alternate one.
#pragma once

#include <functional>
#include <thread>
#include <utility>

namespace nvk::platform {

// Gives the calling thread an alternate signal stack for as long as the object lives (the UI
// thread holds one for the program's life). Nothing happens when the stack cannot be made.
class AltSignalStack {
 public:
  AltSignalStack() noexcept;
  ~AltSignalStack();
  AltSignalStack(const AltSignalStack&) = delete;
  AltSignalStack& operator=(const AltSignalStack&) = delete;
  bool Installed() const { return m_stack != nullptr; }

 private:
  void* m_stack = nullptr;
  unsigned long m_size = 0;
};

// std::thread whose body runs with an alternate signal stack.
template <class F, class... Args>
std::thread StartThread(F&& f, Args&&... args) {
  return std::thread(
      [](auto&& fn, auto&&... a) {
        AltSignalStack altStack;
        std::invoke(std::forward<decltype(fn)>(fn), std::forward<decltype(a)>(a)...);
      },
      std::forward<F>(f), std::forward<Args>(args)...);
}

}  // namespace nvk::platform
