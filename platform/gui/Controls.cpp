#include "platform/gui/Controls.h"

#include <QAbstractTableModel>
#include <QCheckBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabBar>
#include <QTreeView>
#include <QTreeWidget>

#include <algorithm>

#include "platform/RichText.h"
#include "platform/gui/Paint.h"
#include "platform/gui/Popups.h"

namespace nvk::gui {
namespace {

QString Q(const std::string& s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())); }

constexpr int kDataRole = Qt::UserRole;
constexpr int kStateRole = Qt::UserRole + 1;
constexpr int kImageRole = Qt::UserRole + 2;
constexpr int kSelectedImageRole = Qt::UserRole + 3;
constexpr int kOverlayRole = Qt::UserRole + 4;

}  // namespace

HWND Control::CreateControl(HWND parent, const RECT& rect, UINT id, uint32_t style) {
  m_id = id;
  return Create(parent, rect.left, rect.top, rect.Width(), rect.Height(), style | WS_CHILD);
}

LRESULT Control::Notify(UINT code, NMHDR* header) {
  header->hwndFrom = GetHwnd();
  header->idFrom = m_id;
  header->code = code;
  LRESULT reflected = 0;
  if (OnReflectedNotify(code, header, &reflected)) return reflected;
  return SendMessage(GetParent(GetHwnd()), WM_NOTIFY, m_id, reinterpret_cast<LPARAM>(header));
}

bool Control::OnReflectedNotify(UINT, NMHDR*, LRESULT*) { return false; }

void Control::Command(WPARAM notification) {
  SendMessage(GetParent(GetHwnd()), WM_COMMAND, MAKEWPARAM(static_cast<int>(m_id), static_cast<int>(notification)),
              reinterpret_cast<LPARAM>(GetHwnd()));
}

// ---- Tree ----

QWidget* TreeCtrl::MakeWidget(QWidget* parent) {
  m_tree = new QTreeWidget(parent);
  m_tree->setHeaderHidden(true);
  m_tree->setColumnCount(1);
  m_tree->setTextElideMode(Qt::ElideMiddle);
  AttachWidget(m_tree);
  QObject::connect(m_tree, &QTreeWidget::currentItemChanged, Context(),
                   [this](QTreeWidgetItem* now, QTreeWidgetItem* before) {
                     NMTREEVIEW nm;
                     nm.itemOld = {reinterpret_cast<HTREEITEM>(before), before ? GetItemData(reinterpret_cast<HTREEITEM>(before)) : 0};
                     nm.itemNew = {reinterpret_cast<HTREEITEM>(now), now ? GetItemData(reinterpret_cast<HTREEITEM>(now)) : 0};
                     Notify(TVN_SELCHANGED, &nm.hdr);
                   });
  // Expansion by the user: the parent hears of it as of a programmatic expansion (and may veto).
  QObject::connect(m_tree, &QTreeWidget::itemExpanded, Context(), [this](QTreeWidgetItem* item) {
    if (m_inExpand) return;
    NMTREEVIEW nm;
    nm.action = TVE_EXPAND;
    nm.itemNew = {reinterpret_cast<HTREEITEM>(item), item->data(0, kDataRole).value<qlonglong>()};
    if (Notify(TVN_ITEMEXPANDING, &nm.hdr) != 0) {
      m_inExpand = true;
      item->setExpanded(false);
      m_inExpand = false;
    }
  });
  return m_tree;
}

QTreeWidgetItem* TreeCtrl::Item(HTREEITEM h) const {
  if (h == nullptr || h == TVI_ROOT) return nullptr;
  return reinterpret_cast<QTreeWidgetItem*>(h);
}

