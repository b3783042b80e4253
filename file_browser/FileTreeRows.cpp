/*
 * Keeps one row record per shown node and announces each insertion, removal and visible change to
 * the sink. A row holds a reference to its node and the node points back through its tree item,
 * which is how RowOf finds a row and how a second insertion of the same node is recognised. New
 * rows all pass through Insert, and deleted ones are first detached from their parent and then
 * freed by FreeSubtree. Check states are brought up to date separately by RefreshSubtree, which
 * the dirty flag can force to recompute.
 */
#include "file_browser/FileTreeRows.h"

#include <algorithm>
#include <utility>

#include "file_browser/ViewRules.h"

namespace FileSelCtrl {

bool g_bBrowserResetting = false;

CFileTreeRows::CFileTreeRows(int treeKind, ITreeRowsSink* s) : kind(treeKind), sink(s) {}

CFileTreeRows::~CFileTreeRows() {
  // The view is going too: it hears of nothing any more.
  sink = nullptr;
  // Still needed without a view: every row has a node reference to give back and a tree item to
  // clear.
  DeleteAll();
}

// Null and rows without a parent give 0; a row that its parent does not list gives -1. With a hint
// of 3 and two rows since inserted in front, the first loop finds the row at 5. Removals move rows
// left, which the second loop covers.
int CFileTreeRows::IndexOf(TreeRow* row) {
  if (row == nullptr || row->parent == nullptr) return 0;
  std::vector<TreeRow*>& sibs = row->parent->children;
  const int n = static_cast<int>(sibs.size());
  if (row->hint >= 0 && row->hint < n && sibs[static_cast<size_t>(row->hint)] == row) return row->hint;
  // Insertions in front move rows right; look there first, then everywhere.
  for (int i = std::max(0, row->hint); i < n; ++i) {
    if (sibs[static_cast<size_t>(i)] == row) return row->hint = i;
  }
  for (int i = 0; i < n; ++i) {
    if (sibs[static_cast<size_t>(i)] == row) return row->hint = i;
  }
  return -1;
}

TreeRow* CFileTreeRows::Insert(TreeRow* parentRow, int index, CBindingNode* node) {
  auto* row = new TreeRow;
  row->node = node;
  row->parent = parentRow;
  row->text = node->GetDisplayName();
  row->image = node->GetIconIndex();
  row->hint = index;
  // The sink hears of the insertion before the child list changes and again once the row is
  // complete, so the view never sees half a row. The index must lie between 0 and the number of
  // children.
  if (sink != nullptr) sink->BeginInsert(parentRow, index);
  parentRow->children.insert(parentRow->children.begin() + index, row);
  ++rows;
  // FreeSubtree undoes both steps: it clears the tree item and releases this reference.
  node->AddRef();
  node->SetTreeItem(row);
  row->check = node->GetCheck();
  if (sink != nullptr) sink->EndInsert();
  return row;
}

TreeRow* CFileTreeRows::InsertAtRoot(CBindingNode* node) {
  if (node == nullptr) return nullptr;
  if (TreeRow* have = RowOf(node)) return have;
  return Insert(&root, static_cast<int>(root.children.size()), node);
}

int CFileTreeRows::InsertIndex(TreeRow* parentRow, CBindingNode* node, const std::string& label) const {
  const std::vector<TreeRow*>& sibs = parentRow->children;
  const int nodeKind = node->GetNodeKind();
  // Kind 1 goes to the front, so a later one stands before an earlier one; other kinds except 0
  // are appended.
  if (nodeKind == 1) return 0;
  if (nodeKind != 0) return static_cast<int>(sibs.size());
  // In text order without case, after the siblings that sort equal. Siblings put at the front
  // sort before every text and those put at the end after it, so the order stays one sequence
  // and a binary search finds the place the linear rule would.
  auto after = [&](TreeRow* s) {
    const int k = s->node != nullptr ? s->node->GetNodeKind() : 2;
    if (k == 1) return false;
    if (k != 0) return true;
    return CompareNoCase(label, s->text) < 0;
  };
  // Finds the first sibling that belongs after the label. Among "alpha", "beta" and "gamma", the
  // label "BETA" gets index 2, behind its equal. The comparison uses the siblings' stored row
  // texts, not their nodes' present names.
  return static_cast<int>(std::partition_point(sibs.begin(), sibs.end(), [&](TreeRow* s) { return !after(s); }) -
                          sibs.begin());
}

TreeRow* CFileTreeRows::InsertChildNode(CBindingNode* node, CBindingNode* parent) {
  if (node == nullptr) return nullptr;
  TreeRow* parentRow = RowOf(parent);
  if (parentRow == nullptr) return nullptr;
  if (TreeRow* have = RowOf(node)) return have;
  const std::string label = node->GetDisplayName();
  TreeRow* row = Insert(parentRow, InsertIndex(parentRow, node, label), node);
  // A new child can change the check state of everything above it, so the next RefreshSubtree must
  // recompute. That method reads the flag but does not clear it.
  dirty = true;
  Relabel(parentRow);
  return row;
}

TreeRow* CFileTreeRows::InsertNode(CBindingNode* node) {
  if (node == nullptr) return nullptr;
  if (TreeRow* have = RowOf(node)) return have;
  // The chain of missing ancestors, nearest first; then inserted from the top down.
  std::vector<CBindingNode*> chain{node};
  // The climb stops at the first ancestor that has a row. If A has one and its descendants B and C
  // do not, the chain is C, B, and B is inserted first so that C finds its parent row.
  for (CBindingNode* up = node->GetParent(); up != nullptr && RowOf(up) == nullptr; up = up->GetParent()) {
    chain.push_back(up);
  }
  TreeRow* made = nullptr;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    CBindingNode* n = *it;
    CBindingNode* parent = n->GetParent();
    made = parent == nullptr ? InsertAtRoot(n) : InsertChildNode(n, parent);
    if (made == nullptr) return nullptr;
  }
  return made;
}

