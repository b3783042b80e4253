/*
 * Shows the rows of the shared file list as a scrolling grid of cells with picture, label and
 * check box, and draws a bar whose check box stands for all of them. The free functions at the top
 * turn an index and a scroll position into rectangles and back; painting, clicks and tips all go
 * through them, so what is drawn and what is hit stay aligned. Items are fetched from the list by
 * row when needed and released after use, while the control itself keeps just the count and the
 * selected row. Selecting and opening are passed on through callbacks, which may be unset.
 */
#include "file_browser/views/FileIconCtrl.h"

#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QToolTip>

#include <algorithm>

#include "file_browser/views/ListRowMenu.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "platform/gui/Popups.h"
#include "platform/gui/ShellInfo.h"

namespace FileSelCtrl {

namespace {

QString IconUtf8(const std::string& s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// State 3 draws a tick and 2 a filled square; other values leave the box empty. The outline is
// drawn one pixel smaller because a one-pixel pen adds a pixel to the right and bottom.
void DrawCheck(QPainter& p, const QRect& r, int state) {
  p.setPen(QColor(0x8E, 0x8F, 0x8F));
  p.setBrush(Qt::white);
  p.drawRect(r.adjusted(0, 0, -1, -1));
  if (state == 3) {
    p.setPen(QPen(QColor(0x21, 0x21, 0x21), 2));
    p.drawLine(r.left() + 2, r.top() + 6, r.left() + 5, r.top() + 9);
    p.drawLine(r.left() + 5, r.top() + 9, r.left() + 10, r.top() + 3);
  } else if (state == 2) {
    p.fillRect(r.adjusted(3, 3, -3, -3), QColor(0x21, 0x21, 0x21));
  }
}

}  // namespace

// At least one column even in a view narrower than a cell, since callers divide by the result.
int IconColumns(int viewWidth) { return std::max(1, viewWidth / kIconCellWidth); }

// The box is in viewport coordinates: cell 9 in 4 columns is row 2, column 1, moved up by the
// scroll position.
QRect IconCellBox(int index, int columns, int scrollY) {
  columns = std::max(1, columns);
  const int row = index / columns;
  const int col = index % columns;
  return QRect(col * kIconCellWidth, row * kIconCellHeight - scrollY, kIconCellWidth, kIconCellHeight);
}

int IconCellsPerPage(int width, int height) {
  return (std::max(0, width) / kIconCellWidth + 1) * (std::max(0, height) / kIconCellHeight + 1);
}

// Gives the first cell of the topmost row in view: scrolled by two and a half cell heights with 4
// columns, that is 2 * 4 = 8. An empty list returns early because clamp needs an upper bound not
// below 0.
int IconFirstVisible(int scrollY, int columns, int count) {
  if (count <= 0) return 0;
  const int first = std::max(0, scrollY) / kIconCellHeight * std::max(1, columns);
  return std::clamp(first, 0, count - 1);
}

// Centres the picture in the area above the label; a thumbnail sits one pixel further right and
// down.
QPoint IconPictureAt(const QRect& box, int w, int h, bool thumbnail) {
  const int extra = thumbnail ? 1 : 0;
  return QPoint(box.left() + (kIconCellWidth - w) / 2 + extra, box.top() + (kIconPictureHeight - h) / 2 + extra);
}

QRect IconCheckRect(const QRect& box) {
  return QRect(box.left() + kIconCheckLeft, box.top() + kIconCheckTop, kIconCheckSize, kIconCheckSize);
}

QRect IconLabelRect(const QRect& box) {
  return QRect(QPoint(box.left() + kIconLabelLeft, box.top() + kIconLabelTop), box.bottomRight());
}

int IconHitTest(const QPoint& p, int columns, int scrollY, int count, IconHit* part) {
  *part = IconHit::None;
  columns = std::max(1, columns);
  // Negative positions are refused before dividing, because integer division rounds towards zero
  // and would count them as row or column 0. Without the right-hand limit, the blank strip beside
  // the last column would hit the first cell of the next row.
  if (p.x() < 0 || p.x() >= columns * kIconCellWidth || p.y() + scrollY < 0) return -1;
  const int index = (p.y() + scrollY) / kIconCellHeight * columns + p.x() / kIconCellWidth;
  if (index >= count) return -1;
  const QRect box = IconCellBox(index, columns, scrollY);
  *part = IconCheckRect(box).contains(p) ? IconHit::Check : IconHit::Box;
  return index;
}

CFileIconCtrl::CFileIconCtrl(QWidget* parent) : QAbstractScrollArea(parent) {
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  setFocusPolicy(Qt::StrongFocus);
  viewport()->setMouseTracking(true);
}

void CFileIconCtrl::SetTexts(const std::string& emptyDir, const std::string& loading) {
  m_emptyDir = emptyDir;
  m_loading = loading;
  viewport()->update();
}

int CFileIconCtrl::Columns() const { return IconColumns(viewport()->width()); }

int CFileIconCtrl::FirstVisible() const { return IconFirstVisible(verticalScrollBar()->value(), Columns(), m_count); }

int CFileIconCtrl::CellsPerPage() const { return IconCellsPerPage(viewport()->width(), viewport()->height()); }

// A null result means no list or a row out of range, -1 for no selection included. Any other
// result holds a reference that the caller must release.
FileList_Item* CFileIconCtrl::ItemAt(int row) const {
  CFileListData* model = CFileListData::GetInstance();
  return model != nullptr && row >= 0 && row < m_count ? model->GetItem(row) : nullptr;
}

// A selection beyond the new end is dropped without a call to onSelect.
void CFileIconCtrl::SetItemCount(int count) {
  m_count = std::max(0, count);
  if (m_selected >= m_count) m_selected = -1;
  UpdateRange();
  viewport()->update();
}

// The arguments are ignored and the full count is read again, so missed or repeated notices do no
// harm to it.
void CFileIconCtrl::OnRowsAdded(int, int) {
  CFileListData* model = CFileListData::GetInstance();
  SetItemCount(model != nullptr ? model->GetCount() : m_count);
}

// Until ready, an empty view shows the loading text and a click on a check box merely selects its
// cell.
void CFileIconCtrl::SetReady(bool ready) {
  m_ready = ready;
  viewport()->update();
}

// A row out of range clears the selection, and onSelect then receives null. The callback also runs
// when the same cell is selected again.
void CFileIconCtrl::SelectCell(int row) {
  m_selected = row >= 0 && row < m_count ? row : -1;
  if (m_selected >= 0) {
    // Scrolled into view.
    const int columns = Columns();
    // Scrolls no further than needed: a cell above the view goes to its top edge, one below it to
    // its bottom edge.
    const int top = m_selected / columns * kIconCellHeight;
    QScrollBar* bar = verticalScrollBar();
    if (top < bar->value()) bar->setValue(top);
    else if (top + kIconCellHeight > bar->value() + viewport()->height()) bar->setValue(top + kIconCellHeight - viewport()->height());
  }
  viewport()->update();
  if (onSelect) {
    FileList_Item* item = ItemAt(m_selected);
    onSelect(item);
    if (item != nullptr) item->Release();
  }
}

void CFileIconCtrl::UpdateRange() {
  const int columns = Columns();
  // Rounds up so that a partly filled row counts: 9 cells in 4 columns give (9 + 3) / 4 = 3 rows.
  const int rows = (m_count + columns - 1) / columns;
  QScrollBar* bar = verticalScrollBar();
  bar->setRange(0, std::max(0, rows * kIconCellHeight - viewport()->height()));
  bar->setPageStep(std::max(1, viewport()->height()));
  bar->setSingleStep(kIconCellHeight / 4);
}

void CFileIconCtrl::resizeEvent(QResizeEvent* event) {
  QAbstractScrollArea::resizeEvent(event);
  // A new width can change the number of columns, and with it the rows to scroll over. This also
  // covers the width taken or given back by the scroll bar itself.
  UpdateRange();
}

void CFileIconCtrl::paintEvent(QPaintEvent*) {
  QPainter p(viewport());
  const QRect client = viewport()->rect();
  p.fillRect(client, Qt::white);
  if (m_count == 0) {
    p.setPen(QColor(105, 105, 105));
    const QString text = IconUtf8(m_ready ? m_emptyDir : m_loading);
    p.drawText(client.translated(0, 5), Qt::AlignHCenter | Qt::AlignTop | Qt::TextSingleLine,
               p.fontMetrics().elidedText(text, Qt::ElideRight, client.width()));
    return;
  }
  const int columns = Columns();
  const int scrollY = verticalScrollBar()->value();
  const int first = FirstVisible();
  const int last = std::min(m_count, first + CellsPerPage());
  CFileListData* model = CFileListData::GetInstance();
  for (int i = first; i < last; ++i) {
    const QRect box = IconCellBox(i, columns, scrollY);
    if (!box.intersects(client)) continue;
    p.fillRect(box, i == m_selected ? QColor(0xE1, 0xF5, 0xFE) : QColor(Qt::white));
    FileList_Item* item = ItemAt(i);
    // Items without a file are drawn as folders and have no properties, so each later use checks
    // for null.
    IFileProperties* props = item != nullptr && item->file != nullptr ? item->file->GetProperties() : nullptr;
    if (item != nullptr) {
      item->row.store(i);
      if (item->thumbnail) {
        const auto& t = *item->thumbnail;
        // The image borrows the thumbnail's pixels without copying them, so the item must stay
        // held until it is drawn.
        QImage image(reinterpret_cast<const uchar*>(t.argb.data()), t.width, t.height, t.width * 4, QImage::Format_ARGB32);
        p.drawImage(IconPictureAt(box, t.width, t.height, true), image);
      } else {
        const QImage icon = nvk::gui::GetShellIcon(
            item->file != nullptr ? nvk::gui::ShellIconKind::File : nvk::gui::ShellIconKind::Folder, item->name, 48);
        if (!icon.isNull()) p.drawImage(IconPictureAt(box, icon.width(), icon.height(), false), icon);
      }
      if (props != nullptr && (props->GetState() & 1) != 0) {
        // The lost-file mark.
        const QRect mark(box.left() + kIconLostLeft, box.top() + kIconLostTop, 10, 10);
        p.setPen(QPen(QColor(0xD0, 0x20, 0x20), 2));
        p.drawLine(mark.topLeft(), mark.bottomRight());
        p.drawLine(mark.topRight(), mark.bottomLeft());
      }
    }
    p.setPen(QColor(194, 194, 194));
    p.drawLine(box.left(), box.top() + kIconPictureHeight, box.right(), box.top() + kIconPictureHeight);
    p.setPen(QColor(209, 209, 209));
    p.drawLine(box.left() + 2, box.bottom() + 1, box.right() - 1, box.bottom() + 1);
    if (item != nullptr) {
      QColor colour(Qt::black);
      const uint16_t attributes = props != nullptr ? props->GetAttributes() : 0;
      // Blue wins when both bits are set.
      if (attributes & 0x800) colour = QColor(0, 0, 255);
      else if (attributes & 0x40) colour = QColor(0, 160, 0);
      p.setPen(colour);
      const QRect label = IconLabelRect(box);
      p.drawText(label, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
                 p.fontMetrics().elidedText(IconUtf8(item->name), Qt::ElideRight, label.width()));
      DrawCheck(p, IconCheckRect(box), model != nullptr ? model->GetItemCheck(item) : 1);
      // Gives back the reference from ItemAt, after the last use of the name and properties.
      item->Release();
    }
  }
}

void CFileIconCtrl::mousePressEvent(QMouseEvent* event) {
  IconHit part = IconHit::None;
  const int cell = IconHitTest(event->position().toPoint(), Columns(), verticalScrollBar()->value(), m_count, &part);
  // Outside every box nothing happens; a right click selects the cell its menu is for.
  if (cell < 0) return;
  if (event->button() == Qt::RightButton) {
    SelectCell(cell);
    return;
  }
  if (event->button() != Qt::LeftButton) return;
  if (part == IconHit::Check && m_ready) {
    // ItemAt yields an item only when there is a list, so the list needs no null check of its own
    // here.
    if (FileList_Item* item = ItemAt(cell)) {
      CFileListData* model = CFileListData::GetInstance();
      // Anything but fully checked becomes checked, so a partly checked item goes from 2 to 3. The
      // selection stays as it was.
      model->SetItemChecked(model->GetItemCheck(item) != 3, item);
      item->Release();
      viewport()->update();
    }
    return;
  }
  SelectCell(cell);
}

void CFileIconCtrl::mouseDoubleClickEvent(QMouseEvent* event) {
  IconHit part = IconHit::None;
  const int cell = IconHitTest(event->position().toPoint(), Columns(), verticalScrollBar()->value(), m_count, &part);
  // The check box is left out, so clicking it quickly does not open the item.
  if (cell < 0 || part != IconHit::Box || !onOpen) return;
  if (FileList_Item* item = ItemAt(cell)) {
    onOpen(item);
    item->Release();
  }
}

void CFileIconCtrl::keyPressEvent(QKeyEvent* event) {
  const int columns = Columns();
  int to = m_selected;
  switch (event->key()) {
    case Qt::Key_Left: to = m_selected - 1; break;
    case Qt::Key_Right: to = m_selected + 1; break;
    case Qt::Key_Up: to = m_selected - columns; break;
    // With nothing selected, m_selected is -1 and adding 4 columns would land on cell 3; Down
    // starts at cell 0 instead.
    case Qt::Key_Down: to = m_selected < 0 ? 0 : m_selected + columns; break;
    case Qt::Key_Return:
    case Qt::Key_Enter:
      if (onOpen) {
        if (FileList_Item* item = ItemAt(m_selected)) {
          onOpen(item);
          item->Release();
        }
      }
      return;
    default:
      QAbstractScrollArea::keyPressEvent(event);
      return;
  }
  // Moves that leave the list are dropped, not shortened: with 10 cells in 4 columns, Down from
  // cell 7 aims at 11 and the selection stays.
  if (to >= 0 && to < m_count) SelectCell(to);
}

std::unique_ptr<QMenu> CFileIconCtrl::BuildContextMenu() {
  FileList_Item* item = ItemAt(m_selected);
  // The menu's handler carries just the command id. The item is released below, so OnCommand
  // fetches it again from the selection when a command is chosen.
  std::unique_ptr<QMenu> menu = BuildRowMenu(this, item, [this](int id) { OnCommand(id); });
  if (item != nullptr) item->Release();
  return menu;
}

void CFileIconCtrl::OnCommand(int id) {
  FileList_Item* item = ItemAt(m_selected);
  RunRowCommand(id, item, [this](FileList_Item* it) { if (onOpen) onOpen(it); });
  if (item != nullptr) item->Release();
}

void CFileIconCtrl::contextMenuEvent(QContextMenuEvent* event) {
  std::unique_ptr<QMenu> menu = BuildContextMenu();
  // exec returns once the menu is closed, so the menu lives long enough in this local pointer.
  if (menu) menu->exec(event->globalPos());
}

// Measures the name against the same label width that painting shortens it to.
std::string CFileIconCtrl::TipAt(const QPoint& p) const {
  IconHit part = IconHit::None;
  const int cell = IconHitTest(p, Columns(), verticalScrollBar()->value(), m_count, &part);
  if (cell < 0) return {};
  const QRect label = IconLabelRect(IconCellBox(cell, Columns(), verticalScrollBar()->value()));
  if (!label.contains(p)) return {};
  FileList_Item* item = ItemAt(cell);
  if (item == nullptr) return {};
  // Copied because the item may be gone after the release.
  const std::string name = item->name;
  item->Release();
  // Only a name that does not fit shows as a tip.
  return QFontMetrics(font()).horizontalAdvance(IconUtf8(name)) > label.width() ? name : std::string();
}

// Tips are handled here because the viewport's events bring positions in its own coordinates,
// which TipAt expects.
bool CFileIconCtrl::viewportEvent(QEvent* event) {
  if (event->type() == QEvent::ToolTip) {
    auto* help = static_cast<QHelpEvent*>(event);
    const std::string tip = TipAt(help->pos());
    if (tip.empty()) QToolTip::hideText();
    else QToolTip::showText(help->globalPos(), nvk::gui::PlainTipText(IconUtf8(tip)), viewport());
    return true;
  }
  return QAbstractScrollArea::viewportEvent(event);
}

CFileIconCommand::CFileIconCommand(QWidget* parent) : QWidget(parent) {}

void CFileIconCommand::SetCheckState(int state) {
  // A disabled bar ignores new states, so Enable(true) has to come before the state is set.
  if (state == m_state || !m_enabled) return;
  m_state = state;
  update();
}

// Disabling also resets the box to unchecked; enabling does not bring the earlier state back.
void CFileIconCommand::Enable(bool enable) {
  if (!enable) {
    m_state = 1;
    update();
  }
  m_enabled = enable;
}

// Used for both drawing and clicks; only the box reacts, not the caption.
QRect CFileIconCommand::CheckRect() const { return QRect(20, (height() - 12) / 2, 12, 12); }

void CFileIconCommand::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QLinearGradient g(0, 0, 0, height());
  g.setColorAt(0, QColor(0xF3, 0xF3, 0xF3));
  g.setColorAt(1, QColor(0xF9, 0xF9, 0xF9));
  p.fillRect(rect(), g);
  p.setPen(QColor(0xEC, 0xEC, 0xEC));
  p.drawLine(0, height() - 1, width() - 1, height() - 1);
  DrawCheck(p, CheckRect(), m_state);
  p.setPen(QColor(0x8B, 0x8B, 0x8A));
  // The box ends at 20 + 12 = 32, which leaves 5 pixels before the caption. A bar narrower than 37
  // gives a width of 0, not a negative one.
  const QRect text(37, 0, std::max(0, width() - 37), height());
  p.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
             p.fontMetrics().elidedText(IconUtf8(m_caption), Qt::ElideRight, text.width()));
}

void CFileIconCommand::mousePressEvent(QMouseEvent* event) {
  if (!CheckRect().contains(event->position().toPoint()) || !m_ready || !m_enabled) return;
  // Between unchecked and checked; a partly checked bar becomes unchecked.
  m_state = m_state == 1 ? 3 : 1;
  update();
  // The new state is already stored when the callback runs; it receives true for select all and
  // false for clear all.
  if (onSelectAll) onSelectAll(m_state == 3);
}

}  // namespace FileSelCtrl