void TreeCtrl::RefreshIcon(QTreeWidgetItem* item) {
  const int state = item->data(0, kStateRole).toInt();
  const int image = item->data(0, kImageRole).toInt();
  const QVariant selectedVar = item->data(0, kSelectedImageRole);
  const int selected = selectedVar.isValid() ? selectedVar.toInt() : image;
  const int overlay = item->data(0, kOverlayRole).toInt();
  auto pick = [](const std::vector<QImage>& list, int i) -> const QImage* {
    return (i >= 0 && i < static_cast<int>(list.size())) ? &list[static_cast<size_t>(i)] : nullptr;
  };
  const QImage* stateImage = state > 0 ? pick(m_stateImages, state - 1) : nullptr;
  const QImage* overlayImage = overlay > 0 ? pick(m_overlays, overlay - 1) : nullptr;
  auto compose = [&](const QImage* normal) -> QImage {
    const int h = std::max(stateImage ? stateImage->height() : 0, normal ? normal->height() : 0);
    const int w = (stateImage ? stateImage->width() : 0) + (normal ? normal->width() : 0);
    QImage both(w, h, QImage::Format_ARGB32_Premultiplied);
    both.fill(Qt::transparent);
    QPainter p(&both);
    int x = 0;
    if (stateImage) {
      p.drawImage(x, 0, *stateImage);
      x += stateImage->width();
    }
    if (normal) {
      p.drawImage(x, 0, *normal);
      // An overlay sits on the image's lower left corner, as the shell draws a link's arrow.
      if (overlayImage) p.drawImage(x, normal->height() - overlayImage->height(), *overlayImage);
    }
    return both;
  };
  const QImage* normal = pick(m_images, image);
  if (!stateImage && !normal) {
    item->setIcon(0, QIcon());
    return;
  }
  const QImage shown = compose(normal);
  m_tree->setIconSize(QSize(std::max(m_tree->iconSize().width(), shown.width()), std::max(m_tree->iconSize().height(), shown.height())));
  QIcon icon(QPixmap::fromImage(shown));
  const QImage* selectedImage = pick(m_images, selected);
  if (selected != image && selectedImage) icon.addPixmap(QPixmap::fromImage(compose(selectedImage)), QIcon::Selected);
  item->setIcon(0, icon);
}

HTREEITEM TreeCtrl::InsertItem(const std::string& text, int image, int selectedImage, HTREEITEM parent, LPARAM data,
                               bool hasChildren) {
  if (!m_tree) return nullptr;
  QTreeWidgetItem* p = Item(parent);
  auto* item = p ? new QTreeWidgetItem(p) : new QTreeWidgetItem(m_tree);
  item->setText(0, Q(text));
  item->setData(0, kDataRole, static_cast<qlonglong>(data));
  item->setData(0, kImageRole, image);
  item->setData(0, kSelectedImageRole, selectedImage);
  item->setData(0, kStateRole, 0);
  if (hasChildren) item->setChildIndicatorPolicy(QTreeWidgetItem::ShowIndicator);
  RefreshIcon(item);
  return reinterpret_cast<HTREEITEM>(item);
}

void TreeCtrl::NotifyDeleted(QTreeWidgetItem* item) {
  for (int i = 0; i < item->childCount(); ++i) NotifyDeleted(item->child(i));
  NMTREEVIEW nm;
  nm.itemOld = {reinterpret_cast<HTREEITEM>(item), item->data(0, kDataRole).value<qlonglong>()};
  Notify(TVN_DELETEITEM, &nm.hdr);
}

bool TreeCtrl::DeleteItem(HTREEITEM h) {
  QTreeWidgetItem* item = Item(h);
  if (!item) return false;
  NotifyDeleted(item);
  delete item;
  return true;
}

void TreeCtrl::DeleteAllItems() {
  if (!m_tree) return;
  while (m_tree->topLevelItemCount() > 0) DeleteItem(reinterpret_cast<HTREEITEM>(m_tree->topLevelItem(0)));
}

bool TreeCtrl::Expand(HTREEITEM h, UINT code) {
  QTreeWidgetItem* item = Item(h);
  if (!item) return false;
  const bool expand = code == TVE_EXPAND;
  if (item->isExpanded() == expand) return true;
  NMTREEVIEW nm;
  nm.action = code;
  nm.itemNew = {h, item->data(0, kDataRole).value<qlonglong>()};
  if (Notify(TVN_ITEMEXPANDING, &nm.hdr) != 0) return false;
  m_inExpand = true;
  item->setExpanded(expand);
  m_inExpand = false;
  return true;
}

bool TreeCtrl::SelectItem(HTREEITEM h) {
  if (!m_tree) return false;
  m_tree->setCurrentItem(Item(h));
  return true;
}

