// The browser's model: the roots of the type, date and folder trees, the shown node, the path
// filters and the recursive model lock.
//
// Threading: feeder threads (scan worker, load worker, the driver's clean-up) take the model lock,
// change nodes and queue view events; only the user-interface thread applies them
// (DrainEvents), so no worker touches a view and nothing under the model lock waits for the
// user-interface thread. Each queued event holds a reference on every node it names until it is
// applied. RemoveRoot, Clear and Reset return once the user-interface thread has applied what
// they queued.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "file_browser/BrowserNodes.h"
#include "file_browser/FileGroups.h"
#include "file_browser/FileSelFilter.h"

namespace FileSelCtrl {

// Tree view messages.
enum : uint32_t {
  WM_FILESEL_NODE_ADDED = 0x0400 + 1011,
  WM_FILESEL_NODES_REMOVED = 0x0400 + 1012,
  WM_FILESEL_NODE_CHANGED = 0x0400 + 1013,
  WM_FILESEL_BEFORE_REMOVE = 0x0400 + 1014,
};

// A tree view as the model sees it (the tree controls implement it; tests record).
class ITreeWindow {
 public:
  virtual ~ITreeWindow() = default;
  virtual int GetKind() = 0;
  virtual void OnNodeAdded(CBindingNode* node, CBindingNode* receiver) = 0;
  virtual void OnNodesRemoved(const std::vector<CBindingNode*>& removed) = 0;
  virtual void OnNodeChanged(int wParam, CBindingNode* node) = 0;
  virtual void OnBeforeRemove() = 0;
  virtual void RefreshCheckImage(CBindingNode* node) = 0;
  virtual void ResetTree() = 0;
  virtual void SetDirty() {}
};

// The list pane's model as the browser model reaches it.
class IListModel {
 public:
  virtual ~IListModel() = default;
  virtual void SetShownNode(CBindingNode* node) = 0;
  virtual void InsertRow(CBindingNode* node, CFileNode* file) = 0;
  virtual void SetRowCheck(CBindingNode* node, int state) = 0;
  virtual void SetAllRows(int state) = 0;
  virtual void ClearAll() = 0;
  // true: the loaders stop reading result nodes, and the call returns once every loader has left
  // its recovery (the scan worker is about to run again); false: they may go on. Called without
  // the model lock, so that a loader that needs it can finish.
  virtual void SuspendLoading(bool suspend) { (void)suspend; }
};

// Tells the user-interface thread that events wait (the views post to themselves).
class IViewWake {
 public:
  virtual ~IViewWake() = default;
  virtual void Wake() = 0;
};

class CFileVirtualNodeManager {
 public:
  static CFileVirtualNodeManager* GetInstance();
  CFileVirtualNodeManager();
  virtual ~CFileVirtualNodeManager();

  // The type tree's groups come from typeXml; the date tree's years end at nowLocal (a local
  // FILETIME; 0: the current time).
  void CreateRoots(const std::string& typeXml, FILETIME nowLocal = 0);
  void ReleaseRoots();
  CFileTypeNode* GetTypeRoot() { return typeRoot; }
  CFileTimeNode* GetDateRoot() { return dateRoot; }
  CSystemRootNode* GetDirectoryRoot() { return dirRoot; }

  void SetTreeWindow(ITreeWindow* tree, int treeKind);
  ITreeWindow* GetTreeWindow(int treeKind) const { return treeKind >= 0 && treeKind <= 2 ? trees[treeKind] : nullptr; }
  void SetActiveTree(ITreeWindow* tree);
  ITreeWindow* GetActiveTree() const { return activeTree; }
  CBindingNode* GetActiveRoot();
  void SetListModel(IListModel* list) { listModel = list; }
  void SetWake(IViewWake* wakeTarget);
  // The thread that applies events; RemoveRoot, Clear and Reset called there drain directly.
  void SetUiThread(std::thread::id id);
  // Applies the queued events (on the user-interface thread); returns how many.
  size_t DrainEvents();
  uint64_t GetAppliedInsertions() const { return insertionsApplied; }
  // Queues fn to run on the user-interface thread when the queue is applied (the list model's
  // window effects travel this way, in order with the tree events).
  void PostUi(std::function<void()> fn);
  // The name search (NameSearch.cpp): fills the search model with the files whose names match
  // text. Runs only while the browser is ready (no scan running); false when refused then.
  bool SearchByName(const std::string& text);

