// Popups: the tracking tooltip, popup menus and the open and save choosers. Text from outside
// (names read from scanned disks) is always plain text here: Qt would otherwise guess rich text
// and, for "<img src=…>", load local files.
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/GdiTypes.h"
#include "platform/WindowHandle.h"

class QLabel;
class QMenu;

namespace nvk::gui {

// Longest text a tooltip, menu item or label shows, in pixels; longer text is elided in the
// middle.
inline constexpr int kMaxPlainTextWidth = 640;

// The text as Qt shows it verbatim: menus and buttons take "&" as a mnemonic, so it is doubled.
QString PlainMenuText(const std::string& text);
// Elided in the middle to at most the width, in the default widget font.
QString ElidedPlain(const QString& text, int maxWidth = kMaxPlainTextWidth);
// The text for QToolTip::showText or an item view's tool tip role, which take no text format:
// Qt guesses rich text from a leading tag, so the text goes in escaped, as a rich text that
// shows it literally (white space and line breaks kept).
QString PlainTipText(const QString& text);

// A tooltip that follows a point on the screen and never takes the focus.
class TrackingTip {
 public:
  TrackingTip();
  ~TrackingTip();
  void Show(int screenX, int screenY, const std::string& text);
  void Hide();
  bool IsVisible() const;
  // The label, for tests.
  QLabel* Label() const;

 private:
  std::unique_ptr<QLabel> m_label;
};

inline constexpr unsigned MF_CHECKED = 0x0008;
inline constexpr unsigned MF_GRAYED = 0x0001;
inline constexpr unsigned MF_SEPARATOR = 0x0800;

struct MenuItem {
  UINT id = 0;
  std::string text;
  unsigned flags = 0;
  std::vector<MenuItem> submenu;
};

// An entry of a menu as it shows, in screen coordinates.
struct ShownMenuItem {
  UINT id = 0;
  int left = 0, top = 0, right = 0, bottom = 0;
  bool enabled = false;
  bool checked = false;
};
// Told of every menu (and submenu) as it shows: its frame and its entries that carry an id.
// An empty function removes it.
using MenuShownObserver = std::function<void(int left, int top, int right, int bottom,
                                             const std::vector<ShownMenuItem>& items)>;
void SetMenuShownObserver(MenuShownObserver observer);
// Makes a menu built elsewhere (a view's own right-click menu) tell the observer too when it
// shows; its entries' ids are their actions' data.
void WatchShownMenu(QMenu* menu);

// Shows the menu at the screen point and returns the chosen id, or 0 when none was chosen (the
// menu was dismissed or closed by EndMenu). A background colour paints the menu and its
// submenus on that ground; without one the style's own is kept.
UINT TrackPopupMenu(const std::vector<MenuItem>& items, int screenX, int screenY, HWND owner,
                    std::optional<COLORREF> background = std::nullopt);
// Paints a menu and its submenus on the ground colour, with a hovered entry that stays readable
// on it (white on a strong blue) whatever the desktop's colours.
void SetMenuGround(QMenu& menu, COLORREF background);

// The choosers behind an interface that tests replace.
class IFileChooser {
 public:
  virtual ~IFileChooser() = default;
  // The chosen path, or nothing when cancelled. The filter is Qt's ("Text (*.txt)"); the chooser
  // opens in the folder.
  virtual std::optional<std::string> ChooseOpenFile(HWND owner, const std::string& title, const std::string& folder,
                                                    const std::string& filter) = 0;
  virtual std::optional<std::string> ChooseSaveFile(HWND owner, const std::string& title,
                                                    const std::string& suggested,
                                                    const std::string& filter) = 0;
  virtual std::optional<std::string> ChooseFolder(HWND owner, const std::string& title) = 0;
};
// The chooser in use (Qt's dialogs unless replaced); null restores Qt's.
IFileChooser& FileChooser();
void SetFileChooser(IFileChooser* chooser);

}  // namespace nvk::gui

// Closes the popup menu that is open, if any.
bool EndMenu();
