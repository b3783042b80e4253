/*
 * Shows the current list model's rows as a table with check boxes, icons, sort arrows and hover
 * tips. The adapter keeps a row count, the ready flag and the header's marks, and each cell's text
 * is fetched from CFileListData::GetInstance() when it is asked for. AttachModel makes the adapter
 * the model's list window, and row changes reported there become Qt model signals that repaint the
 * view. While painting, the delegate records which texts were cut, and ShowTipAt later looks them
 * up under the mouse. Header clicks go back through the view, which sorts or checks the whole
 * list. Selection changes and open requests go on to the host, when there is one.
 */
#include "file_browser/views/FileListCtrl.h"

#include <QContextMenuEvent>
#include <QDateTime>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include <algorithm>

#include "file_browser/FileSelCtrl.h"
#include "file_browser/LayoutValues.h"
#include "file_browser/views/BrowserPictures.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/ListRowMenu.h"
#include "file_browser/views/ShellIconSource.h"
#include "file_browser/views/ViewColors.h"
#include "file_browser/views/WndRightView.h"
#include "model/nodes/FileProperties.h"
#include "platform/FileTime.h"
#include "platform/gui/Popups.h"

namespace FileSelCtrl {

namespace {

// One line whatever a name holds: control characters and line breaks show as spaces, and bidi
// overrides cannot turn the rest of the row around.
QString OneLine(const std::string& s) {
  // The length is passed explicitly, so a NUL byte inside a name does not end the text; the loop
  // below turns it into a space.
  QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
  for (QChar& c : q) {
    const char16_t u = c.unicode();
    // Each match is replaced one for one, so the length stays the same. The two upper ranges hold
    // the embedding and override marks and the isolate marks. All of them fit one UTF-16 unit, so
    // surrogate pairs pass through untouched.
    if (u < 0x20 || u == 0x7f || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069)) c = QChar(' ');
  }
  return q;
}

// Holds the one reference that GetItem hands out and releases it at the end of the scope, early
// returns included. Null is allowed. It must not be copied, as both copies would release the same
// reference.
struct ItemRef {
  explicit ItemRef(FileList_Item* i) : item(i) {}
  ~ItemRef() { if (item) item->Release(); }
  FileList_Item* item;
};

// Paints a whole cell without the base class. Painting also has side effects that other code
// relies on: it stores the row number in the item and adds or removes the cell's entry in the
// view's tips.
class RowDelegate : public QStyledItemDelegate {
 public:
  RowDelegate(CFileListCtrl* v) : QStyledItemDelegate(v), view(v) {}
  void paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& index) const override {
    const LayoutValues& lv = GetLayoutValues();
    const int row = index.row();
    QColor bg = ColorOf(row % 2 == 0 ? lv.tag.background1 : lv.tag.background2);
    // Selection and focus override the striping, which goes by the zero-based row: rows 0, 2 and 4
    // take background1, rows 1, 3 and 5 background2.
    if (opt.state & (QStyle::State_Selected | QStyle::State_HasFocus)) bg = ColorOf(lv.tag.selected);
    p->fillRect(opt.rect, bg);
    QRect text = opt.rect.adjusted(4, 0, -4, 0);
    QColor colour = ColorOf(lv.tag.charColor);
    CFileListData* list = CFileListData::GetInstance();
    // The adapter's count can be ahead of the model's, so the row is checked against the model
    // again. A row without an item still gets its background, an unchecked box and its text.
    ItemRef ref(list != nullptr && row < list->GetCount() ? list->GetItem(row) : nullptr);
    // The row a painted item stands in: a check made in a tree redraws it by this.
    if (ref.item != nullptr) ref.item->row.store(row);
    if (index.column() == 0) {
      // QRect's right() and bottom() name the last pixel inside, while the ViewRect is given edges
      // one past it: a cell at 0 that is 200 wide has right() 199 and passes 200.
      const ViewRect c = RowCheckRect({opt.rect.left(), opt.rect.top(), opt.rect.right() + 1, opt.rect.bottom() + 1});
      const QRect check(c.left, c.top, c.Width(), c.Height());
      const int state = ref.item != nullptr ? list->GetItemCheck(ref.item) : 1;
      const BrowserPictures& bp = GetBrowserPictures();
      // The state is used directly as the picture's index, so a missing or short picture set falls
      // through to the drawn box.
      if (state >= 0 && static_cast<size_t>(state) < bp.checkStates.size()) {
        const QImage& img = bp.checkStates[static_cast<size_t>(state)];
        p->drawImage(check.left(), opt.rect.top() + (kRowHeightPx - img.height()) / 2, img);
      } else {
        // No pictures: the check box drawn empty, partly (a filled square) or checked (a tick).
        p->setPen(QColor(120, 120, 120));
        p->setBrush(Qt::white);
        p->drawRect(check.adjusted(0, 0, -1, -1));
        if (state == 2) p->fillRect(check.adjusted(3, 3, -3, -3), QColor(60, 60, 60));
        if (state == 3) {
          p->setPen(QPen(QColor(0, 0, 0), 2));
          p->drawLine(check.left() + 2, check.center().y(), check.center().x(), check.bottom() - 2);
          p->drawLine(check.center().x(), check.bottom() - 2, check.right() - 2, check.top() + 2);
        }
      }
      // The icon 16 px right of the check box, and over it the lost-file mark 5 px lower.
      const int iconX = check.left() + 16, iconY = check.top() - (16 - 12) / 2;
      // The 16 px icon starts 2 px above the check box's top, which puts it on the same centre
      // line as a 12 px box.
      if (ref.item != nullptr && ref.item->typeEntry != nullptr) {
        const QImage icon = ShellIconImage(ref.item->typeEntry->index, 16);
        if (!icon.isNull()) p->drawImage(QRect(iconX, iconY, 16, 16), icon);
      }
      if (ref.item != nullptr && ref.item->file != nullptr) {
        IFileProperties* props = ref.item->file->GetProperties();
        if (props != nullptr && (props->GetState() & 1) != 0 && !bp.lostFile.empty())
          p->drawImage(iconX, iconY + 5, bp.lostFile[0]);
      }
      // The name starts 36 px after the box whether or not an icon was drawn, so names line up.
      // With a box whose right() is 21, the text begins at 58.
      text.setLeft(check.right() + 1 + 16 + 20);
      if (ref.item != nullptr && ref.item->file != nullptr) {
        IFileProperties* props = ref.item->file->GetProperties();
        const uint32_t attr = props != nullptr ? props->GetAttributes() : 0;
        // The first test wins when both bits are set. Only the name column is coloured this way,
        // since the whole block runs for column 0.
        if (attr & 0x800) colour = QColor(0, 0, 255);
        else if (attr & 0x40) colour = QColor(0, 160, 0);
      }
    }
    // Set here and not earlier, because drawing the check box by hand leaves its own pen in the
    // painter.
    p->setPen(colour);
    const QString full = index.data(Qt::DisplayRole).toString();
    const QString shown = opt.fontMetrics.elidedText(full, Qt::ElideRight, text.width());
    // A cut text shows whole in the hover tip; one that fits has none.
    if (ref.item != nullptr && shown != full) view->AddTip(row, index.column(), text, full);
    else view->RemoveTip(row, index.column());
    p->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
  }
  static constexpr int kRowHeightPx = CFileListCtrl::kRowHeight;
  CFileListCtrl* view;
};

}  // namespace

