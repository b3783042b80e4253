// The skinned message box, and ShowMessageBox through which every question and warning of the
// program is asked. Results: 1 yes or OK, 2 no or cancel, 3 the third button; the caption's close
// button (and the window manager's close) answers 3 when a third text is set, else 2.
#pragma once

#include <functional>
#include <string>

#include "ui_toolkit/qt/HomeBaseDialog.h"

// Message-box types, as the callers pass them: bit 0 asks for a second button, bit 2 for yes and
// no; the icon bits do not change the look.
inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_OKCANCEL = 0x01;
inline constexpr unsigned MB_YESNO = 0x04;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;

// Button ids.
inline constexpr int kMsgBoxNo = 500;
inline constexpr int kMsgBoxYes = 501;
inline constexpr int kMsgBoxThird = 502;

class QRMMessageBox : public HomeBaseDialog {
 public:
  explicit QRMMessageBox(HWND parent);

  // Closes an open popup menu first. A null caption takes the localised "caption" text.
  int SetMessage(const char* text, const char* caption, unsigned type);
  // 501 the yes text, 500 the no text, 502 the third text; other ids are ignored.
  int SetButtonText(int id, const char* text);

  const std::string& Text() const { return m_text; }
  const std::string& Caption() const { return m_caption; }
  unsigned Type() const { return m_type; }

  bool OnInitDialog() override;
  bool OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  int DrawBackground(HDC dc) override;
  int DrawForeground(HDC dc) override;

  // Where the text of the box goes: the band of one line, or the area of several.
  static RECT TextRectFor(HDC dc, const std::string& text);
  // The text laid out in the box's font and text area (DT_CALCRECT): a text fits when this lies
  // within 96..381 across and 45..135 down.
  static RECT MeasureText(HDC dc, const std::string& text);
  // The part of the text that is laid out: all of it, or a prefix that holds all the area shows.
  static std::string ShownPart(const std::string& text);

 private:
  std::string m_text;
  std::string m_caption;
  unsigned m_type = 0;
  IPicture* m_icon = nullptr;
  std::string m_yesText;
  std::string m_noText;
  std::string m_thirdText;
};

// One question as ShowMessageBox was asked it.
struct MessageBoxCall {
  HWND owner = nullptr;
  std::string text;
  // The caption the box keeps: the caller's, or the localised "caption" text.
  std::string caption;
  bool captionGiven = false;
  unsigned type = 0;
  // The yes button's own text; empty when it shows the language's "YES".
  std::string yesText;
};

// Runs the box modally over the owner (or none) and returns its result. A yes text, when given,
// labels the yes button instead of the language's "YES".
int ShowMessageBox(HWND owner, const char* text, const char* caption, unsigned type, const char* yesText = nullptr);

namespace nvk::ui {

// Test hook: while set, ShowMessageBox shows no window, hands every call to the hook and returns
// its answer. An empty function removes it.
using MessageBoxHook = std::function<int(const MessageBoxCall&)>;
void SetMessageBoxHook(MessageBoxHook hook);

// Told of a shown box each time it shows, moves or is resized (the program's test output lists
// its items from here). An empty function removes it.
using MessageBoxShownObserver = std::function<void(QRMMessageBox& box)>;
void SetMessageBoxShownObserver(MessageBoxShownObserver observer);

// Sets the hook for its lifetime.
class ScopedMessageBoxHook {
 public:
  explicit ScopedMessageBoxHook(MessageBoxHook hook) { SetMessageBoxHook(std::move(hook)); }
  ~ScopedMessageBoxHook() { SetMessageBoxHook(nullptr); }
  ScopedMessageBoxHook(const ScopedMessageBoxHook&) = delete;
  ScopedMessageBoxHook& operator=(const ScopedMessageBoxHook&) = delete;
};

}  // namespace nvk::ui