  std::recursive_mutex& GetLock() { return modelLock; }
  bool IsAccepted(CFileNode* node) { return filters.Accepts(node); }
  void AddPathFilter(const std::string& folder) { filters.AddFilter(folder); }

  bool AddFileNode(CFileNode* node);
  void AddRoot(CFileNode* root, bool (*visitor)(CFileNode*, void*), void* context, bool bWalk);
  bool RemoveRoot(CFileNode* root);
  void SetRootName(const std::string& title);
  void UpdateNode(CFileNode* node);
  // true (a scan runs or resumes): the list's loaders are suspended, and this returns once they
  // left their recoveries. false (paused or ended): the shown group is shown again, the loaders
  // resume, and the selection is committed and reported to onChecked.
  void SetScanning(bool bScanning);
  void Clear();
  void Commit();
  void ReportCheckSummary(bool bRecompute, bool bAnyChecked);
  void RelabelGroups();
  void UpdateShownCheck();
  void MarkOtherTreesDirty(bool bAll);
  void SetInitialised(bool value) { initialised = value; }

  // A user's click on a node's check image (user-interface thread), under the model lock.
  void Click(CBindingNode* node, int state);

  CBindingNode* GetShownNode() { return shownNode; }
  void SetShownNode(CBindingNode* node);
  void RefreshCheckImage(CBindingNode* node);
  void ListSetRowCheck(CBindingNode* node, int state);
  void ListSetAllRows(int state);

  // The host's check summary (true: something is checked).
  std::function<void(bool)> onChecked;

  // Text dump of the three trees: one line per node, indented, "label|count|check".
  std::string Dump();

 private:
  struct Event {
    enum Type { NodeAdded, NodesRemoved, NodeChanged, BeforeRemove, CheckImage, ResetTree, ListInsert, ListShow,
                ListClear, ListRow, ListAll, Title, Call };
    Event() = default;
    explicit Event(Type t, int treeKind = 0, int w = 0, CBindingNode* n = nullptr, CBindingNode* o = nullptr)
        : type(t), tree(treeKind), wParam(w), node(n), other(o) {}
    Type type = NodeAdded;
    int tree = 0;
    int wParam = 0;
    CBindingNode* node = nullptr;
    CBindingNode* other = nullptr;
    CFileNode* file = nullptr;
    std::vector<CBindingNode*> nodes;
    std::function<void()> call;
  };
  void Queue(Event e);
  void ClearLocked();
  void Barrier();
  void NotifyListOfInsert(CBindingNode* node, CFileNode* file, CBindingNode* receiver);
  void Apply(Event& e);

  CFileTypeNode* typeRoot = nullptr;
  CFileTimeNode* dateRoot = nullptr;
  CSystemRootNode* dirRoot = nullptr;
  CBindingNode* shownNode = nullptr;
  bool initialised = false;
  std::recursive_mutex modelLock;
  CFileSelFilterManager filters;
  ITreeWindow* activeTree = nullptr;
  ITreeWindow* trees[3] = {nullptr, nullptr, nullptr};
  IListModel* listModel = nullptr;

  std::mutex queueLock;
  std::condition_variable applied;
  std::deque<Event> queue;
  uint64_t queuedSeq = 0;
  uint64_t appliedSeq = 0;
  uint64_t insertionsApplied = 0;
  IViewWake* wake = nullptr;
  bool wakePosted = false;  // a wake-up went out and the queue was not drained empty since
  std::thread::id uiThread;
  // The groups one placement reached (AddFileNode, under the model lock), kept to spare an
  // allocation per file.
  std::vector<CBindingNode*> placedGroups;
};

}  // namespace FileSelCtrl