// Gives the "Unknown" text for a null item, for an item without a valid time, and for a time whose
// calendar fields make no real date or time.
std::string FormatRowDate(const FileList_Item* item) {
  if (item == nullptr || !item->timeValid) return GetLayoutValues().texts.Get("Unknown");
  const nvk::time::CalendarTime c = nvk::time::FileTimeToCalendar(item->localTime);
  const QDate d(c.year, c.month, c.day);
  const QTime t(c.hour, c.minute, c.second);
  // Qt marks values out of range as invalid, such as month 0 or hour 24; without this test such a
  // row would show an empty or partial date.
  if (!d.isValid() || !t.isValid()) return GetLayoutValues().texts.Get("Unknown");
  const QLocale loc;
  return (loc.toString(d, QLocale::ShortFormat) + " " + loc.toString(t, QLocale::ShortFormat)).toStdString();
}

CFileListAdapter::CFileListAdapter(QObject* parent) : QAbstractTableModel(parent) {}

// Stores the mark and has the header repainted; it checks no rows itself. The call is ignored
// without rows, for an unchanged state and for anything outside 1 to 3.
void CFileListAdapter::SetHeaderCheck(int state) {
  if (!hasItems || state == headerCheck || state < 1 || state > 3) return;
  headerCheck = state;
  if (onHeaderChanged) onHeaderChanged();
}

