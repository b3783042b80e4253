// The main dialog's screens of this program's first steps: the file-type screen, the loss-reason
// screen (built, never shown), the step strip and the timed tip; and the plain page that stands
// where a screen of a later capability will go.
#pragma once

#include <cstdint>
#include <string>

#include "ui_toolkit/qt/UiSdkWndBase.h"

class IPicture;

namespace UiCtrl {

class SelFileTypeWnd : public UiSdkWndBase {
 public:
  SelFileTypeWnd() : UiSdkWndBase("SelFileTypeWnd") {}
  int Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style) override;
  int ReloadText() override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  int OnCommand(UINT id, LPARAM lParam);
  int Reset();
  // The mask the checked kinds make, and the one the forward button last handed over.
  uint32_t CurrentMask();
  uint32_t LastHandedMask() const { return m_handed; }

 private:
  uint32_t m_handed = 0;
};

class SelDataLostReasonWnd : public UiSdkWndBase {
 public:
  SelDataLostReasonWnd() : UiSdkWndBase("SelDataLostReasonWnd") {}
  int Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style) override;
  int ReloadText() override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  int OnCommand(UINT id, LPARAM lParam);
  int Reset();
  int Choice() const { return m_choice; }

 private:
  int m_choice = 0;
};

class Tip3StepWnd : public UiSdkWndBase {
 public:
  Tip3StepWnd();
  int Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style) override;
  int ReloadText() override;
  int DrawBackground(HDC dc) override;
  int DrawForeground(HDC dc) override;
  int NextStep();
  int PrevStep();
  int Step() const { return m_step; }

 private:
  int m_step = 0;
  IPicture* m_pictures[3] = {nullptr, nullptr, nullptr};
};

class TipInfoWnd : public UiSdkWndBase {
 public:
  TipInfoWnd() : UiSdkWndBase("TipInfoWnd") {}
  ~TipInfoWnd() override;
  int Create(HWND parent, void* instance, int left, int top, int right, int bottom, uint32_t style) override;
  int ReloadText() override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  // The whole painted box reaches the window: the base's copy leaves out the right column and
  // the bottom row, where this box has its frame.
  int OnPaint(WPARAM wParam, LPARAM lParam) override;
  int DrawBackground(HDC dc) override;
  int DrawForeground(HDC dc) override;
  int ShowTip(const char* key);
  int HideTip();
  // For tests: the running delay in milliseconds (0 when none), the text and its top.
  unsigned DelayMs() const { return m_delayMs; }
  const std::string& Text() const { return m_text; }
  int TextTop() const;

 private:
  UINT_PTR m_timer = 0;
  unsigned m_delayMs = 0;
  std::string m_key;
  std::string m_text;
  UiItem* m_closeItem = nullptr;
};

// A blank page in the place of a screen that comes with a later capability (location, results):
// it shows its name and passes every command on to the main dialog with itself as sender.
class PlainPage : public UiSdkWndBase {
 public:
  // refreshOn203: command 203 asks the page to rebuild itself (the location screen's place);
  // otherwise it is the page's own "home" item, passed on like any other.
  PlainPage(const char* className, bool refreshOn203) : UiSdkWndBase(className), m_refreshOn203(refreshOn203) {}
  int DrawForeground(HDC dc) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  // How often the main dialog asked the page to rebuild itself (command 203 from it).
  int Refreshes() const { return m_refreshes; }

 private:
  int m_refreshes = 0;
  bool m_refreshOn203;
};

}  // namespace UiCtrl

// The file-type mask bit of each kind's item.
uint32_t FileTypeBitOfItem(int id);
