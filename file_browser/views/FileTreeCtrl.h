// The browser's three trees (folders, file types, modified dates): Qt tree views over an adapter
// that reads the tree's row records, which in turn hold the browser nodes. The model reaches a
// tree only through the events of its user-interface queue (ITreeWindow), applied in arrival
// order when the queue is drained.
#pragma once

#include <QAbstractItemModel>
#include <QIcon>
#include <QImage>
#include <QTimer>
#include <QTreeView>

#include <functional>

#include "file_browser/FileTreeRows.h"
#include "file_browser/FileVirtualNodeManager.h"

namespace FileSelCtrl {

// Icons of the trees' rows: (tree kind, the row's icon index, node) → icon. The container sets it
// once its pictures are loaded; until then the folder tree shows the desktop's folder and drive
// icons and the group trees none.
using TreeIconSource = std::function<QIcon(int kind, int image, CBindingNode* node)>;
void SetTreeIconSource(TreeIconSource source);
// The check-state strip (16-px cells, images 1 to 3); a null image draws plain boxes.
void SetTreeCheckStrip(const QImage& strip);

class CFileTreeModel : public QAbstractItemModel, public ITreeRowsSink {
 public:
  CFileTreeModel(int kind, QObject* parent = nullptr);
  CFileTreeRows& Rows() { return rows; }
  QModelIndex IndexOf(TreeRow* row) const;
  static TreeRow* RowAt(const QModelIndex& index) { return static_cast<TreeRow*>(index.internalPointer()); }

  QModelIndex index(int row, int column, const QModelIndex& parent = QModelIndex()) const override;
  QModelIndex parent(const QModelIndex& child) const override;
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  bool hasChildren(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;

  // ITreeRowsSink
  void BeginInsert(TreeRow* parent, int index) override;
  void EndInsert() override { endInsertRows(); }
  void BeginRemove(TreeRow* parent, int first, int last) override;
  void EndRemove() override { endRemoveRows(); }
  void RowChanged(TreeRow* row) override;

 private:
  TreeRow* ParentRow(const QModelIndex& parent) const;
  CFileTreeRows rows;
};

class CFileTreeCtrl : public QTreeView, public ITreeWindow {
 public:
  static constexpr int kCheckWidth = 16;  // the check image's cell at the row's left
  static constexpr int kIconWidth = 16;

  // kind: 0 file types, 1 modified dates, 2 folders.
  explicit CFileTreeCtrl(int kind, QWidget* parent = nullptr);
  ~CFileTreeCtrl() override;

  // Registers with the model and inserts its root node as the top row (when the model has its
  // roots); false without a model.
  bool Create(CFileVirtualNodeManager* manager);
  virtual void InitTree();

  // ITreeWindow (the model's events)
  int GetKind() override { return kind; }
  void OnNodeAdded(CBindingNode* node, CBindingNode* parent) override;
  void OnNodesRemoved(const std::vector<CBindingNode*>& removed) override;
  void OnNodeChanged(int wParam, CBindingNode* node) override;
  void OnBeforeRemove() override;
  void RefreshCheckImage(CBindingNode* node) override;
  void ResetTree() override;
  void SetDirty() override { rowsModel->Rows().dirty = true; }

  bool IsDirty() { return rowsModel->Rows().dirty; }
  bool IsReady() const { return ready; }
  // false while a scan runs: the group trees relabel their visible rows each second. true: 100 ms
  // later the tree refreshes fully, opens its first row and scrolls to the left.
  void SetReady(bool ready);
  void RefreshIfReady();
  void RefreshCheckImages(bool recompute);
  void RelabelAll();
  void RefreshLabels(bool full);
  // Selects the row and makes its node the shown folder.
  void SelectNodeItem(TreeRow* row);
  void OnTimer(int id);
  bool TimerActive(int id) const { return id == 1 ? timer1.isActive() : id == 2 ? timer2.isActive() : false; }

  CFileTreeModel* Model() { return rowsModel; }
  TreeRow* TopRow() { return rowsModel->Rows().Top(); }
  TreeRow* SelectedRow() const;
  // The check image of a row, in viewport coordinates.
  QRect CheckRect(TreeRow* row) const;
  QRect CheckRect(const QModelIndex& index) const;
  CFileVirtualNodeManager* Manager() { return manager; }

 protected:
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void currentChanged(const QModelIndex& current, const QModelIndex& previous) override;

 private:
  bool CheckClickAt(const QPoint& pos);
  bool IsActive() const;
  void ShowInList(CBindingNode* node);

  int kind;
  CFileTreeModel* rowsModel;
  CFileVirtualNodeManager* manager = nullptr;
  bool ready = false;
  bool selecting = false;  // SelectNodeItem makes the node shown itself
  QTimer timer1, timer2;
};

class CFileTypeTreeCtrl : public CFileTreeCtrl {
 public:
  explicit CFileTypeTreeCtrl(QWidget* parent = nullptr) : CFileTreeCtrl(kTreeTypes, parent) {}
};
class CFileTimeTreeCtrl : public CFileTreeCtrl {
 public:
  explicit CFileTimeTreeCtrl(QWidget* parent = nullptr) : CFileTreeCtrl(kTreeDates, parent) {}
};
class CFilePathTreeCtrl : public CFileTreeCtrl {
 public:
  explicit CFilePathTreeCtrl(QWidget* parent = nullptr) : CFileTreeCtrl(kTreeFolders, parent) {}
};

}  // namespace FileSelCtrl