void CFileListAdapter::SetHasItems(bool has) {
  // The reset has to come before hasItems is cleared, since SetHeaderCheck ignores calls once
  // there are no items and the old mark would stay.
  if (!has) SetHeaderCheck(1);
  hasItems = has;
}

// A table has no child rows, so Qt expects 0 for any valid parent; the same holds for columnCount.
int CFileListAdapter::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count; }

int CFileListAdapter::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : GetLayoutValues().ColumnCount();
}

// Column numbers are fixed here: 0 name, 1 date, 2 type, 3 size, and any further column is blank.
// Folders show no date or size. A row the model does not have yet reads "Loading..." in the name
// column.
std::string CFileListAdapter::CellText(int row, int column) const {
  CFileListData* list = CFileListData::GetInstance();
  if (list == nullptr || row < 0 || row >= list->GetCount()) return column == 0 ? "Loading..." : "";
  ItemRef ref(list->GetItem(row));
  const FileList_Item* it = ref.item;
  if (it == nullptr) return column == 0 ? "Loading..." : "";
  const bool folder = it->folder != nullptr;
  switch (column) {
    case 0: return RowName(it->name);
    case 1: return folder ? std::string() : FormatRowDate(it);
    case 2: return it->typeEntry != nullptr ? it->typeEntry->typeText : std::string();
    case 3: return folder ? std::string() : FormatSize(it->size);
    default: return {};
  }
}

QVariant CFileListAdapter::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  if (role == Qt::DisplayRole) return OneLine(CellText(index.row(), index.column()));
  // Names come from the scanned disk: the view hands this to QToolTip, which would take a name
  // like "<img src=...>" for rich text.
  if (role == Qt::ToolTipRole) return nvk::gui::PlainTipText(OneLine(CellText(index.row(), index.column())));
  return {};
}

QVariant CFileListAdapter::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  const LayoutValues& lv = GetLayoutValues();
  if (section < 0 || section >= lv.ColumnCount()) return {};
  const auto& c = lv.columns[section];
  // The length is bounded by the field's size, so a caption that fills it without a terminating
  // NUL is not read past its end.
  return QString::fromUtf8(c.name, static_cast<qsizetype>(strnlen(c.name, sizeof c.name)));
}

// Qt needs each change of count wrapped in the matching begin and end calls, with an inclusive
// last row: going from 5 to 8 inserts rows 5 to 7, and going back removes 5 to 7. An equal count
// emits nothing, so new contents of the same length need Invalidate.
void CFileListAdapter::SetItemCount(int n) {
  n = std::max(0, n);
  if (n > count) {
    beginInsertRows(QModelIndex(), count, n - 1);
    count = n;
    endInsertRows();
  } else if (n < count) {
    beginRemoveRows(QModelIndex(), n, count - 1);
    count = n;
    endRemoveRows();
  }
}

void CFileListAdapter::OnRowsAdded(int first, int n) {
  // The count never shrinks here. With 10 rows, adding 3 at row 4 keeps 10 and redraws rows 4 to
  // 6, while adding 5 at row 10 makes it 15.
  SetItemCount(std::max(count, first + n));
  ClearSortMark();
  RedrawItems(first, first + n - 1);
}

void CFileListAdapter::OnRowChanged(int row) { RedrawItems(row, row); }

void CFileListAdapter::OnListLoaded() {
  ClearSortMark();
  // A filled list shows its first row; an empty one nothing.
  if (onSelect) onSelect(count > 0 ? 0 : -1);
}

void CFileListAdapter::SetReady(bool r) {
  // Set before the repaint and the callback, so whatever they trigger already sees the new value
  // through Ready().
  ready = r;
  Invalidate(false);
  if (onReady) onReady(r);
}

