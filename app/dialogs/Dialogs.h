// The small dialogs of the main program: About, the update check, the two tips of the results
// screen, and the preview warning strip.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "app/core/UpdateCheck.h"
#include "file_browser/preview/PreviewWarning.h"
#include "ui_toolkit/qt/HomeBaseDialog.h"

class IPicture;

class AboutDlg : public HomeBaseDialog {
 public:
  explicit AboutDlg(HWND owner) : HomeBaseDialog(kPopupTemplate, owner) {}
  bool OnInitDialog() override;
  bool OnCommand(WPARAM wParam, LPARAM lParam) override;
  int DrawBackground(HDC dc) override;
  int DrawForeground(HDC dc) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  const std::string& VersionText() const { return m_version; }
  const std::string& LegalText() const { return m_legal; }

 private:
  std::string m_version;
  std::string m_legal;
  IPicture* m_banner = nullptr;
};

class CheckUpdate : public HomeBaseDialog {
 public:
  explicit CheckUpdate(HWND owner) : HomeBaseDialog(kPopupTemplate, owner) {}
  ~CheckUpdate() override;
  bool OnInitDialog() override;
  bool OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  int DrawBackground(HDC dc) override;
  int DrawForeground(HDC dc) override;
  // For tests.
  bool SpinnerRunning() const { return m_spinnerRunning; }
  nvk::app::UpdateOutcome Outcome() const { return m_record.Load(); }
  std::string StatusText() const;

 private:
  void JoinWorker();
  void ApplyOutcome();

  bool m_spinnerRunning = true;
  int m_frame = 0;
  nvk::app::UpdateRecord m_record;
  std::thread m_worker;
};

// The busy tip: closes itself when the watched flag becomes 0.
class FreezeTipDlg : public nvk::gui::Dialog {
 public:
  explicit FreezeTipDlg(HWND owner) : Dialog(owner, 450, 110) {}
  ~FreezeTipDlg() override;
  int value = -1;
  std::atomic<int>* watched = nullptr;
  // Run on every tick while the tip waits: the work it waits for may itself wait until this
  // thread has served a queue of its own (the browser's view events).
  std::function<void()> serve;
  std::string text;
  std::string formatKey;

  bool OnInitDialog() override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  bool PreTranslateMessage(MSG* msg) override;
  RECT TextRect() const { return m_textRect; }

 private:
  std::string m_display;
  RECT m_textRect{0, 0, 0, 0};
  SIZE m_size{450, 110};
  int m_frame = 0;
};

class RecoveryTipInScanDlg : public HomeBaseDialog {
 public:
  explicit RecoveryTipInScanDlg(HWND owner) : HomeBaseDialog(kPopupTemplate, owner) {}
  bool OnInitDialog() override;
  bool OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  int DrawBackground(HDC dc) override;
  int DrawForeground(HDC dc) override;

 private:
  UiCtrl::UiItem* m_check = nullptr;
};

// The warning strip over the bottom of the preview dialog (the browser's preview dialog makes
// one through the factory this file registers).
inline constexpr UINT kWmWarningClosed = nvk::file_browser::kWmPreviewWarningClosed;

class CWarningDialog : public nvk::gui::Window, public nvk::file_browser::IPreviewWarningStrip {
 public:
  explicit CWarningDialog(HWND parent) : m_parent(parent) {}
  bool CreateStrip(const RECT& rc) override { return Create(rc); }
  void LayoutStrip(const RECT& rc) override { LayoutControls(rc); }
  HWND StripHwnd() const override { return GetHwnd(); }
  // Creates the strip as a child of the parent over the rectangle and lays it out.
  bool Create(const RECT& rc);
  void LayoutControls(const RECT& rc);
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  const std::string& Text() const { return m_text; }
  RECT PictureRect() const { return m_pictureRect; }
  RECT TextRect() const { return m_textRect; }
  RECT ButtonRect() const { return m_buttonRect; }

 private:
  HWND m_parent;
  std::string m_text;
  IPicture* m_picture = nullptr;
  IPicture* m_button = nullptr;
  int m_buttonWidth = 0, m_buttonHeight = 0, m_pictureWidth = 0, m_pictureHeight = 0;
  RECT m_pictureRect{0, 0, 0, 0}, m_textRect{0, 0, 0, 0}, m_buttonRect{0, 0, 0, 0};
  int m_buttonState = 0;
  bool m_pressed = false;
};

// The menu's two dialogs, modal over the owner.
void RunAboutDialog(HWND owner);
void RunUpdateDialog(HWND owner);
