// The rows of one browser tree view, kept free of window code: one row record per shown node,
// inserted with its missing ancestors, pruned, relabelled and given check images here, while the
// view only mirrors the changes it is told about.
//
// Every walk is iterative: a damaged disk can give a folder chain deep enough to overflow the
// stack of any recursive walk.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "file_browser/BrowserNodes.h"

namespace FileSelCtrl {

// Raised by the results screen while it resets the browser or handles the end of a scan: the
// trees then make no selection change the list's shown folder (user-interface thread only).
extern bool g_bBrowserResetting;

struct TreeRow {
  CBindingNode* node = nullptr;  // holds one reference while the row exists
  TreeRow* parent = nullptr;
  std::vector<TreeRow*> children;
  std::string text;              // the label as last set; relabelling reads the node again
  int image = 0;
  int check = 0;                 // the check image: 1 unchecked, 2 partly, 3 checked
  int hint = 0;                  // the row's index among its siblings when last looked up
};

// What the rows tell the view (the view's model turns these into its own notifications).
class ITreeRowsSink {
 public:
  virtual ~ITreeRowsSink() = default;
  virtual void BeginInsert(TreeRow* parent, int index) = 0;
  virtual void EndInsert() = 0;
  virtual void BeginRemove(TreeRow* parent, int first, int last) = 0;
  virtual void EndRemove() = 0;
  virtual void RowChanged(TreeRow* row) = 0;
};

class CFileTreeRows {
 public:
  CFileTreeRows(int treeKind, ITreeRowsSink* sink);
  ~CFileTreeRows();
  CFileTreeRows(const CFileTreeRows&) = delete;
  CFileTreeRows& operator=(const CFileTreeRows&) = delete;

  int Kind() const { return kind; }
  // The invisible parent of the top-level rows.
  TreeRow* Invisible() { return &root; }
  TreeRow* Top() const { return root.children.empty() ? nullptr : root.children.front(); }
  // The row of a node in this tree; null when it has none.
  static TreeRow* RowOf(CBindingNode* node) {
    return node != nullptr ? static_cast<TreeRow*>(node->GetTreeItem()) : nullptr;
  }
  static int IndexOf(TreeRow* row);
  size_t RowCount() const { return rows; }

  // A top-level row at the end.
  TreeRow* InsertAtRoot(CBindingNode* node);
  // The node's row together with every missing ancestor, created from the top down.
  TreeRow* InsertNode(CBindingNode* node);
  // A row for node under parent's row; null when the parent has no row. Sets the dirty flag.
  TreeRow* InsertChildNode(CBindingNode* node, CBindingNode* parent);
  // Deletes a row and its subtree; every deleted row releases its node.
  void DeleteRow(TreeRow* row);
  void DeleteChildren(TreeRow* row);
  void DeleteAll();

  void Relabel(TreeRow* row);
  void SetCheckImage(TreeRow* row, int state);
  // Deletes the rows of empty nodes and relabels group and partition rows (folders below a
  // partition are left alone).
  void RelabelOrPrune(TreeRow* row);
  // RelabelOrPrune on every child of the top row, then relabels the top row.
  void RelabelTopChildren();
  // Children before their parent. With recompute (or the dirty flag) each node's state is
  // recomputed and stored, and recomputed(node) is told; otherwise the node's state is shown.
  void RefreshSubtree(TreeRow* row, bool recompute, const std::function<void(CBindingNode*)>& recomputed);

  // The row that the end of a scan opens: the first child of the top row in the type and date
  // trees; in the folder tree that child when it shows a partition, else the top row.
  TreeRow* ChooseRowToOpen() const;

  // A press on a row's check image: what happens to it.
  struct Click {
    enum Action { kPassOn, kSwallow, kToggle };
    Action action = kPassOn;
    int newState = 0;
  };
  Click CheckClick(TreeRow* hit, bool onCheckImage, bool ready) const;

  bool dirty = false;

 private:
  TreeRow* Insert(TreeRow* parentRow, int index, CBindingNode* node);
  int InsertIndex(TreeRow* parentRow, CBindingNode* node, const std::string& label) const;
  void FreeSubtree(TreeRow* row);

  int kind;
  ITreeRowsSink* sink;
  TreeRow root;
  size_t rows = 0;
};

}  // namespace FileSelCtrl