void CFileListAdapter::Invalidate(bool) {
  // An empty list has no valid index to report, so the signal is skipped then; the header is still
  // repainted.
  if (count > 0) Q_EMIT dataChanged(index(0, 0), index(count - 1, std::max(0, columnCount() - 1)));
  if (onHeaderChanged) onHeaderChanged();
}

// Clamps the inclusive range to the existing rows: with 10 rows, 8 to 12 becomes 8 to 9. A range
// wholly outside ends with first above last and emits nothing.
void CFileListAdapter::RedrawItems(int first, int last) {
  first = std::max(0, first);
  last = std::min(count - 1, last);
  if (first <= last) Q_EMIT dataChanged(index(first, 0), index(last, std::max(0, columnCount() - 1)));
}

// ---------------------------------------------------------------------------------------------
// Header

CHeaderCtrlEx::CHeaderCtrlEx(CFileListCtrl* v) : QHeaderView(Qt::Horizontal, v), view(v) {
  // Without clickable sections QHeaderView sends no sectionClicked, and the sorting connected
  // below would never run.
  setSectionsClickable(true);
  setMinimumSectionSize(CHeaderSortState::kMinColumnWidth);
  setMouseTracking(true);
  viewport()->setMouseTracking(true);
  ReloadFont();
  connect(this, &QHeaderView::sectionClicked, this, [this](int col) { view->SortByColumn(col); });
}

void CHeaderCtrlEx::ReloadFont() { setFont(FontOfGroup(GetLayoutValues().header.font)); }

// The clickable area in viewport coordinates, so it follows horizontal scrolling. The 15 px offset
// and the vertical centring plus 2 are repeated in paintSection and must change together with it.
QRect CHeaderCtrlEx::CheckRect() const {
  if (count() == 0 || isSectionHidden(0)) return {};
  const int left = sectionViewportPosition(0);
  return QRect(left + 15, (viewport()->height() - kCheckSize) / 2 + 2, kCheckSize, kCheckSize);
}

// Returns 0 for a plain section, 1 for the hovered one and 2 for the hovered one while pressed.
int CHeaderCtrlEx::HoverState(int column) const {
  if (column != hoverColumn) return 0;
  return pressed ? 2 : 1;
}

void CHeaderCtrlEx::SetHover(int column, bool pressedLook) {
  // Mouse moves call this continually, so an unchanged state returns before asking for a repaint.
  if (column == hoverColumn && pressedLook == pressed) return;
  hoverColumn = column;
  pressed = pressedLook;
  viewport()->update();
}

// Paints the whole header in place of QHeaderView. Sections are walked in visual order but painted
// by logical index, which is what the column numbers elsewhere refer to.
void CHeaderCtrlEx::paintEvent(QPaintEvent*) {
  const LayoutValues& lv = GetLayoutValues();
  QPainter p(viewport());
  const QRect client = viewport()->rect();
  p.fillRect(client, ColorOf(lv.header.normal));
  int end = 0;
  for (int visual = 0; visual < count(); ++visual) {
    const int logical = logicalIndex(visual);
    if (logical < 0 || isSectionHidden(logical)) continue;
    const QRect r(sectionViewportPosition(logical), 0, sectionSize(logical), client.height());
    // Taken before the off-screen test, so the end of the last column is known even when that
    // column is scrolled out of view.
    end = std::max(end, r.right() + 1);
    if (r.right() < 0 || r.left() > client.right()) continue;
    p.save();
    paintSection(&p, r, logical);
    p.restore();
  }
  // The bottom edge goes on past the last column.
  if (end < client.width()) {
    p.setPen(QColor(236, 236, 236));
    p.drawLine(end, client.bottom(), client.right(), client.bottom());
  }
}