HTREEITEM TreeCtrl::GetSelectedItem() const { return m_tree ? reinterpret_cast<HTREEITEM>(m_tree->currentItem()) : nullptr; }

HTREEITEM TreeCtrl::GetParentItem(HTREEITEM h) const {
  QTreeWidgetItem* item = Item(h);
  return item ? reinterpret_cast<HTREEITEM>(item->parent()) : nullptr;
}

HTREEITEM TreeCtrl::GetChildItem(HTREEITEM h) const {
  if (!m_tree) return nullptr;
  if (h == nullptr || h == TVI_ROOT) return reinterpret_cast<HTREEITEM>(m_tree->topLevelItem(0));
  QTreeWidgetItem* item = Item(h);
  return item->childCount() ? reinterpret_cast<HTREEITEM>(item->child(0)) : nullptr;
}

HTREEITEM TreeCtrl::GetNextSiblingItem(HTREEITEM h) const {
  QTreeWidgetItem* item = Item(h);
  if (!item) return nullptr;
  QTreeWidgetItem* parent = item->parent();
  if (parent) {
    int i = parent->indexOfChild(item);
    return i + 1 < parent->childCount() ? reinterpret_cast<HTREEITEM>(parent->child(i + 1)) : nullptr;
  }
  int i = m_tree->indexOfTopLevelItem(item);
  return i + 1 < m_tree->topLevelItemCount() ? reinterpret_cast<HTREEITEM>(m_tree->topLevelItem(i + 1)) : nullptr;
}

LPARAM TreeCtrl::GetItemData(HTREEITEM h) const {
  QTreeWidgetItem* item = Item(h);
  return item ? static_cast<LPARAM>(item->data(0, kDataRole).value<qlonglong>()) : 0;
}

std::string TreeCtrl::GetItemText(HTREEITEM h) const {
  QTreeWidgetItem* item = Item(h);
  return item ? item->text(0).toStdString() : std::string();
}

bool TreeCtrl::SetItemText(HTREEITEM h, const std::string& text) {
  QTreeWidgetItem* item = Item(h);
  if (!item) return false;
  item->setText(0, Q(text));
  return true;
}

bool TreeCtrl::SetItemStateImage(HTREEITEM h, int stateImage) {
  QTreeWidgetItem* item = Item(h);
  if (!item) return false;
  item->setData(0, kStateRole, stateImage);
  RefreshIcon(item);
  return true;
}

int TreeCtrl::GetItemStateImage(HTREEITEM h) const {
  QTreeWidgetItem* item = Item(h);
  return item ? item->data(0, kStateRole).toInt() : 0;
}

bool TreeCtrl::ItemHasChildIndicator(HTREEITEM h) const {
  QTreeWidgetItem* item = Item(h);
  return item && (item->childCount() > 0 || item->childIndicatorPolicy() == QTreeWidgetItem::ShowIndicator);
}

bool TreeCtrl::SetItemHasChildren(HTREEITEM h, bool hasChildren) {
  QTreeWidgetItem* item = Item(h);
  if (!item) return false;
  item->setChildIndicatorPolicy(hasChildren ? QTreeWidgetItem::ShowIndicator
                                            : QTreeWidgetItem::DontShowIndicatorWhenChildless);
  return true;
}

bool TreeCtrl::SetItemOverlay(HTREEITEM h, int overlay) {
  QTreeWidgetItem* item = Item(h);
  if (!item) return false;
  item->setData(0, kOverlayRole, overlay);
  RefreshIcon(item);
  return true;
}

int TreeCtrl::GetItemOverlay(HTREEITEM h) const {
  QTreeWidgetItem* item = Item(h);
  return item ? item->data(0, kOverlayRole).toInt() : 0;
}

void TreeCtrl::SetBkColor(COLORREF color) {
  if (!m_tree) return;
  QPalette palette = m_tree->palette();
  palette.setColor(QPalette::Base, QColor(GetRValue(color), GetGValue(color), GetBValue(color)));
  m_tree->setPalette(palette);
}

