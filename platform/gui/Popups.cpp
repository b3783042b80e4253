/*
 * Shows popup menus, a tracking tooltip and file choosers through Qt, with text from callers made
 * to show literally. A menu is built from a tree of items, its entries carrying their ids as
 * action data; it then runs its own event loop until it closes, and the chosen entry's id is the
 * result. The open menu is remembered so that it can be closed from within that loop. The menu
 * observer and the file chooser are replaceable state shared by the whole program, without locks.
 */
#include "platform/gui/Popups.h"

#include <QAction>
#include <QColor>
#include <QEvent>
#include <QApplication>
#include <QFileDialog>
#include <QFontMetrics>
#include <QLabel>
#include <QMenu>
#include <QPointer>

#include "platform/gui/Window.h"

namespace nvk::gui {
namespace {

// Set while TrackPopupMenu runs; as a QPointer it turns null if the menu is deleted.
QPointer<QMenu> g_openMenu;

MenuShownObserver& ShownObserver() {
  // Never freed, so a menu shown late in the program's exit still finds it.
  static auto* observer = new MenuShownObserver;
  return *observer;
}

// Reports a menu's entries once it shows, where it was placed.
class MenuShownFilter : public QObject {
 public:
  explicit MenuShownFilter(QObject* parent) : QObject(parent) {}
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* menu = qobject_cast<QMenu*>(watched);
    if (menu != nullptr && event->type() == QEvent::Show && ShownObserver()) {
      std::vector<ShownMenuItem> items;
      for (QAction* action : menu->actions()) {
        // Separators and submenu entries carry no id; a submenu reports its own entries when it
        // opens.
        if (action->isSeparator() || action->menu() != nullptr) continue;
        const QRect rc(menu->mapToGlobal(menu->actionGeometry(action).topLeft()), menu->actionGeometry(action).size());
        // Right and bottom lie one past the last pixel: left 100 and width 50 give 150, where
        // QRect::right() would give 149.
        items.push_back(ShownMenuItem{static_cast<UINT>(action->data().toULongLong()), rc.left(), rc.top(),
                                      rc.left() + rc.width(), rc.top() + rc.height(), action->isEnabled(),
                                      action->isChecked()});
      }
      const QRect frame = menu->frameGeometry();
      ShownObserver()(frame.left(), frame.top(), frame.left() + frame.width(), frame.top() + frame.height(), items);
    }
    return QObject::eventFilter(watched, event);
  }
};

// The filter is a child of the menu and is deleted with it. Watching a menu twice would report it
// twice.
void WatchShown(QMenu* menu) { menu->installEventFilter(new MenuShownFilter(menu)); }

// Calls itself for submenus, so they may be nested. The id of an item with a submenu is not used,
// since only the submenu's own entries can be chosen.
void AddItems(QMenu* menu, const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    if (item.flags & MF_SEPARATOR) {
      menu->addSeparator();
      continue;
    }
    if (!item.submenu.empty()) {
      QMenu* sub = menu->addMenu(PlainMenuText(item.text));
      WatchShown(sub);
      sub->setEnabled(!(item.flags & MF_GRAYED));
      AddItems(sub, item.submenu);
      continue;
    }
    QAction* action = menu->addAction(PlainMenuText(item.text));
    action->setData(static_cast<qulonglong>(item.id));
    // Only a ticked entry is checkable, so the others show no empty box.
    action->setCheckable((item.flags & MF_CHECKED) != 0);
    action->setChecked((item.flags & MF_CHECKED) != 0);
    action->setEnabled(!(item.flags & MF_GRAYED));
  }
}

class QtFileChooser : public IFileChooser {
 public:
  std::optional<std::string> ChooseOpenFile(HWND owner, const std::string& title, const std::string& folder,
                                            const std::string& filter) override {
    QString path = QFileDialog::getOpenFileName(Parent(owner), QString::fromStdString(title),
                                                QString::fromStdString(folder), QString::fromStdString(filter));
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  }
  std::optional<std::string> ChooseSaveFile(HWND owner, const std::string& title, const std::string& suggested,
                                            const std::string& filter) override {
    QString path = QFileDialog::getSaveFileName(Parent(owner), QString::fromStdString(title),
                                                QString::fromStdString(suggested), QString::fromStdString(filter));
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  }
  std::optional<std::string> ChooseFolder(HWND owner, const std::string& title) override {
    QString path = QFileDialog::getExistingDirectory(Parent(owner), QString::fromStdString(title));
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
  }