void CHeaderCtrlEx::paintSection(QPainter* p, const QRect& rect, int logical) const {
  const LayoutValues& lv = GetLayoutValues();
  const int state = HoverState(logical);
  if (state == 0) {
    p->fillRect(rect, ColorOf(lv.header.normal));
    p->setPen(ColorOf(lv.header.itemBorder));
    p->drawLine(rect.right(), rect.top(), rect.right(), rect.bottom());
    p->setPen(QColor(236, 236, 236));
    p->drawLine(rect.left(), rect.bottom(), rect.right() - 1, rect.bottom());
  } else {
    const QRect inside = rect.adjusted(1, 1, -1, -1);
    p->fillRect(inside, ColorOf(lv.header.hover));
    if (state == 2) {
      // Pressed: the hover colour darkening towards the click border's colour at the bottom.
      QLinearGradient g(inside.topLeft(), inside.bottomLeft());
      g.setColorAt(0, ColorOf(lv.header.hover));
      g.setColorAt(1, ColorOf(lv.header.clickBorder).lighter(115));
      p->fillRect(inside, g);
    }
    p->setPen(ColorOf(state == 2 ? lv.header.clickBorder : lv.header.itemBorder));
    p->setBrush(Qt::NoBrush);
    // With a one-pixel pen drawRect reaches one pixel beyond the given width and height, so the
    // rectangle is shrunk to keep the frame inside the section.
    p->drawRect(rect.adjusted(0, 0, -1, -1));
  }
  QRect text = rect.adjusted(4, 0, -4, 0);
  int align = Qt::AlignHCenter;
  if (logical == 0) {
    // The select-all box, and the caption left-aligned after it.
    const int x = rect.left() + 15, y = rect.top() + (rect.height() - kCheckSize) / 2 + 2;
    const int check = view->Adapter()->headerCheck;
    const BrowserPictures& bp = GetBrowserPictures();
    if (check >= 1 && static_cast<size_t>(check) < bp.checkStates.size()) {
      // The row's check picture, centred in the box.
      const QImage& image = bp.checkStates[static_cast<size_t>(check)];
      p->drawImage(x + (kCheckSize - image.width()) / 2, y + (kCheckSize - image.height()) / 2, image);
    } else {
      // No pictures: the box drawn empty, partly (a filled square) or checked (a tick).
      const QRect box(x + 2, y + 2, 12, 12);
      p->setPen(QColor(120, 120, 120));
      p->setBrush(Qt::white);
      p->drawRect(box.adjusted(0, 0, -1, -1));
      if (check == 2) p->fillRect(box.adjusted(3, 3, -3, -3), QColor(60, 60, 60));
      if (check == 3) {
        p->setPen(QPen(QColor(0, 0, 0), 2));
        p->drawLine(box.left() + 2, box.center().y(), box.center().x(), box.bottom() - 2);
        p->drawLine(box.center().x(), box.bottom() - 2, box.right() - 2, box.top() + 2);
      }
    }
    // Puts the caption 47 px from the section's left edge, clear of the box; the other columns
    // stay centred.
    text.setLeft(x + 32);
    align = Qt::AlignLeft;
  }
  // The state is both the test and the index: 0 draws no arrow, and a positive value picks its
  // picture, centred at the section's top edge.
  const int sortState = view->Adapter()->sort.SortState(logical);
  const BrowserPictures& bp = GetBrowserPictures();
  if (sortState > 0 && static_cast<size_t>(sortState) < bp.sortArrows.size()) {
    const QImage& arrow = bp.sortArrows[static_cast<size_t>(sortState)];
    p->drawImage(rect.left() + (rect.width() - arrow.width()) / 2, rect.top(), arrow);
  }
  p->setFont(font());
  p->setPen(ColorOf(lv.header.charColor));
  const QString caption = model() != nullptr ? model()->headerData(logical, Qt::Horizontal).toString() : QString();
  p->drawText(text, align | Qt::AlignVCenter | Qt::TextSingleLine,
              p->fontMetrics().elidedText(caption, Qt::ElideRight, std::max(0, text.width())));
}

void CHeaderCtrlEx::mousePressEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  const int column = logicalIndexAt(pos);
  CFileListAdapter* a = view->Adapter();
  // The select-all box works once the scan has ended and the list has rows; otherwise it only
  // looks pressed, as the rest of the column does.
  if (e->button() == Qt::LeftButton && column == 0 && a->Ready() && a->hasItems && CheckRect().contains(pos)) {
    // An unchecked box (1) becomes checked (3); a partly checked (2) or checked one becomes
    // unchecked.
    const int state = a->headerCheck == 1 ? 3 : 1;
    a->SetHeaderCheck(state);
    view->OnHeaderCheck(state == 3);
    // The base class must not see this press, or the release would count as a section click and
    // sort by the name column.
    return;
  }
  if (e->button() == Qt::LeftButton && column >= 0) SetHover(column, true);
  QHeaderView::mousePressEvent(e);
}