bool TreeCtrl::SortChildrenCB(HTREEITEM parent, const std::function<int(LPARAM, LPARAM)>& compare) {
  if (!m_tree || !compare) return false;
  QTreeWidgetItem* p = Item(parent);
  QList<QTreeWidgetItem*> children = p ? p->takeChildren() : QList<QTreeWidgetItem*>();
  if (!p) {
    while (m_tree->topLevelItemCount() > 0) children.push_back(m_tree->takeTopLevelItem(0));
  }
  std::stable_sort(children.begin(), children.end(), [&](QTreeWidgetItem* a, QTreeWidgetItem* b) {
    return compare(static_cast<LPARAM>(a->data(0, kDataRole).value<qlonglong>()),
                   static_cast<LPARAM>(b->data(0, kDataRole).value<qlonglong>())) < 0;
  });
  if (p) p->addChildren(children);
  else m_tree->addTopLevelItems(children);
  return true;
}

HTREEITEM TreeCtrl::HitTest(POINT pt) const {
  if (!m_tree) return nullptr;
  QPoint v = m_tree->viewport()->mapFrom(m_tree, QPoint(pt.x, pt.y));
  return reinterpret_cast<HTREEITEM>(m_tree->itemAt(v));
}

// ---- Virtual list ----

class VirtualListCtrl::Model : public QAbstractTableModel {
 public:
  explicit Model(VirtualListCtrl* owner) : m_owner(owner) {}
  int rowCount(const QModelIndex& parent) const override { return parent.isValid() ? 0 : m_owner->m_count; }
  int columnCount(const QModelIndex& parent) const override {
    return parent.isValid() ? 0 : std::max<int>(1, static_cast<int>(m_owner->m_columns.size()));
  }
  QVariant data(const QModelIndex& index, int role) const override {
    if (!index.isValid() || (role != Qt::DisplayRole && role != Qt::DecorationRole)) return QVariant();
    int image = -1;
    std::string text = m_owner->AskText(index.row(), index.column(), &image);
    if (role == Qt::DisplayRole) return Q(text);
    if (image >= 0 && image < static_cast<int>(m_owner->m_images.size())) return m_owner->m_images[static_cast<size_t>(image)];
    return QVariant();
  }
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return QVariant();
    if (section < 0 || section >= static_cast<int>(m_owner->m_columns.size())) return QVariant();
    return Q(m_owner->m_columns[static_cast<size_t>(section)]);
  }
  void Reset() {
    beginResetModel();
    endResetModel();
  }
  void Changed(int first, int last) {
    emit dataChanged(index(first, 0), index(last, std::max(0, columnCount(QModelIndex()) - 1)));
  }

 private:
  VirtualListCtrl* m_owner;
};

VirtualListCtrl::~VirtualListCtrl() {
  // The views may ask the model while they go; they go first, with the window.
  Destroy();
  delete m_model;
}

QWidget* VirtualListCtrl::MakeWidget(QWidget* parent) {
  m_model = new Model(this);
  m_stack = new QStackedWidget(parent);
  m_report = new QTreeView(m_stack);
  m_report->setRootIsDecorated(false);
  m_report->setUniformRowHeights(true);
  m_report->setItemsExpandable(false);
  m_report->setTextElideMode(Qt::ElideMiddle);
  m_report->setModel(m_model);
  m_icons = new QListView(m_stack);
  m_icons->setViewMode(QListView::IconMode);
  m_icons->setUniformItemSizes(true);
  m_icons->setModel(m_model);
  m_stack->addWidget(m_report);
  m_stack->addWidget(m_icons);
  AttachWidget(m_stack);
  for (QAbstractItemView* view : {static_cast<QAbstractItemView*>(m_report), static_cast<QAbstractItemView*>(m_icons)}) {
    QObject::connect(view, &QAbstractItemView::clicked, Context(), [this](const QModelIndex& i) {
      NMLISTVIEW nm;
      nm.iItem = i.row();
      nm.iSubItem = i.column();
      Notify(NM_CLICK, &nm.hdr);
    });
    QObject::connect(view, &QAbstractItemView::doubleClicked, Context(), [this](const QModelIndex& i) {
      NMLISTVIEW nm;
      nm.iItem = i.row();
      nm.iSubItem = i.column();
      Notify(NM_DBLCLK, &nm.hdr);
    });
  }
  QObject::connect(m_report->header(), &QHeaderView::sectionClicked, Context(), [this](int section) {
    NMLISTVIEW nm;
    nm.iItem = -1;
    nm.iSubItem = section;
    Notify(LVN_COLUMNCLICK, &nm.hdr);
  });
  return m_stack;
}