// The row must already be out of its parent's child list, since that list is not touched here.
// Children are moved to the stack before their parent is deleted.
void CFileTreeRows::FreeSubtree(TreeRow* row) {
  std::vector<TreeRow*> pending{row};
  while (!pending.empty()) {
    TreeRow* r = pending.back();
    pending.pop_back();
    pending.insert(pending.end(), r->children.begin(), r->children.end());
    r->children.clear();
    if (r->node != nullptr) {
      // The tree item is cleared only while it still names this row, and before Release, which may
      // free the node.
      if (r->node->GetTreeItem() == r) r->node->SetTreeItem(nullptr);
      r->node->Release();
    }
    --rows;
    delete r;
  }
}

void CFileTreeRows::DeleteRow(TreeRow* row) {
  if (row == nullptr || row == &root || row->parent == nullptr) return;
  TreeRow* parentRow = row->parent;
  const int index = IndexOf(row);
  if (index < 0) return;
  if (sink != nullptr) sink->BeginRemove(parentRow, index, index);
  parentRow->children.erase(parentRow->children.begin() + index);
  if (sink != nullptr) sink->EndRemove();
  // Freed after EndRemove, so the record stays valid while the sink handles the removal.
  FreeSubtree(row);
}

void CFileTreeRows::DeleteChildren(TreeRow* row) {
  if (row == nullptr || row->children.empty()) return;
  std::vector<TreeRow*> kids;
  // The range is inclusive: five children are announced as 0 to 4.
  if (sink != nullptr) sink->BeginRemove(row, 0, static_cast<int>(row->children.size()) - 1);
  kids.swap(row->children);
  if (sink != nullptr) sink->EndRemove();
  for (TreeRow* k : kids) FreeSubtree(k);
}

void CFileTreeRows::DeleteAll() { DeleteChildren(&root); }

void CFileTreeRows::Relabel(TreeRow* row) {
  if (row == nullptr || row->node == nullptr) return;
  std::string text = row->node->GetDisplayName();
  if (text == row->text) return;
  row->text = std::move(text);
  if (sink != nullptr) sink->RowChanged(row);
}

void CFileTreeRows::SetCheckImage(TreeRow* row, int state) {
  if (row == nullptr || row->check == state) return;
  row->check = state;
  if (sink != nullptr) sink->RowChanged(row);
}