 private:
  static QWidget* Parent(HWND owner) {
    Window* w = FromHandle(owner);
    return w ? w->GetWidget() : nullptr;
  }
};

// Not owned: whoever sets it must keep it alive until it is replaced or reset to null.
IFileChooser* g_chooser = nullptr;

}  // namespace

QString PlainMenuText(const std::string& text) {
  QString s = ElidedPlain(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
  // Doubled after eliding, so the cut cannot split a pair and the extra sign does not count toward
  // the width: R&D becomes R&&D.
  s.replace(QLatin1Char('&'), QStringLiteral("&&"));
  return s;
}

QString ElidedPlain(const QString& text, int maxWidth) {
  EnsureApplication();
  QFontMetrics metrics(QApplication::font());
  return metrics.elidedText(text, Qt::ElideMiddle, maxWidth);
}

QString PlainTipText(const QString& text) {
  if (text.isEmpty()) return text;  // an empty tip hides the tip
  return QStringLiteral("<p style='white-space:pre'>") + text.toHtmlEscaped() + QStringLiteral("</p>");
}

TrackingTip::TrackingTip() {
  EnsureApplication();
  m_label = std::make_unique<QLabel>(nullptr, Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
  m_label->setTextFormat(Qt::PlainText);
  m_label->setAttribute(Qt::WA_ShowWithoutActivating);
  m_label->setFocusPolicy(Qt::NoFocus);
  m_label->setMargin(4);
  m_label->setStyleSheet(QStringLiteral("QLabel { background: #ffffe1; color: black; border: 1px solid #767676; }"));
}

// Defined here, where QLabel is a complete type; the header only declares it, and unique_ptr needs
// the full type to delete it.
TrackingTip::~TrackingTip() = default;

void TrackingTip::Show(int screenX, int screenY, const std::string& text) {
  m_label->setText(ElidedPlain(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))));
  // The label is resized to the new text before it is moved and shown; a shorter text would
  // otherwise keep the old box.
  m_label->adjustSize();
  m_label->move(screenX, screenY);
  m_label->show();
}

void TrackingTip::Hide() { m_label->hide(); }

bool TrackingTip::IsVisible() const { return m_label->isVisible(); }

QLabel* TrackingTip::Label() const { return m_label.get(); }

void SetMenuGround(QMenu& menu, COLORREF background) {
  const QColor ground(static_cast<int>(GetRValue(background)), static_cast<int>(GetGValue(background)),
                      static_cast<int>(GetBValue(background)));
  // A style sheet reaches the submenus too: they are the menu's children. With a ground of its
  // own the style draws the hovered entry on that ground in the highlight's text colour (white on
  // a light ground): the hovered entry gets colours of its own.
  menu.setStyleSheet(QStringLiteral("QMenu { background-color: %1; } "
                                    "QMenu::item:selected { background-color: #2b77df; color: white; }")
                         .arg(ground.name()));
}

UINT TrackPopupMenu(const std::vector<MenuItem>& items, int screenX, int screenY, HWND owner,
                    std::optional<COLORREF> background) {
  EnsureApplication();
  Window* w = FromHandle(owner);
  QMenu menu(w ? w->GetWidget() : nullptr);
  WatchShown(&menu);
  AddItems(&menu, items);
  if (background) SetMenuGround(menu, *background);
  // exec runs an event loop in which a second menu may open, so the outer menu is put back
  // afterwards and EndMenu then closes that one.
  QPointer<QMenu> previous = g_openMenu;
  g_openMenu = &menu;
  QAction* chosen = menu.exec(QPoint(screenX, screenY));
  g_openMenu = previous;
  // An entry whose id is 0 cannot be told from a dismissed menu.
  return chosen ? static_cast<UINT>(chosen->data().toULongLong()) : 0;
}

IFileChooser& FileChooser() {
  static QtFileChooser qt;
  return g_chooser ? *g_chooser : qt;
}

void SetFileChooser(IFileChooser* chooser) { g_chooser = chooser; }

void SetMenuShownObserver(MenuShownObserver observer) { ShownObserver() = std::move(observer); }

void WatchShownMenu(QMenu* menu) {
  if (menu != nullptr) WatchShown(menu);
}

}  // namespace nvk::gui

bool EndMenu() {
  QMenu* menu = nvk::gui::g_openMenu;
  if (!menu) return false;
  // Closing makes exec return without an action, so TrackPopupMenu answers 0.
  menu->close();
  return true;
}