std::string VirtualListCtrl::AskText(int row, int column, int* image) {
  char buffer[1024] = {0};
  NMLVDISPINFO info;
  info.item.mask = LVIF_TEXT | LVIF_IMAGE;
  info.item.iItem = row;
  info.item.iSubItem = column;
  info.item.pszText = buffer;
  info.item.cchTextMax = sizeof buffer;
  Notify(LVN_GETDISPINFO, &info.hdr);
  if (image) *image = info.item.iImage;
  if (info.item.pszText == buffer) {
    buffer[sizeof buffer - 1] = 0;
    return buffer;
  }
  // The parent may point at a text of its own, as the design allows.
  return info.item.pszText ? std::string(info.item.pszText) : std::string();
}

void VirtualListCtrl::InsertColumn(int index, const std::string& title, int width) {
  index = std::clamp(index, 0, static_cast<int>(m_columns.size()));
  m_columns.insert(m_columns.begin() + index, title);
  if (m_model) m_model->Reset();
  if (m_report) m_report->setColumnWidth(index, width);
}

void VirtualListCtrl::SetItemCount(int count) {
  m_count = std::max(0, count);
  if (m_model) m_model->Reset();
}

void VirtualListCtrl::SetView(View view) {
  if (m_stack) m_stack->setCurrentIndex(view == View::Report ? 0 : 1);
}

void VirtualListCtrl::RedrawItems(int first, int last) {
  if (m_model && m_count > 0) m_model->Changed(std::clamp(first, 0, m_count - 1), std::clamp(last, 0, m_count - 1));
}

int VirtualListCtrl::HitTest(POINT pt) const {
  if (!m_stack) return -1;
  QAbstractItemView* view = m_stack->currentIndex() == 0 ? static_cast<QAbstractItemView*>(m_report)
                                                         : static_cast<QAbstractItemView*>(m_icons);
  QPoint v = view->viewport()->mapFrom(m_stack, QPoint(pt.x, pt.y));
  QModelIndex i = view->indexAt(v);
  return i.isValid() ? i.row() : -1;
}

// ---- Tab bar, scroll bar, edits, buttons, static ----

QWidget* TabCtrl::MakeWidget(QWidget* parent) {
  m_bar = new QTabBar(parent);
  m_bar->setElideMode(Qt::ElideMiddle);
  AttachWidget(m_bar);
  QObject::connect(m_bar, &QTabBar::currentChanged, Context(), [this](int) {
    if (m_quiet) return;
    NMHDR hdr;
    Notify(TCN_SELCHANGE, &hdr);
  });
  return m_bar;
}

int TabCtrl::InsertItem(int index, const std::string& text) {
  if (!m_bar) return -1;
  m_quiet = true;
  int i = m_bar->insertTab(index, PlainMenuText(text));
  m_quiet = false;
  return i;
}

int TabCtrl::GetCurSel() const { return m_bar ? m_bar->currentIndex() : -1; }

int TabCtrl::SetCurSel(int index) {
  if (!m_bar) return -1;
  int old = m_bar->currentIndex();
  m_quiet = true;  // as in the design, only the user's change is notified
  m_bar->setCurrentIndex(index);
  m_quiet = false;
  return old;
}

QWidget* ScrollBarCtrl::MakeWidget(QWidget* parent) {
  m_bar = new QScrollBar(m_vertical ? Qt::Vertical : Qt::Horizontal, parent);
  AttachWidget(m_bar);
  QObject::connect(m_bar, &QScrollBar::actionTriggered, Context(), [this](int) {
    // The position the action leads to is known only once it has been applied.
    const int pos = m_bar->sliderPosition();
    SendMessage(GetParent(GetHwnd()), m_vertical ? WM_VSCROLL : WM_HSCROLL, MAKEWPARAM(SB_THUMBPOSITION, pos),
                reinterpret_cast<LPARAM>(GetHwnd()));
  });
  return m_bar;
}