void CHeaderCtrlEx::mouseReleaseEvent(QMouseEvent* e) {
  const int column = logicalIndexAt(e->position().toPoint());
  SetHover(column, false);
  QHeaderView::mouseReleaseEvent(e);
}

void CHeaderCtrlEx::mouseMoveEvent(QMouseEvent* e) {
  const int column = logicalIndexAt(e->position().toPoint());
  // The pressed look lasts only while the mouse stays on the column where it began. Moving to
  // another column drops it, and coming back shows plain hover.
  SetHover(column, pressed && column == hoverColumn);
  QHeaderView::mouseMoveEvent(e);
}

void CHeaderCtrlEx::leaveEvent(QEvent* e) {
  // Column -1 matches no section, so every one is painted plain again.
  SetHover(-1, false);
  QHeaderView::leaveEvent(e);
}

// ---------------------------------------------------------------------------------------------
// List

CFileListCtrl::CFileListCtrl(QWidget* parent)
    : QTableView(parent), adapter(new CFileListAdapter(this)), header(new CHeaderCtrlEx(this)) {
  // The model goes in first: setting it creates the sections that the widths below apply to, and
  // the selection model whose signal is connected at the end.
  setModel(adapter);
  setHorizontalHeader(header);
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(kRowHeight);
  setShowGrid(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  // The view does not take ownership of a delegate; it is freed because RowDelegate passes the
  // view on as its QObject parent.
  setItemDelegate(new RowDelegate(this));
  setWordWrap(false);
  // Scrolling by rows keeps the last row at the bottom: no empty band below it.
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  const LayoutValues& lv = GetLayoutValues();
  for (int c = 0; c < lv.ColumnCount(); ++c) setColumnWidth(c, lv.columns[c].width);
  // Row -1 clears the selection, which in turn reaches the host as a null preview item.
  adapter->onSelect = [this](int row) {
    if (row < 0) clearSelection();
    else selectRow(row);
  };
  adapter->onHeaderChanged = [this] { horizontalHeader()->viewport()->update(); };
  // 100 ms after the view became ready, the first row shows when nothing is selected.
  selectFirst.setSingleShot(true);
  selectFirst.setInterval(100);
  QObject::connect(&selectFirst, &QTimer::timeout, this, [this] {
    // Both conditions are tested when the timer fires, since in those 100 ms the rows may have
    // gone or the user may have picked one.
    if (adapter->rowCount() > 0 && SelectedRow() < 0) selectRow(0);
  });
  adapter->onReady = [this](bool r) { if (r) selectFirst.start(); };
  // Created on the viewport because the recorded text rectangles are in viewport coordinates.
  tip.Create(viewport(), CFileSelToolTip::kPerItem, QString());
  tip.onHover = [this](const QPoint& pos) { ShowTipAt(pos); };
  tip.onLeaveItem = [this](const QPoint& pos) { return ShowTipAt(pos); };
  // A new selection shows in the preview pane; no selection (an empty folder opened, the rows
  // gone) leaves it blank rather than showing a row the list no longer has.
  connect(selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
    if (host == nullptr) return;
    ItemRef ref(SelectedItem());
    host->SetPreviewItem(ref.item);
  });
}

// The adapter is a child object that the base class deletes after this body, so comparing with its
// pointer here is still valid.
CFileListCtrl::~CFileListCtrl() {
  // The view may have moved on to the other model (search results): neither keeps it.
  for (CFileListData* m : {attached, CFileListData::GetNormal(), CFileListData::GetSearch()})
    if (m != nullptr && m->GetListWindow() == adapter) m->SetListWindow(nullptr);
}

void CFileListCtrl::AttachModel(CFileListData* model) {
  // Only a model that still points at this adapter is released; if another view has registered
  // itself since, its registration stays.
  if (attached != nullptr && attached->GetListWindow() == adapter) attached->SetListWindow(nullptr);
  attached = model;
  if (model != nullptr) {
    model->SetListWindow(adapter);
    // Rows already in the model were announced before this adapter was registered, so their number
    // is fetched here. Cells are read from GetInstance(), so count and contents agree only when
    // the attached model is the current one.
    adapter->SetItemCount(model->GetCount());
  }
}