void CFileTreeRows::RelabelOrPrune(TreeRow* start) {
  std::vector<TreeRow*> pending{start};
  while (!pending.empty()) {
    TreeRow* row = pending.back();
    pending.pop_back();
    CBindingNode* node = row->node;
    if (node == nullptr) continue;
    // The whole subtree goes with the row, so nothing below it is visited.
    if (node->IsEmpty()) {
      DeleteRow(row);
      continue;
    }
    if (kind == kTreeFolders) {
      // Ordinary folders below a partition are neither relabelled nor pruned.
      if (!node->HasOwnIcon()) continue;
      Relabel(row);
    } else if (node->HasOwnIcon()) {
      Relabel(row);
    }
    // Pushed last to first, so that they come off in order. A deleted row's children are never
    // pushed, so every row waiting on the stack stays valid.
    for (auto it = row->children.rbegin(); it != row->children.rend(); ++it) pending.push_back(*it);
  }
}

void CFileTreeRows::RelabelTopChildren() {
  TreeRow* top = Top();
  if (top == nullptr) return;
  // A copy, because pruning erases rows from the list being walked. The top row comes last, when
  // its children have settled.
  const std::vector<TreeRow*> kids = top->children;
  for (TreeRow* k : kids) RelabelOrPrune(k);
  Relabel(top);
}

void CFileTreeRows::RefreshSubtree(TreeRow* start, bool recompute,
                                   const std::function<void(CBindingNode*)>& recomputed) {
  // Each row is pushed twice, first to expand and then to handle. For P with children A and B the
  // order is A, B, P, so a parent is computed after its children's states have been stored.
  if (start == nullptr) return;
  // Post-order with an explicit stack: (row, children pushed).
  std::vector<std::pair<TreeRow*, bool>> stack{{start, false}};
  const bool all = recompute || dirty;
  while (!stack.empty()) {
    auto [row, expanded] = stack.back();
    stack.pop_back();
    // A row without a node ends the walk below it, so starting at the invisible root does nothing.
    if (row->node == nullptr) continue;
    if (!expanded) {
      stack.push_back({row, true});
      for (auto it = row->children.rbegin(); it != row->children.rend(); ++it) stack.push_back({*it, false});
      continue;
    }
    CBindingNode* node = row->node;
    int state;
    if (all) {
      state = node->ComputeCheck();
      node->OnCheckChanged(state, false, false);
      if (recomputed) recomputed(node);
    } else {
      state = node->GetCheck();
    }
    SetCheckImage(row, state);
    Relabel(row);
  }
}

TreeRow* CFileTreeRows::ChooseRowToOpen() const {
  TreeRow* top = Top();
  if (top == nullptr || top->children.empty()) return nullptr;
  TreeRow* first = top->children.front();
  // The type and date trees open their first child as it is; only the folder tree asks what that
  // child shows.
  if (kind != kTreeFolders) return first;
  if (first->node == nullptr) return nullptr;
  CFileNode* bound = first->node->GetBoundNode();
  return bound != nullptr && bound->IsFileSystemNode() != 0 ? first : top;
}

CFileTreeRows::Click CFileTreeRows::CheckClick(TreeRow* hit, bool onCheckImage, bool ready) const {
  Click c;
  if (hit == nullptr || hit->node == nullptr || !ready || !onCheckImage) return c;
  // A top row without child rows can still have files in the folder tree, directly below the bound
  // node or below one of the file system nodes. In the type and date trees such a press is
  // swallowed.
  if (hit == Top() && hit->children.empty()) {
    bool something = false;
    if (kind == kTreeFolders) {
      CBindingNode* n = hit->node;
      if (CFileNode* bound = n->GetBoundNode()) {
        something = bound->GetFirstChild() != nullptr;
      } else if (const std::vector<CFileNode*>* roots = n->GetFileSystemNodes()) {
        for (CFileNode* r : *roots) {
          if (r != nullptr && r->GetFirstChild() != nullptr) something = true;
        }
      }
    }
    if (!something) {
      c.action = Click::kSwallow;
      return c;
    }
  }
  c.action = Click::kToggle;
  // Partly checked counts as checked here: states 2 and 3 both turn to 1, and only 1 turns to 3.
  // The method decides only; the caller applies the new state.
  c.newState = hit->node->GetCheck() == kUnchecked ? kChecked : kUnchecked;
  return c;
}

}  // namespace FileSelCtrl
