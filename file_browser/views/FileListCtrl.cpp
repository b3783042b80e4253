#include "file_browser/views/FileListCtrl.h"

#include <QDateTime>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QStyledItemDelegate>

#include "file_browser/LayoutValues.h"
#include "file_browser/views/ViewColors.h"
#include "model/nodes/FileProperties.h"
#include "platform/FileTime.h"

namespace FileSelCtrl {

namespace {

// One line whatever a name holds: control characters and line breaks show as spaces, and bidi
// overrides cannot turn the rest of the row around.
QString OneLine(const std::string& s) {
  QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
  for (QChar& c : q) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7f || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069)) c = QChar(' ');
  }
  return q;
}

struct ItemRef {
  explicit ItemRef(FileList_Item* i) : item(i) {}
  ~ItemRef() { if (item) item->Release(); }
  FileList_Item* item;
};

class RowDelegate : public QStyledItemDelegate {
 public:
  RowDelegate(CFileListCtrl* v) : QStyledItemDelegate(v), view(v) {}
  void paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& index) const override {
    const LayoutValues& lv = GetLayoutValues();
    const int row = index.row();
    QColor bg = ColorOf(row % 2 == 0 ? lv.tag.background1 : lv.tag.background2);
    if (opt.state & (QStyle::State_Selected | QStyle::State_HasFocus)) bg = ColorOf(lv.tag.selected);
    p->fillRect(opt.rect, bg);
    QRect text = opt.rect.adjusted(4, 0, -4, 0);
    QColor colour = ColorOf(lv.tag.charColor);
    CFileListData* list = CFileListData::GetInstance();
    ItemRef ref(list != nullptr && row < list->GetCount() ? list->GetItem(row) : nullptr);
    if (index.column() == 0) {
      const ViewRect c = RowCheckRect({opt.rect.left(), opt.rect.top(), opt.rect.right() + 1, opt.rect.bottom() + 1});
      const QRect check(c.left, c.top, c.Width(), c.Height());
      const int state = ref.item != nullptr ? list->GetItemCheck(ref.item) : 1;
      // The check box: empty, partly (a filled square) or checked (a tick).
      p->setPen(QColor(120, 120, 120));
      p->setBrush(Qt::white);
      p->drawRect(check.adjusted(0, 0, -1, -1));
      if (state == 2) p->fillRect(check.adjusted(3, 3, -3, -3), QColor(60, 60, 60));
      if (state == 3) {
        p->setPen(QPen(QColor(0, 0, 0), 2));
        p->drawLine(check.left() + 2, check.center().y(), check.center().x(), check.bottom() - 2);
        p->drawLine(check.center().x(), check.bottom() - 2, check.right() - 2, check.top() + 2);
      }
      text.setLeft(check.right() + 1 + 16 + 20);
      if (ref.item != nullptr && ref.item->file != nullptr) {
        IFileProperties* props = ref.item->file->GetProperties();
        const uint32_t attr = props != nullptr ? props->GetAttributes() : 0;
        if (attr & 0x800) colour = QColor(0, 0, 255);
        else if (attr & 0x40) colour = QColor(0, 160, 0);
      }
    }
    p->setPen(colour);
    const QString full = index.data(Qt::DisplayRole).toString();
    const QString shown = opt.fontMetrics.elidedText(full, Qt::ElideRight, text.width());
    p->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
  }
  CFileListCtrl* view;
};

class SortHeader : public QHeaderView {
 public:
  SortHeader(CFileListCtrl* v) : QHeaderView(Qt::Horizontal, v), view(v) {
    setSectionsClickable(true);
    setMinimumSectionSize(CHeaderSortState::kMinColumnWidth);
    connect(this, &QHeaderView::sectionClicked, this, [this](int col) { view->SortByColumn(col); });
  }
  CFileListCtrl* view;
};

}  // namespace

std::string FormatRowDate(const FileList_Item* item) {
  if (item == nullptr || !item->timeValid) return GetLayoutValues().texts.Get("Unknown");
  const nvk::time::CalendarTime c = nvk::time::FileTimeToCalendar(item->localTime);
  const QDate d(c.year, c.month, c.day);
  const QTime t(c.hour, c.minute, c.second);
  if (!d.isValid() || !t.isValid()) return GetLayoutValues().texts.Get("Unknown");
  const QLocale loc;
  return (loc.toString(d, QLocale::ShortFormat) + " " + loc.toString(t, QLocale::ShortFormat)).toStdString();
}

CFileListAdapter::CFileListAdapter(QObject* parent) : QAbstractTableModel(parent) {}

int CFileListAdapter::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count; }

int CFileListAdapter::columnCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : GetLayoutValues().ColumnCount();
}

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
  if (role == Qt::ToolTipRole) return OneLine(CellText(index.row(), index.column()));
  return {};
}