// Uses the same RowCheckRect geometry as the delegate, so the area that takes clicks is the box
// that was painted.
QRect CFileListCtrl::CheckRect(int row) const {
  const QRect cell = visualRect(adapter->index(row, 0));
  const ViewRect c = RowCheckRect({cell.left(), cell.top(), cell.right() + 1, cell.bottom() + 1});
  return QRect(c.left, c.top, c.Width(), c.Height());
}

void CFileListCtrl::ReloadColumns() {
  adapter->ReloadColumns();
  header->ReloadFont();
  const LayoutValues& lv = GetLayoutValues();
  for (int c = 0; c < lv.ColumnCount(); ++c) setColumnWidth(c, lv.columns[c].width);
  // Recorded rectangles belong to the old widths and font; painting fills them in again.
  ClearTips();
}

int CFileListCtrl::SelectedRow() const {
  if (selectionModel() == nullptr) return -1;
  const QModelIndexList rows = selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

// Returns one reference that the caller must release, or null when nothing is selected or the
// selected row lies beyond the model's current count.
FileList_Item* CFileListCtrl::SelectedItem() const {
  const int row = SelectedRow();
  CFileListData* list = CFileListData::GetInstance();
  if (row < 0 || list == nullptr || row >= list->GetCount()) return nullptr;
  return list->GetItem(row);
}

// The key packs both numbers: row 5, column 2 gives 5 + 2 * 16777216 = 33554437. It is unique
// while rows stay below 16777216, and RemoveTip and FindTip must build it the same way.
void CFileListCtrl::AddTip(int row, int column, const QRect& rect, const QString& text) {
  tips[int64_t(row) + (int64_t(column) << 24)] = {rect, text};
}

void CFileListCtrl::RemoveTip(int row, int column) { tips.erase(int64_t(row) + (int64_t(column) << 24)); }

// The result points into the tips map, so use it before the entry is removed or the tips are
// cleared.
const CFileListCtrl::CutText* CFileListCtrl::FindTip(int row, int column) const {
  auto it = tips.find(int64_t(row) + (int64_t(column) << 24));
  return it == tips.end() ? nullptr : &it->second;
}

// Returns whether a tip was shown. The position must lie in the text's own rectangle, so the check
// box and icon of the name column give none.
bool CFileListCtrl::ShowTipAt(const QPoint& pos) {
  const QModelIndex idx = indexAt(pos);
  if (!idx.isValid()) return false;
  const CutText* t = FindTip(idx.row(), idx.column());
  if (t == nullptr || !t->rect.contains(pos)) return false;
  tip.Show(t->text, t->rect);
  return true;
}

std::unique_ptr<QMenu> CFileListCtrl::BuildContextMenu() {
  ItemRef ref(SelectedItem());
  return BuildRowMenu(this, ref.item, [this](int id) { OnCommand(id); });
}

void CFileListCtrl::OnCommand(int id) {
  // The item is looked up again when the command runs, so it acts on the row selected at that
  // moment, and a null item is passed on if there is none.
  ItemRef ref(SelectedItem());
  RunRowCommand(id, ref.item, [this](FileList_Item* item) { if (host != nullptr) host->PreviewItem(item); });
}

void CFileListCtrl::contextMenuEvent(QContextMenuEvent* e) {
  std::unique_ptr<QMenu> menu = BuildContextMenu();
  // exec returns only after the menu has closed, so the menu may be destroyed at the end of this
  // function.
  if (menu) menu->exec(e->globalPos());
}

void CFileListCtrl::mouseDoubleClickEvent(QMouseEvent* e) {
  const QPoint pos = e->position().toPoint();
  const QModelIndex idx = indexAt(pos);
  // Only a selected row, and never on the check box column.
  if (!idx.isValid() || e->button() != Qt::LeftButton || pos.x() <= 32 || SelectedRow() != idx.row()) return;
  selectRow(idx.row());
  // While the list is not ready, a folder row or a file whose attributes have bit 0x10 does not
  // open, but other files do.
  if (!adapter->Ready()) {
    ItemRef ref(SelectedItem());
    if (ref.item == nullptr) return;
    if (ref.item->folder != nullptr) return;
    IFileProperties* props = ref.item->file != nullptr ? ref.item->file->GetProperties() : nullptr;
    if (props != nullptr && (props->GetAttributes() & 0x10) != 0) return;
  }
  if (host != nullptr) host->PreviewCurrent();
}

void CFileListCtrl::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    // Unlike a double-click, Enter opens nothing until the list is ready. The key is consumed
    // either way and never reaches QTableView.
    if (SelectedRow() >= 0 && adapter->Ready() && host != nullptr) host->PreviewCurrent();
    return;
  }
  QTableView::keyPressEvent(e);
}