void ScrollBarCtrl::SetScrollInfo(int minimum, int maximum, int page, int position) {
  if (!m_bar) return;
  m_bar->blockSignals(true);
  m_bar->setRange(minimum, std::max(minimum, maximum - std::max(page, 0) + 1));
  m_bar->setPageStep(std::max(page, 1));
  m_bar->setValue(position);
  m_bar->blockSignals(false);
}

int ScrollBarCtrl::GetScrollPos() const { return m_bar ? m_bar->value() : 0; }

QWidget* ReadOnlyEdit::MakeWidget(QWidget* parent) {
  m_edit = new QLineEdit(parent);
  m_edit->setReadOnly(true);
  AttachWidget(m_edit);
  return m_edit;
}

void ReadOnlyEdit::SetText(const std::string& text) {
  if (m_edit) m_edit->setText(Q(text));
}

std::string ReadOnlyEdit::GetText() const { return m_edit ? m_edit->text().toStdString() : std::string(); }

QWidget* PlainTextView::MakeWidget(QWidget* parent) {
  m_view = new QPlainTextEdit(parent);
  m_view->setReadOnly(true);
  AttachWidget(m_view);
  return m_view;
}

void PlainTextView::SetText(const std::string& text) {
  if (m_view) m_view->setPlainText(Q(text));
}

void PlainTextView::SetRichText(const std::string& rtf) { SetText(nvk::platform::RtfToPlainText(rtf)); }

std::string PlainTextView::GetText() const { return m_view ? m_view->toPlainText().toStdString() : std::string(); }

QWidget* ButtonCtrl::MakeWidget(QWidget* parent) {
  switch (m_kind) {
    case Kind::Push: m_button = new QPushButton(parent); break;
    case Kind::Check: m_button = new QCheckBox(parent); break;
    case Kind::Radio: m_button = new QRadioButton(parent); break;
  }
  AttachWidget(m_button);
  QObject::connect(m_button, &QAbstractButton::clicked, Context(), [this] { Command(BN_CLICKED); });
  return m_button;
}

void ButtonCtrl::SetText(const std::string& text) {
  if (m_button) m_button->setText(Q(text));
}

int ButtonCtrl::GetCheck() const { return m_button && m_button->isChecked() ? BST_CHECKED : BST_UNCHECKED; }

void ButtonCtrl::SetCheck(int state) {
  if (m_button) m_button->setChecked(state == BST_CHECKED);
}

LRESULT OwnerDrawButton::WndProc(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(GetHwnd(), &ps);
      DRAWITEMSTRUCT dis;
      dis.CtlID = GetId();
      dis.itemState = (m_pressed ? 1u : 0u) | (IsWindowEnabled(GetHwnd()) ? 0u : 4u);
      dis.hwndItem = GetHwnd();
      dis.hDC = dc;
      GetClientRect(GetHwnd(), &dis.rcItem);
      SendMessage(GetParent(GetHwnd()), WM_DRAWITEM, GetId(), reinterpret_cast<LPARAM>(&dis));
      EndPaint(GetHwnd(), &ps);
      return 0;
    }
    case WM_LBUTTONDOWN:
      m_pressed = true;
      SetCapture(GetHwnd());
      InvalidateRect(GetHwnd(), nullptr);
      return 0;
    case WM_LBUTTONUP: {
      const bool was = m_pressed;
      m_pressed = false;
      if (GetCapture() == GetHwnd()) ReleaseCapture();
      InvalidateRect(GetHwnd(), nullptr);
      RECT rc;
      GetClientRect(GetHwnd(), &rc);
      if (was && rc.Contains(GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam))) Command(BN_CLICKED);
      return 0;
    }
    default:
      return Control::WndProc(message, wParam, lParam);
  }
}

QWidget* StaticCtrl::MakeWidget(QWidget* parent) {
  m_label = new QLabel(parent);
  m_label->setTextFormat(Qt::PlainText);
  AttachWidget(m_label);
  return m_label;
}

void StaticCtrl::SetPicture(const QImage& image) {
  if (m_label) m_label->setPixmap(QPixmap::fromImage(image));
}

void StaticCtrl::SetText(const std::string& text) {
  if (m_label) m_label->setText(ElidedPlain(Q(text)));
}

}  // namespace nvk::gui
