#include "platform/MessageQueue.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace nvk::msg {
namespace {

struct Posted {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
};

// One cross-thread send. The sender waits on the core's condition variable until done.
struct SendRecord {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  LRESULT result = 0;
  bool done = false;
};

struct Core {
  std::mutex lock;
  std::condition_variable sendDone;   // senders wait here
  std::condition_variable workQueued; // pumping waits without a GUI loop wait here
  std::unordered_map<uintptr_t, IMessageTarget*> windows;
  uintptr_t nextHandle = 0x10000;  // far from small integers a caller might confuse with a handle
  std::deque<Posted> posts;
  std::deque<std::shared_ptr<SendRecord>> sends;
  bool wakePending = false;
  bool open = true;
  std::function<void()> wakeHook;
  std::function<void()> pumpHook;
};

Core& TheCore() {
  // Never destroyed: threads may still post while the process exits.
  static Core* core = new Core;
  return *core;
}

std::atomic<std::thread::id> g_uiThread{};

uintptr_t Key(HWND hwnd) { return reinterpret_cast<uintptr_t>(hwnd); }

// Called with the lock held; returns the hook to call once the lock is released.
std::function<void()>* NoteWork(Core& c) {
  c.workQueued.notify_all();
  if (c.wakePending || !c.wakeHook) return nullptr;
  c.wakePending = true;
  return &c.wakeHook;
}

void FinishSend(SendRecord& r, LRESULT result) {
  r.result = result;
  r.done = true;
}

}  // namespace

void SetUiThread() { g_uiThread.store(std::this_thread::get_id()); }

bool IsUiThread() { return g_uiThread.load() == std::this_thread::get_id(); }

HWND RegisterWindow(IMessageTarget* target) {
  Core& c = TheCore();
  std::lock_guard<std::mutex> guard(c.lock);
  uintptr_t h = c.nextHandle++;
  c.windows.emplace(h, target);
  return reinterpret_cast<HWND>(h);
}

void UnregisterWindow(HWND hwnd) {
  Core& c = TheCore();
  bool released = false;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    c.windows.erase(Key(hwnd));
    for (auto it = c.sends.begin(); it != c.sends.end();) {
      if ((*it)->hwnd == hwnd) {
        FinishSend(**it, 0);
        it = c.sends.erase(it);
        released = true;
      } else {
        ++it;
      }
    }
  }
  if (released) c.sendDone.notify_all();
}

bool IsWindow(HWND hwnd) {
  Core& c = TheCore();
  std::lock_guard<std::mutex> guard(c.lock);
  return c.windows.count(Key(hwnd)) != 0;
}

bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Core& c = TheCore();
  std::function<void()>* wake = nullptr;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    if (!c.open || c.windows.count(Key(hwnd)) == 0) return false;
    c.posts.push_back(Posted{hwnd, message, wParam, lParam});
    wake = NoteWork(c);
  }
  // The hook was set before any thread posted and is never changed afterwards.
  if (wake) (*wake)();
  return true;
}

LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  Core& c = TheCore();
  if (IsUiThread()) {
    IMessageTarget* target = nullptr;
    {
      std::lock_guard<std::mutex> guard(c.lock);
      auto it = c.windows.find(Key(hwnd));
      if (it != c.windows.end()) target = it->second;
    }
    return target ? target->HandleMessage(hwnd, message, wParam, lParam) : 0;
  }
  auto record = std::make_shared<SendRecord>();
  record->hwnd = hwnd;
  record->message = message;
  record->wParam = wParam;
  record->lParam = lParam;
  std::function<void()>* wake = nullptr;
  std::unique_lock<std::mutex> guard(c.lock);
  if (!c.open || c.windows.count(Key(hwnd)) == 0) return 0;
  c.sends.push_back(record);
  wake = NoteWork(c);
  if (wake) {
    guard.unlock();
    (*wake)();
    guard.lock();
  }
  c.sendDone.wait(guard, [&] { return record->done; });
  return record->result;
}

void SetWakeHook(std::function<void()> hook) {
  Core& c = TheCore();
  std::lock_guard<std::mutex> guard(c.lock);
  c.wakeHook = std::move(hook);
  c.wakePending = false;
}

void SetPumpHook(std::function<void()> pump) {
  Core& c = TheCore();
  std::lock_guard<std::mutex> guard(c.lock);
  c.pumpHook = std::move(pump);
}

std::size_t DispatchPending() {
  Core& c = TheCore();
  std::size_t handled = 0;
  std::size_t budget = 0;
  {
    std::lock_guard<std::mutex> guard(c.lock);
    c.wakePending = false;
    // What is queued now; later messages come with a wake of their own.
    budget = c.sends.size() + c.posts.size();
  }
  // One message at a time, sends before posts: a handler may itself send, post, destroy windows
  // or run a nested loop that dispatches, and the messages after it must still come in order.
  for (; budget > 0; --budget) {
    std::shared_ptr<SendRecord> record;
    Posted post{};
    IMessageTarget* target = nullptr;
    {
      std::lock_guard<std::mutex> guard(c.lock);
      if (!c.sends.empty()) {
        record = std::move(c.sends.front());
        c.sends.pop_front();
        auto it = c.windows.find(Key(record->hwnd));
        if (it != c.windows.end()) target = it->second;
      } else if (!c.posts.empty()) {
        post = c.posts.front();
        c.posts.pop_front();
        // A window destroyed by an earlier message drops the rest of its posts.
        auto it = c.windows.find(Key(post.hwnd));
        if (it != c.windows.end()) target = it->second;
      } else {
        break;
      }
    }
    if (record) {
      LRESULT result = target ? target->HandleMessage(record->hwnd, record->message, record->wParam,
                                                      record->lParam)
                              : 0;
      {
        std::lock_guard<std::mutex> guard(c.lock);
        FinishSend(*record, result);
      }
      c.sendDone.notify_all();
      ++handled;
    } else if (target) {
      target->HandleMessage(post.hwnd, post.message, post.wParam, post.lParam);
      ++handled;
    }
  }
  return handled;
}

void WaitForWork(uint32_t timeoutMs) {
  Core& c = TheCore();
  std::unique_lock<std::mutex> guard(c.lock);
  c.workQueued.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                        [&] { return !c.posts.empty() || !c.sends.empty(); });
}

bool WaitPumping(const std::function<bool()>& done, uint32_t timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::function<void()> pump;
  {
    Core& c = TheCore();
    std::lock_guard<std::mutex> guard(c.lock);
    pump = c.pumpHook;
  }
  for (;;) {
    if (pump) pump(); else DispatchPending();
    if (done()) return true;
    if (timeoutMs != UINT32_MAX && Clock::now() >= deadline) return false;
    // The condition done() waits for (a thread's end, an event) wakes nobody: look again soon.
    WaitForWork(2);
  }
}

void CloseQueue() {
  Core& c = TheCore();
  {
    std::lock_guard<std::mutex> guard(c.lock);
    c.open = false;
    c.posts.clear();
    for (auto& r : c.sends) FinishSend(*r, 0);
    c.sends.clear();
  }
  c.sendDone.notify_all();
}

void OpenQueue() {
  Core& c = TheCore();
  std::lock_guard<std::mutex> guard(c.lock);
  c.open = true;
}

}  // namespace nvk::msg