void CFileListCtrl::OnHeaderCheck(bool bCheck) {
  // Lives until the function returns, so it spans the whole CheckAll call.
  CSimpleWaitCursor wait;
  if (CFileListData* list = CFileListData::GetInstance()) list->CheckAll(bCheck);
}

void CFileListCtrl::SortByColumn(int column) {
  // The sort state decides the direction from the clicked column, and the same answer drives both
  // the header's arrow and the model's Sort.
  const bool ascending = adapter->sort.Click(column);
  header->viewport()->update();
  if (CFileListData* list = CFileListData::GetInstance()) list->Sort(ascending, column);
  viewport()->update();
}

void CFileListCtrl::paintEvent(QPaintEvent* e) {
  QTableView::paintEvent(e);
  if (adapter->rowCount() > 0) {
    // Below the last row: the colour the next row would have, never a bare band.
    const int last = adapter->rowCount() - 1;
    const QRect lastRect = visualRect(adapter->index(last, 0));
    // -1 stands for a last row without a valid rectangle, and nothing is filled then. When the
    // last row reaches the bottom edge or lies below it, the height test skips the fill as well.
    const int below = lastRect.isValid() ? lastRect.bottom() + 1 : -1;
    if (below >= 0 && below < viewport()->height()) {
      const LayoutValues& lv = GetLayoutValues();
      QPainter p(viewport());
      p.fillRect(QRect(0, below, viewport()->width(), viewport()->height() - below),
                 ColorOf(adapter->rowCount() % 2 == 0 ? lv.tag.background1 : lv.tag.background2));
    }
    return;
  }
  // An empty list says why.
  const LayoutValues& lv = GetLayoutValues();
  QPainter p(viewport());
  const QRect band(0, 0, viewport()->width(), kRowHeight);
  p.fillRect(band, ColorOf(lv.tag.background1));
  p.setPen(QColor(105, 105, 105));
  // The ready flag separates the two reasons for having no rows: a finished but empty list, or one
  // still loading.
  const QString text = QString::fromStdString(lv.texts.Get(adapter->Ready() ? "EmptyDir" : "TipOfLoading"));
  p.drawText(band, Qt::AlignCenter | Qt::TextSingleLine, p.fontMetrics().elidedText(text, Qt::ElideRight, band.width()));
}

void CFileListCtrl::mousePressEvent(QMouseEvent* e) {
  const QModelIndex idx = indexAt(e->position().toPoint());
  if (e->button() == Qt::LeftButton && idx.isValid() && adapter->Ready() &&
      CheckRect(idx.row()).contains(e->position().toPoint())) {
    CFileListData* list = CFileListData::GetInstance();
    // A row the model no longer has falls through to the base class and is handled as an ordinary
    // click.
    if (list != nullptr && idx.row() < list->GetCount()) {
      ItemRef ref(list->GetItem(idx.row()));
      // An unchecked or partly checked item becomes checked, and only a fully checked one (3) is
      // cleared. Returning afterwards without the base class leaves the selection as it was.
      if (ref.item != nullptr) list->SetItemChecked(list->GetItemCheck(ref.item) != 3, ref.item);
      adapter->RedrawItems(idx.row(), idx.row());
      return;
    }
  }
  // During a scan (or off the check box) a click selects the row.
  QTableView::mousePressEvent(e);
}

}  // namespace FileSelCtrl
