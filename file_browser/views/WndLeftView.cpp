#include "file_browser/views/WndLeftView.h"

#include <QApplication>

#include <algorithm>
#include <cstring>

#include "file_browser/FileListData.h"
#include "file_browser/LayoutValues.h"

namespace FileSelCtrl {

namespace {

// The tab table: ids and closable flags are fixed; the captions come from the layout.
struct TabEntry {
  int id;
  bool closable;
};
constexpr TabEntry kLeftTabs[4] = {{1, false}, {2, false}, {3, false}, {4, true}};

class LeftPaneWaitCursor {
 public:
  LeftPaneWaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~LeftPaneWaitCursor() { QApplication::restoreOverrideCursor(); }
  LeftPaneWaitCursor(const LeftPaneWaitCursor&) = delete;
  LeftPaneWaitCursor& operator=(const LeftPaneWaitCursor&) = delete;
};

std::string CaptionOf(const char (&field)[20]) { return std::string(field, strnlen(field, sizeof field)); }

}  // namespace

CWndLeftView::CWndLeftView(QWidget* parent)
    : QWidget(parent),
      strip(new CWndTabCtrl(this)),
      pathTree(new CFilePathTreeCtrl(this)),
      typeTree(new CFileTypeTreeCtrl(this)),
      timeTree(new CFileTimeTreeCtrl(this)),
      tabs(this) {
  for (int i = 0; i < 4; ++i) captions[i] = CaptionOf(GetLayoutValues().treeNames[i]);
  strip->onSelect = [this](int id) { SelectTab(id); };
  strip->onClose = [this](int id) { CloseTab(id); };
}

CWndLeftView::~CWndLeftView() = default;

int CWndLeftView::StripHeight() const {
  const int h = GetLayoutValues().commandHeight;
  return h > 0 && h < 10000 ? h : 32;
}

CFileTreeCtrl* CWndLeftView::Tree(int id) {
  switch (id) {
    case kTabPath: return pathTree;
    case kTabType: return typeTree;
    case kTabTime: return timeTree;
    default: return nullptr;
  }
}

CFileSelScrollWnd* CWndLeftView::TreeHost(int id) { return id >= 1 && id <= 3 ? hosts[id - 1] : nullptr; }

bool CWndLeftView::Create(CFileVirtualNodeManager* m) {
  if (m == nullptr || manager != nullptr) return false;
  manager = m;
  const int cell = std::clamp(GetLayoutValues().scrollBar.size, 1, 64);
  for (int id = kTabPath; id <= kTabTime; ++id) {
    CFileTreeCtrl* tree = Tree(id);
    if (!tree->Create(m)) return false;
    hosts[id - 1] = new CFileSelScrollWnd(tree, cell, this);
    tree->show();
    hosts[id - 1]->hide();
  }
  LoadLayout();
  for (int i = 0; i < 3; ++i) strip->AddTab(captions[i], kLeftTabs[i].id, kLeftTabs[i].closable);
  PlaceChildren();
  strip->SetActiveTab(kTabPath, true);
  SelectTab(kTabPath);
  return true;
}

void CWndLeftView::LoadLayout() {
  for (int i = 0; i < 4; ++i) captions[i] = CaptionOf(GetLayoutValues().treeNames[i]);
  strip->LoadLayout();
}

void CWndLeftView::ReloadText() {
  std::vector<std::string> texts;
  for (const CTabStripState::Tab& t : strip->State().Tabs()) {
    const int i = t.id - 1;
    texts.push_back(i >= 0 && i < 4 ? captions[i] : t.caption);
  }
  strip->SetTabTexts(texts);
  for (CFileTreeCtrl* t : {static_cast<CFileTreeCtrl*>(pathTree), static_cast<CFileTreeCtrl*>(timeTree),
                           static_cast<CFileTreeCtrl*>(typeTree)}) {
    t->RefreshIfReady();
  }
}

void CWndLeftView::SetReady(bool ready) {
  for (int id = kTabPath; id <= kTabTime; ++id) Tree(id)->SetReady(ready);
}

void CWndLeftView::SelectTab(int id) {
  LeftPaneWaitCursor wait;
  tabs.SelectTab(id);
}

bool CWndLeftView::ShowSearchTab(int id) { return tabs.ShowSearchTab(id); }

bool CWndLeftView::CloseTab(int id) { return tabs.CloseTab(id); }

void CWndLeftView::PlaceChildren() {
  const int sh = StripHeight();
  strip->setGeometry(0, 0, width(), sh);
  if (inSearchMode) return;
  for (CFileSelScrollWnd* h : hosts) {
    if (h != nullptr) h->setGeometry(0, sh, width(), std::max(0, height() - sh));
  }
}

void CWndLeftView::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  PlaceChildren();
}

// ---- the tab choice's effects ----

void CWndLeftView::SetViewMode(bool search) { CFileListData::SetViewMode(search, false); }

void CWndLeftView::SetSearchMode(bool on) {
  // The tab choice asks again for the mode it is in (a second search, a close then a select).
  if (on == inSearchMode) return;
  if (onSearchMode) onSearchMode(on);
  inSearchMode = on;
  PlaceChildren();
}

void CWndLeftView::ShowSearchResults() {
  if (CFileListData* list = CFileListData::GetInstance()) list->ShowSearchResults();
}

void CWndLeftView::ShowTree(int tree, bool show) {
  CFileSelScrollWnd* h = TreeHost(tree);
  if (h == nullptr) return;
  h->setVisible(show);
  if (show) h->raise();
}

bool CWndLeftView::IsTreeDirty(int tree) {
  CFileTreeCtrl* t = Tree(tree);
  return t != nullptr && t->IsDirty();
}

void CWndLeftView::RefreshCheckImages(int tree) {
  if (CFileTreeCtrl* t = Tree(tree)) t->RefreshCheckImages(true);
}

void CWndLeftView::ActivateTree(int tree) {
  CFileTreeCtrl* t = Tree(tree);
  if (t == nullptr || manager == nullptr) return;
  manager->SetActiveTree(t);
  TreeRow* row = t->SelectedRow();
  if (row == nullptr) {
    TreeRow* top = t->TopRow();
    if (top != nullptr) {
      t->SelectNodeItem(top);
      return;
    }
    manager->SetShownNode(nullptr);
    return;
  }
  manager->SetShownNode(row->node);
}

void CWndLeftView::OnSearchClosed() {
  if (onSearchClosed) onSearchClosed();
}

bool CWndLeftView::StripAddTab(int id) {
  if (id < 1 || id > 4) return false;
  return strip->AddTab(captions[id - 1], id, kLeftTabs[id - 1].closable);
}

bool CWndLeftView::StripRemoveTab(int id) { return strip->RemoveTab(id, true); }

void CWndLeftView::StripSetActive(int id) { strip->SetActiveTab(id, false); }

}  // namespace FileSelCtrl