QVariant CFileListAdapter::headerData(int section, Qt::Orientation orientation, int role) const {
  if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
  const LayoutValues& lv = GetLayoutValues();
  if (section < 0 || section >= lv.ColumnCount()) return {};
  const auto& c = lv.columns[section];
  return QString::fromUtf8(c.name, static_cast<qsizetype>(strnlen(c.name, sizeof c.name)));
}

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
  SetItemCount(std::max(count, first + n));
  ClearSortMark();
  RedrawItems(first, first + n - 1);
}

void CFileListAdapter::OnRowChanged(int row) { RedrawItems(row, row); }

void CFileListAdapter::OnListLoaded() { ClearSortMark(); }

void CFileListAdapter::SetReady(bool r) {
  ready = r;
  Invalidate(false);
}

void CFileListAdapter::Invalidate(bool) {
  if (count > 0) Q_EMIT dataChanged(index(0, 0), index(count - 1, std::max(0, columnCount() - 1)));
  if (onHeaderChanged) onHeaderChanged();
}

void CFileListAdapter::RedrawItems(int first, int last) {
  first = std::max(0, first);
  last = std::min(count - 1, last);
  if (first <= last) Q_EMIT dataChanged(index(first, 0), index(last, std::max(0, columnCount() - 1)));
}

CFileListCtrl::CFileListCtrl(QWidget* parent) : QTableView(parent), adapter(new CFileListAdapter(this)) {
  setModel(adapter);
  setHorizontalHeader(new SortHeader(this));
  verticalHeader()->hide();
  verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  verticalHeader()->setDefaultSectionSize(kRowHeight);
  setShowGrid(false);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setItemDelegate(new RowDelegate(this));
  setWordWrap(false);
  // Scrolling by rows keeps the last row at the bottom: no empty band below it.
  setVerticalScrollMode(QAbstractItemView::ScrollPerItem);
  const LayoutValues& lv = GetLayoutValues();
  for (int c = 0; c < lv.ColumnCount(); ++c) setColumnWidth(c, lv.columns[c].width);
  adapter->onSelect = [this](int row) {
    if (row < 0) clearSelection();
    else selectRow(row);
  };
  adapter->onHeaderChanged = [this] { horizontalHeader()->viewport()->update(); };
}

CFileListCtrl::~CFileListCtrl() {
  if (attached != nullptr && attached->GetListWindow() == adapter) attached->SetListWindow(nullptr);
}

void CFileListCtrl::AttachModel(CFileListData* model) {
  if (attached != nullptr && attached->GetListWindow() == adapter) attached->SetListWindow(nullptr);
  attached = model;
  if (model != nullptr) {
    model->SetListWindow(adapter);
    adapter->SetItemCount(model->GetCount());
  }
}

QRect CFileListCtrl::CheckRect(int row) const {
  const QRect cell = visualRect(adapter->index(row, 0));
  const ViewRect c = RowCheckRect({cell.left(), cell.top(), cell.right() + 1, cell.bottom() + 1});
  return QRect(c.left, c.top, c.Width(), c.Height());
}

void CFileListCtrl::SortByColumn(int column) {
  const bool ascending = adapter->sort.Click(column);
  horizontalHeader()->setSortIndicatorShown(true);
  horizontalHeader()->setSortIndicator(column, ascending ? Qt::AscendingOrder : Qt::DescendingOrder);
  if (CFileListData* list = CFileListData::GetInstance()) list->Sort(ascending, column);
  viewport()->update();
}

void CFileListCtrl::paintEvent(QPaintEvent* e) {
  QTableView::paintEvent(e);
  if (adapter->rowCount() > 0) return;
  // An empty list says why.
  const LayoutValues& lv = GetLayoutValues();
  QPainter p(viewport());
  const QRect band(0, 0, viewport()->width(), kRowHeight);
  p.fillRect(band, ColorOf(lv.tag.background1));
  p.setPen(QColor(105, 105, 105));
  const QString text = QString::fromStdString(lv.texts.Get(adapter->Ready() ? "EmptyDir" : "TipOfLoading"));
  p.drawText(band, Qt::AlignCenter | Qt::TextSingleLine, p.fontMetrics().elidedText(text, Qt::ElideRight, band.width()));
}

void CFileListCtrl::mousePressEvent(QMouseEvent* e) {
  const QModelIndex idx = indexAt(e->position().toPoint());
  if (e->button() == Qt::LeftButton && idx.isValid() && adapter->Ready() &&
      CheckRect(idx.row()).contains(e->position().toPoint())) {
    CFileListData* list = CFileListData::GetInstance();
    if (list != nullptr && idx.row() < list->GetCount()) {
      ItemRef ref(list->GetItem(idx.row()));
      if (ref.item != nullptr) list->SetItemChecked(list->GetItemCheck(ref.item) != 3, ref.item);
      adapter->RedrawItems(idx.row(), idx.row());
      return;
    }
  }
  // During a scan (or off the check box) a click selects the row.
  QTableView::mousePressEvent(e);
}

}  // namespace FileSelCtrl
