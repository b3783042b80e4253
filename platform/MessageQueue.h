// The message core of the window layer, free of any GUI library: window handles, posted and sent
// messages between threads, and the UI thread that serves them.
//
// Handles are numbered from a counter and never reused in a run, so a message for a destroyed
// window can always be recognised and dropped. Posts from any thread go into one queue, so each
// sender's posts arrive in the order it made them. A send from the UI thread is a direct call;
// from another thread it waits until the UI thread has handled it (in its loop or in one of the
// layer's pumping waits) and returns the result, or 0 when the window dies first or the loop
// ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/WindowHandle.h"

namespace nvk::msg {

class IMessageTarget {
 public:
  virtual LRESULT HandleMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) = 0;

 protected:
  ~IMessageTarget() = default;
};

// The calling thread becomes the UI thread: the one that handles every message.
void SetUiThread();
bool IsUiThread();

// UI thread only. A new handle for the target; unregistering makes the handle dead for good and
// answers the sends still waiting for it with 0.
HWND RegisterWindow(IMessageTarget* target);
void UnregisterWindow(HWND hwnd);
bool IsWindow(HWND hwnd);

// Any thread. False when the window is dead or the queue is closed.
bool PostMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
LRESULT SendMessage(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);

// Called from the posting thread whenever the queue turns from idle to holding work, so that the
// UI thread's event loop wakes up and calls DispatchPending. Set once, before other threads post.
void SetWakeHook(std::function<void()> hook);

// UI thread: handles the sends waiting, then the posts queued so far. Returns the number of
// messages handled.
std::size_t DispatchPending();

// UI thread: serves messages until done() is true or the timeout passes (milliseconds, or
// UINT32_MAX for none); true when done() became true. The wait the design's joins and
// PeekMessage loops stand on, so that a worker sending to the UI thread cannot deadlock them.
// The hook, when set, replaces the serving step (the GUI layer pumps its own events there).
bool WaitPumping(const std::function<bool()>& done, uint32_t timeoutMs = UINT32_MAX);
void SetPumpHook(std::function<void()> pump);

// Blocks the calling thread until work is queued or the timeout passes (for pumps).
void WaitForWork(uint32_t timeoutMs);

// The loop has ended: blocked senders are released with 0, later sends return 0 and posts are
// refused until the queue is opened again (a new loop).
void CloseQueue();
void OpenQueue();

}  // namespace nvk::msg
