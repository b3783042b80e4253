/*
 * A QTreeView shows CBindingNode objects through a model whose CFileTreeRows holds one TreeRow per
 * shown node and announces its changes through the model. Create ties the control to a manager,
 * registers it as the tree of its kind and inserts the top node. From then on the manager's node
 * events change rows, while the user's selection and check clicks go back to the manager, which
 * decides what the list shows. One timer relabels visible rows while the tree is not ready, and a
 * second makes the closing pass after SetReady(true). The icon source and the check strip are
 * shared by all trees of the process.
 */
#include "file_browser/views/FileTreeCtrl.h"

#include <QApplication>
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include "file_browser/FileListData.h"
#include "platform/gui/ShellInfo.h"

namespace FileSelCtrl {

namespace {

// A function-local static is built on first use, so a source can be set at any time, whatever the
// order in which other statics start.
TreeIconSource& IconSource() {
  static TreeIconSource source;
  return source;
}

QImage& CheckStrip() {
  static QImage strip;
  return strip;
}

// One line whatever a label holds: control characters and line breaks show as spaces, and bidi
// controls cannot turn the rest of the row around.
QString TreeLabelOneLine(const std::string& s) {
  // The length is passed along, so a zero byte inside a label does not cut it; it becomes a space
  // below like other control characters. Each one is replaced one for one: "a", line break, "b"
  // shows as "a b".
  QString q = QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
  for (QChar& c : q) {
    const char16_t u = c.unicode();
    if (u < 0x20 || u == 0x7f || (u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069) || u == 0x200e ||
        u == 0x200f)
      c = QChar(' ');
  }
  return q;
}

QIcon DefaultTreeIcon(int kind, CBindingNode* node) {
  // Without an icon source only the folder tree has icons. Its icons are made on the first call
  // that needs them, because a QPixmap requires a running application object.
  if (kind != kTreeFolders || node == nullptr) return {};
  static const QIcon folder(QPixmap::fromImage(nvk::gui::GetShellIcon(nvk::gui::ShellIconKind::Folder, "", 16)));
  static const QIcon drive(QPixmap::fromImage(nvk::gui::GetShellIcon(nvk::gui::ShellIconKind::Drive, "", 16)));
  return node->GetParent() == nullptr || node->HasOwnIcon() ? drive : folder;
}

// The application's wait cursor over a user action.
class TreeWaitCursor {
 public:
  TreeWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~TreeWaitCursor() { QApplication::restoreOverrideCursor(); }
  // Qt keeps override cursors on a stack. A copy would pop once more than was pushed, so copying
  // is ruled out.
  TreeWaitCursor(const TreeWaitCursor&) = delete;
  TreeWaitCursor& operator=(const TreeWaitCursor&) = delete;
};

// Draws the strip's cell at 16 * state, or a plain box when the strip is missing or too narrow.
// State 2 reads x 32 to 47 and so needs a strip at least 48 wide. States outside 1 to 3 draw
// nothing, so cell 0 is never used.
void DrawCheckImage(QPainter* p, const QRect& cell, int state) {
  if (state < 1 || state > 3) return;
  const QImage& strip = CheckStrip();
  if (!strip.isNull() && strip.width() >= 16 * (state + 1)) {
    const int y = cell.top() + (cell.height() - strip.height()) / 2;
    p->drawImage(QPoint(cell.left(), y), strip, QRect(16 * state, 0, 16, strip.height()));
    return;
  }
  const QRect box(cell.left() + 1, cell.top() + (cell.height() - 13) / 2, 13, 13);
  p->setPen(QColor(120, 120, 120));
  p->setBrush(Qt::white);
  p->drawRect(box.adjusted(0, 0, -1, -1));
  if (state == kPartlyChecked) p->fillRect(box.adjusted(3, 3, -4, -4), QColor(60, 60, 60));
  if (state == kChecked) {
    p->setPen(QPen(QColor(0, 0, 0), 2));
    p->drawLine(box.left() + 2, box.center().y(), box.center().x(), box.bottom() - 3);
    p->drawLine(box.center().x(), box.bottom() - 3, box.right() - 3, box.top() + 2);
  }
}

// Draws a whole row itself: check image, icon, then label, from left to right. The check image
// fills the first kCheckWidth pixels, the same area CheckRect tests for clicks, so the two must
// change together.
class TreeRowDelegate : public QStyledItemDelegate {
 public:
  explicit TreeRowDelegate(QObject* parent) : QStyledItemDelegate(parent) {}
  void paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& index) const override {
    TreeRow* row = CFileTreeModel::RowAt(index);
    if (row == nullptr) return;
    p->save();
    const QRect r = opt.rect;
    DrawCheckImage(p, QRect(r.left(), r.top(), CFileTreeCtrl::kCheckWidth, r.height()), row->check);
    const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
    const int iconLeft = r.left() + CFileTreeCtrl::kCheckWidth + 1;
    if (!icon.isNull()) icon.paint(p, QRect(iconLeft, r.top() + (r.height() - 16) / 2, 16, 16));
    const QString text = index.data(Qt::DisplayRole).toString();
    // Only the label is highlighted when selected, not the row. The 4 extra pixels leave 2 on
    // either side of the text.
    QRect textRect(iconLeft + CFileTreeCtrl::kIconWidth + 2, r.top(), opt.fontMetrics.horizontalAdvance(text) + 4,
                   r.height());
    if (opt.state & QStyle::State_Selected) {
      p->fillRect(textRect, opt.palette.brush(QPalette::Highlight));
      p->setPen(opt.palette.color(QPalette::HighlightedText));
    } else {
      p->setPen(opt.palette.color(QPalette::Text));
    }
    p->setFont(opt.font);
    p->drawText(textRect.adjusted(2, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, text);
    p->restore();
  }
  QSize sizeHint(const QStyleOptionViewItem& opt, const QModelIndex& index) const override {
    const QString text = index.data(Qt::DisplayRole).toString();
    // Adds up the same parts that paint lays out. The column is sized from this width, so a part
    // left out here would cut long labels. The height does not depend on the text, as uniform row
    // heights require, and 18 leaves room for the 16 pixel icon.
    return QSize(CFileTreeCtrl::kCheckWidth + 1 + CFileTreeCtrl::kIconWidth + 2 +
                     opt.fontMetrics.horizontalAdvance(text) + 8,
                 std::max(18, opt.fontMetrics.height() + 2));
  }
};

}  // namespace

void SetTreeIconSource(TreeIconSource source) { IconSource() = std::move(source); }
void SetTreeCheckStrip(const QImage& strip) { CheckStrip() = strip; }

// ---------------------------------------------------------------------------------------------
// CFileTreeModel

CFileTreeModel::CFileTreeModel(int kind, QObject* parent) : QAbstractItemModel(parent), rows(kind, this) {}

TreeRow* CFileTreeModel::ParentRow(const QModelIndex& parent) const {
  // An invalid index stands for the hidden row above the top one. The cast is needed because Qt's
  // const model functions must hand out changeable rows.
  if (!parent.isValid()) return const_cast<CFileTreeRows&>(rows).Invisible();
  return RowAt(parent);
}

QModelIndex CFileTreeModel::IndexOf(TreeRow* row) const {
  // The hidden row has no parent and maps to the invalid index, the reverse of ParentRow. A row
  // that its parent does not list is invalid as well.
  if (row == nullptr || row->parent == nullptr) return {};
  const int i = CFileTreeRows::IndexOf(row);
  return i < 0 ? QModelIndex() : createIndex(i, 0, row);
}

QModelIndex CFileTreeModel::index(int row, int column, const QModelIndex& parent) const {
  if (column != 0 || row < 0) return {};
  TreeRow* p = ParentRow(parent);
  if (p == nullptr || row >= static_cast<int>(p->children.size())) return {};
  TreeRow* r = p->children[static_cast<size_t>(row)];
  r->hint = row;
  return createIndex(row, 0, r);
}

QModelIndex CFileTreeModel::parent(const QModelIndex& child) const {
  TreeRow* r = child.isValid() ? RowAt(child) : nullptr;
  // A row directly under the hidden one is top level for Qt, so it reports no parent.
  if (r == nullptr || r->parent == nullptr || r->parent->parent == nullptr) return {};
  return IndexOf(r->parent);
}

int CFileTreeModel::rowCount(const QModelIndex& parent) const {
  // By Qt's convention only column 0 has children.
  if (parent.column() > 0) return 0;
  TreeRow* p = ParentRow(parent);
  return p != nullptr ? static_cast<int>(p->children.size()) : 0;
}

int CFileTreeModel::columnCount(const QModelIndex&) const { return 1; }

bool CFileTreeModel::hasChildren(const QModelIndex& parent) const { return rowCount(parent) > 0; }

QVariant CFileTreeModel::data(const QModelIndex& index, int role) const {
  TreeRow* r = index.isValid() ? RowAt(index) : nullptr;
  if (r == nullptr) return {};
  switch (role) {
    case Qt::DisplayRole:
      return TreeLabelOneLine(r->text);
    case Qt::DecorationRole: {
      const TreeIconSource& source = IconSource();
      // A source that has been set answers for all kinds of tree; the default icons apply only
      // without one.
      return source ? source(rows.Kind(), r->image, r->node) : DefaultTreeIcon(rows.Kind(), r->node);
    }
    case Qt::CheckStateRole:
      return r->check;
    default:
      return {};
  }
}

// Qt needs this before the row enters its parent's children, and the matching end call after. One
// row is announced at a time, so index is both first and last.
void CFileTreeModel::BeginInsert(TreeRow* parent, int index) {
  beginInsertRows(parent == rows.Invisible() ? QModelIndex() : IndexOf(parent), index, index);
}

void CFileTreeModel::BeginRemove(TreeRow* parent, int first, int last) {
  beginRemoveRows(parent == rows.Invisible() ? QModelIndex() : IndexOf(parent), first, last);
}

void CFileTreeModel::RowChanged(TreeRow* row) {
  const QModelIndex i = IndexOf(row);
  // A row outside the model gives an invalid index, and no signal is sent for it.
  if (i.isValid()) Q_EMIT dataChanged(i, i);
}

// ---------------------------------------------------------------------------------------------
// CFileTreeCtrl

CFileTreeCtrl::CFileTreeCtrl(int treeKind, QWidget* parent)
    : QTreeView(parent), kind(treeKind), rowsModel(new CFileTreeModel(treeKind, this)) {
  setModel(rowsModel);
  setItemDelegate(new TreeRowDelegate(this));
  setHeaderHidden(true);
  // The view may then measure one row and use its height for all, which keeps large trees quick to
  // lay out.
  setUniformRowHeights(true);
  setRootIsDecorated(true);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Long labels widen the column and scroll sideways instead of being cut.
  header()->setStretchLastSection(false);
  header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
  QPalette pal = palette();
  pal.setColor(QPalette::Base, Qt::white);
  setPalette(pal);
  // Timer 1 repeats every second and timer 2 fires once after 100 ms. Neither runs until SetReady
  // starts it.
  timer1.setInterval(1000);
  timer2.setInterval(100);
  timer2.setSingleShot(true);
  QObject::connect(&timer1, &QTimer::timeout, this, [this] { OnTimer(1); });
  QObject::connect(&timer2, &QTimer::timeout, this, [this] { OnTimer(2); });
  // Not shown until the left pane places it.
  hide();
}

CFileTreeCtrl::~CFileTreeCtrl() {
  timer1.stop();
  timer2.stop();
  if (manager != nullptr) {
    // Cleared only while they still point here, since another tree may have taken the place
    // meanwhile.
    if (manager->GetTreeWindow(kind) == this) manager->SetTreeWindow(nullptr, kind);
    if (manager->GetActiveTree() == this) manager->SetActiveTree(nullptr);
  }
  // The rows go first, so that no view notification reaches a half-destroyed view.
  setModel(nullptr);
  delete rowsModel;
  rowsModel = nullptr;
}

bool CFileTreeCtrl::Create(CFileVirtualNodeManager* m) {
  if (m == nullptr) return false;
  manager = m;
  InitTree();
  return true;
}

void CFileTreeCtrl::InitTree() {
  if (manager == nullptr) return;
  manager->SetTreeWindow(this, kind);
  CBindingNode* top = nullptr;
  switch (kind) {
    case kTreeTypes: top = manager->GetTypeRoot(); break;
    case kTreeDates: top = manager->GetDateRoot(); break;
    case kTreeFolders: top = manager->GetDirectoryRoot(); break;
    default: break;
  }
  // The test for an existing top row keeps a second call from inserting the root twice.
  if (top != nullptr && rowsModel->Rows().Top() == nullptr) rowsModel->Rows().InsertAtRoot(top);
}

TreeRow* CFileTreeCtrl::SelectedRow() const {
  const QModelIndex i = currentIndex();
  return i.isValid() ? CFileTreeModel::RowAt(i) : nullptr;
}

bool CFileTreeCtrl::IsActive() const { return manager != nullptr && manager->GetActiveTree() == this; }

void CFileTreeCtrl::ShowInList(CBindingNode* node) {
  if (manager != nullptr) manager->SetShownNode(node);
}

// visualRect already leaves out the indentation, so the check area moves right with the row's
// depth. A row that is not laid out, such as one under a closed parent, gives an empty rectangle
// that contains no point.
QRect CFileTreeCtrl::CheckRect(const QModelIndex& index) const {
  const QRect r = visualRect(index);
  if (!r.isValid()) return {};
  return QRect(r.left(), r.top(), kCheckWidth, r.height());
}

QRect CFileTreeCtrl::CheckRect(TreeRow* row) const { return CheckRect(rowsModel->IndexOf(row)); }

void CFileTreeCtrl::OnNodeAdded(CBindingNode* node, CBindingNode* parent) {
  if (node == nullptr || parent == nullptr) return;
  CFileTreeRows& rows = rowsModel->Rows();
  // The parent may have no row yet. It is inserted first so that the child has a row to go under.
  if (CFileTreeRows::RowOf(parent) == nullptr) rows.InsertNode(parent);
  TreeRow* row = rows.InsertChildNode(node, parent);
  if (row == nullptr) return;
  // A new child of the selected row in the shown tree opens its parent.
  if (IsActive() && SelectedRow() == row->parent) {
    expand(rowsModel->IndexOf(row->parent));
    scrollTo(rowsModel->IndexOf(row));
  }
}

void CFileTreeCtrl::OnNodeChanged(int wParam, CBindingNode* node) {
  if (node == nullptr) return;
  CFileTreeRows& rows = rowsModel->Rows();
  TreeRow* row = CFileTreeRows::RowOf(node);
  // A change to a node without a row inserts it instead, and its ancestors are not relabelled in
  // that case.
  if (row == nullptr) {
    rows.InsertNode(node);
    return;
  }
  // With wParam 0 the labels of all ancestors are renewed too, from the nearest up to the root;
  // other values touch this node alone.
  if (wParam == 0) {
    for (CBindingNode* up = node->GetParent(); up != nullptr; up = up->GetParent()) {
      rows.Relabel(CFileTreeRows::RowOf(up));
    }
  }
  rows.Relabel(row);
}

void CFileTreeCtrl::OnBeforeRemove() {
  // The model's events reach a tree through one ordered queue, so every event queued before this
  // one has been applied by now; nothing of this tree is left waiting.
}

void CFileTreeCtrl::OnNodesRemoved(const std::vector<CBindingNode*>& removed) {
  CFileTreeRows& rows = rowsModel->Rows();
  if (kind == kTreeFolders) {
    // A node below one already deleted has lost its row with it.
    for (CBindingNode* n : removed) rows.DeleteRow(CFileTreeRows::RowOf(n));
  } else {
    rows.RelabelTopChildren();
  }
  // Only the active tree steers the list. If the removal took the selection with it, the top row
  // is selected; otherwise the manager is told to show the selected node again.
  if (!IsActive()) return;
  TreeRow* selected = SelectedRow();
  if (selected == nullptr) {
    TreeRow* top = rows.Top();
    if (top != nullptr && top->node != nullptr) SelectNodeItem(top);
  } else if (selected->node != nullptr) {
    ShowInList(selected->node);
  }
}

void CFileTreeCtrl::RefreshCheckImage(CBindingNode* node) {
  TreeRow* row = CFileTreeRows::RowOf(node);
  if (row != nullptr) rowsModel->Rows().SetCheckImage(row, node->GetCheck());
}

// Empties the tree but keeps its top row, relabelled and unchecked, so InitTree need not run
// again.
void CFileTreeCtrl::ResetTree() {
  CFileTreeRows& rows = rowsModel->Rows();
  TreeRow* top = rows.Top();
  if (top == nullptr) return;
  rows.DeleteChildren(top);
  rows.Relabel(top);
  rows.SetCheckImage(top, kUnchecked);
}

// Becoming ready ends the repeated relabelling and arranges one full pass 100 ms later. That pass
// runs from the event loop, so ready is already true when it is tested. The folder tree does not
// use timer 1.
void CFileTreeCtrl::SetReady(bool b) {
  if (b) {
    timer1.stop();
    timer2.start();
  } else if (kind != kTreeFolders) {
    timer1.start();
  }
  ready = b;
}

void CFileTreeCtrl::RefreshIfReady() {
  if (ready) RelabelAll();
}

void CFileTreeCtrl::RelabelAll() {
  CFileTreeRows& rows = rowsModel->Rows();
  rows.RelabelTopChildren();
  TreeRow* top = rows.Top();
  // The list is shown again only if it stands at the top node and holds no search result, which
  // would otherwise be replaced.
  if (top != nullptr && manager != nullptr && top->node != nullptr && manager->GetShownNode() == top->node &&
      !CFileListData::IsSearchView()) {
    ShowInList(top->node);
  }
}

// Walks the rows from the top, and the callback shows the node again when the list is on it. Does
// nothing before the tree is ready; dirty is cleared only after the walk, so an early call keeps
// it set.
void CFileTreeCtrl::RefreshCheckImages(bool recompute) {
  if (!ready) return;
  CFileTreeRows& rows = rowsModel->Rows();
  rows.RefreshSubtree(rows.Top(), recompute, [this](CBindingNode* node) {
    if (manager != nullptr && node == manager->GetShownNode() && !CFileListData::IsSearchView()) ShowInList(node);
  });
  rows.dirty = false;
}

// A full pass covers the whole tree and recomputes only if it is dirty. The short pass, run every
// second, is limited to rows in view: with a height of 100 and rows of 18 starting at 0, the tops
// 0 to 90 give six rows, and 108 ends the loop.
void CFileTreeCtrl::RefreshLabels(bool full) {
  if (full) {
    RefreshCheckImages(IsDirty());
  } else {
    const int bottom = viewport()->height();
    for (QModelIndex i = indexAt(QPoint(1, 1)); i.isValid() && visualRect(i).top() < bottom; i = indexBelow(i)) {
      rowsModel->Rows().Relabel(CFileTreeModel::RowAt(i));
    }
  }
  if (IsActive()) {
    if (CFileListData* list = CFileListData::GetInstance()) list->RefreshItemNames();
  }
}

void CFileTreeCtrl::OnTimer(int id) {
  if (id != 1 && id != 2) return;
  // The folder tree skips the full pass and goes straight on to opening a row.
  if (!(kind == kTreeFolders && id == 2)) RefreshLabels(id == 2);
  if (id != 2) return;
  if (TreeRow* open = rowsModel->Rows().ChooseRowToOpen()) {
    const QModelIndex i = rowsModel->IndexOf(open);
    // Every ancestor has to be open before the row can be seen and scrolled to.
    for (QModelIndex up = i.parent(); up.isValid(); up = up.parent()) expand(up);
    expand(i);
    scrollTo(i);
  }
  // scrollTo may have moved the view sideways for a deep row; this brings the left edge back.
  horizontalScrollBar()->setValue(0);
  timer2.stop();
}

// Selects from code. The flag keeps currentChanged from showing the node as well, and the direct
// call also works when the row was current already and Qt reports no change.
void CFileTreeCtrl::SelectNodeItem(TreeRow* row) {
  const QModelIndex i = rowsModel->IndexOf(row);
  if (!i.isValid()) return;
  selecting = true;
  setCurrentIndex(i);
  selecting = false;
  if (row->node != nullptr) ShowInList(row->node);
}

void CFileTreeCtrl::currentChanged(const QModelIndex& current, const QModelIndex& previous) {
  QTreeView::currentChanged(current, previous);
  // Only a selection made by the user goes on to the list: changes from SelectNodeItem, during a
  // reset or to no row stop here.
  if (selecting || g_bBrowserResetting || !current.isValid()) return;
  TreeRow* row = CFileTreeModel::RowAt(current);
  if (row == nullptr || row->node == nullptr) return;
  TreeWaitCursor wait;
  ShowInList(row->node);
}

// Returns true when the press was used up and must not reach QTreeView. CFileTreeRows decides from
// the row, the hit and ready whether to pass it on, swallow it or set a new state.
bool CFileTreeCtrl::CheckClickAt(const QPoint& pos) {
  const QModelIndex i = indexAt(pos);
  TreeRow* row = i.isValid() ? CFileTreeModel::RowAt(i) : nullptr;
  const bool onCheck = row != nullptr && CheckRect(i).contains(pos);
  CFileTreeRows& rows = rowsModel->Rows();
  const CFileTreeRows::Click c = rows.CheckClick(row, onCheck, ready);
  if (c.action == CFileTreeRows::Click::kPassOn) return false;
  if (c.action == CFileTreeRows::Click::kSwallow || manager == nullptr) return true;
  TreeWaitCursor wait;
  manager->Click(row->node, c.newState);
  rows.SetCheckImage(row, c.newState);
  TreeRow* top = rows.Top();
  // Read after the click, so the summary reflects the new state: any check left in the tree shows
  // at its top node.
  if (top != nullptr && top->node != nullptr && top->node->GetCheck() != kUnchecked) {
    manager->ReportCheckSummary(false, true);
  } else {
    manager->ReportCheckSummary(true, false);
  }
  // The check images of every node the click changed come as events; show them now.
  manager->DrainEvents();
  return true;
}

void CFileTreeCtrl::mousePressEvent(QMouseEvent* e) {
  // A press used by a check image stops here, so checking a row neither selects it nor changes the
  // list.
  if (e->button() == Qt::LeftButton && CheckClickAt(e->position().toPoint())) return;
  QTreeView::mousePressEvent(e);
}

// Qt sends a double click in place of the second press, so without this the second of two quick
// check clicks would be lost.
void CFileTreeCtrl::mouseDoubleClickEvent(QMouseEvent* e) {
  // A quick second click on a check image is a second check click, not an expansion.
  if (e->button() == Qt::LeftButton) {
    const QModelIndex i = indexAt(e->position().toPoint());
    if (i.isValid() && CheckRect(i).contains(e->position().toPoint()) && CheckClickAt(e->position().toPoint())) {
      return;
    }
  }
  QTreeView::mouseDoubleClickEvent(e);
}

}  // namespace FileSelCtrl
