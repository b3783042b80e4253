// The small windows of the preview dialog: the picture push button of "Recovery" and "Close"
// (four looks from the program's picture store), the tab strip that paints plain text tabs on a
// light band and tells the dialog once per selection change, and the window that owns the pages'
// visible scroll bar and passes scroll messages on.
#pragma once

#include <QAbstractButton>
#include <QFont>
#include <QScrollBar>
#include <QTabBar>

#include <array>
#include <functional>
#include <string>

#include "platform/gui/Controls.h"
#include "platform/gui/Window.h"

class IPicture;

namespace nvk::file_browser {

// Sent to the tab strip's target with the new index as wParam when the user changes the tab.
inline constexpr UINT kWmTabSelChanged = WM_USER + 10;

// Scroll codes of WM_VSCROLL (low word of wParam); the position rides in the high word.
inline constexpr int kSbLineUp = 0;
inline constexpr int kSbLineDown = 1;
inline constexpr int kSbPageUp = 2;
inline constexpr int kSbPageDown = 3;
inline constexpr int kSbThumbPosition = 4;
inline constexpr int kSbThumbTrack = 5;
inline constexpr int kSbTop = 6;
inline constexpr int kSbBottom = 7;
inline constexpr int kSbEndScroll = 8;

// The looks of a picture button, in the order its constructor takes their pictures.
enum class ButtonLook { Normal = 0, Hover = 1, Pushed = 2, Disabled = 3 };

// The picture ids (normal, hover, pushed, disabled) of the dialog's two buttons by language:
// German has wider "Recovery" pictures and takes the plain push-button pictures for "Close".
struct PreviewButtonIds {
  std::array<int, 4> recovery;
  std::array<int, 4> close;
};
PreviewButtonIds PreviewButtonPictures(int languageIndex);

inline constexpr int kLanguageGerman = 1;
inline constexpr int kLanguageJapanese = 4;

class CButtonPlus : public QAbstractButton {
 public:
  // Bitmap ids of the picture store; 0 (or a picture the store lacks) leaves that look empty,
  // and an empty look shows the normal picture.
  CButtonPlus(int normal, int hover, int pushed, int disabled, QWidget* parent = nullptr);

  // The normal picture's size (0 x 0 without one); the button takes it.
  QSize GetBitmapSize() const;
  // The look drawn now and the id of its picture (0 when none can be drawn).
  ButtonLook CurrentLook() const;
  int CurrentPictureId() const;
  const std::array<int, 4>& PictureIds() const { return m_ids; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  QSize sizeHint() const override { return GetBitmapSize(); }

 private:
  std::array<int, 4> m_ids;
  std::array<IPicture*, 4> m_pictures{};
  bool m_hover = false;
};

class CXPTabCtrl : public QTabBar {
 public:
  explicit CXPTabCtrl(QWidget* parent = nullptr);

  // The window told of selection changes (WM_USER + 10, the new index).
  void SetTarget(HWND target) { m_target = target; }
  // Changes the selection without telling the target, as the dialog's own setting does.
  void SetCurSel(int index);
  void RemoveTabQuietly(int index);
  // Fixed tab size (all tabs alike).
  void SetItemSize(int width, int height);
  // The fonts the tabs are drawn with: the selected tab's is bold except in Japanese.
  QFont TabFont() const { return m_font; }
  QFont SelectedTabFont() const;
  int Notices() const { return m_notices; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  QSize tabSizeHint(int index) const override;
  QSize minimumTabSizeHint(int index) const override { return tabSizeHint(index); }

 private:
  void OnChanged(int index);

  HWND m_target = nullptr;
  int m_previous = -1;
  bool m_quiet = false;
  int m_notices = 0;
  int m_itemWidth = 100;
  int m_itemHeight = 27;
  QFont m_font;
};

// A child window with a vertical scroll bar filling it. WM_VSCROLL reaching the window is posted
// on, unchanged, to its target, or to its parent while it has no target.
class CVscrollwnd : public nvk::gui::Window {
 public:
  HWND CreateScroll(HWND parent, const QRect& rect);
  void SetTarget(HWND target) { m_target = target; }
  HWND Target() const { return m_target; }
  QScrollBar* Bar() const { return m_bar; }
  int LastThumb() const { return m_lastThumb; }

  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 protected:
  QWidget* MakeWidget(QWidget* parent) override;

 private:
  HWND m_target = nullptr;
  int m_lastThumb = 0;
  QScrollBar* m_bar = nullptr;
};

}  // namespace nvk::file_browser
