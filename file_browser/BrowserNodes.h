// The browser's own trees: reference-counted nodes bound to result nodes, with the three-state
// check protocol. Check state: 1 unchecked, 2 partly checked, 3 checked; for a bound node it is
// the result node's selection state + 1.
//
// Threading: nodes are created, changed and walked under the model lock
// (CFileVirtualNodeManager). A folder node keeps the files that were placed in it, so that the
// check operations and the list never walk the result tree's links, which the scan worker
// changes without a lock while it runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "file_browser/BrowserIcons.h"
#include "file_browser/PointerIndex.h"
#include "model/nodes/FileNode.h"

namespace FileSelCtrl {

enum : int { kUnchecked = 1, kPartlyChecked = 2, kChecked = 3 };
enum : int { kTreeTypes = 0, kTreeDates = 1, kTreeFolders = 2 };

class XUnknown {
 public:
  XUnknown() = default;
  XUnknown(const XUnknown&) = delete;
  XUnknown& operator=(const XUnknown&) = delete;
  virtual ~XUnknown() = default;
  int AddRef() { return refs.fetch_add(1, std::memory_order_relaxed) + 1; }
  int Release();
  int GetRefCount() const { return refs.load(std::memory_order_acquire); }

 private:
  std::atomic<int> refs{1};
};

class CBindingNode : public XUnknown {
 public:
  CBindingNode(CBindingNode* parentNode, int treeKind) : parent(parentNode), kind(treeKind) {}

  virtual std::string GetDisplayName() { return {}; }
  virtual CBindingNode* GetParent() { return parent; }
  virtual int GetNodeKind() { return 2; }
  virtual int GetIconIndex() { return 0; }
  virtual bool HasOwnIcon() { return false; }
  // The shell icon entry a list row shows for the node; null when none.
  virtual const IconEntry* GetIconEntry() { return nullptr; }
  virtual void Clear() {}
  virtual bool IsContainer() { return false; }
  virtual const std::vector<CBindingNode*>* GetChildList() { return nullptr; }
  virtual void CollectFileNodes(std::vector<CFileNode*>* /*out*/) {}
  virtual const std::vector<CFileNode*>* GetFileSystemNodes() { return nullptr; }
  virtual CFileNode* GetBoundNode() { return nullptr; }
  virtual bool IsEmpty() { return false; }
  virtual void SetCheck(int state, bool bCompute, bool bPropagateUp);
  virtual int UpdateCheck();
  virtual void OnCheckChanged(int state, bool bRecurse, bool bOrigin);
  virtual int GetCheck() = 0;
  virtual CBindingNode* AddFileNode(CFileNode* /*node*/, CBindingNode** /*out*/) { return nullptr; }
  virtual bool ContainsFileNode(CFileNode* /*node*/) { return false; }
  virtual bool ContainsNode(CBindingNode* /*node*/) { return false; }
  virtual int ComputeCheck() { return kUnchecked; }
  virtual void StoreCheck(int /*state*/) {}

  int GetTreeKind() const { return kind; }
  int GetEntryCount() const { return entryCount; }
  void* GetTreeItem() const { return treeItem.load(std::memory_order_acquire); }
  void SetTreeItem(void* item) { treeItem.store(item, std::memory_order_release); }
  // Set when the node's insertion (or first-file change) was queued for its tree, so that a
  // node is announced once however many files reach it before the view runs.
  bool MarkAnnounced() { return !announced.load(std::memory_order_acquire) && !announced.exchange(true); }
  void ClearAnnounced() { announced.store(false); }

 protected:
  // First: it fills the padding after the reference count.
  int entryCount = 0;
  CBindingNode* parent;
  int kind;

 private:
  std::atomic<bool> announced{false};
  std::atomic<void*> treeItem{nullptr};
};

class CDirectoryNode : public CBindingNode {
 public:
  CDirectoryNode(CBindingNode* parentNode, CFileNode* bound);
  ~CDirectoryNode() override;

  std::string GetDisplayName() override { return label; }
  int GetNodeKind() override;
  // A plain folder's icon (the process-wide folder entry); 0 when there is none.
  int GetIconIndex() override;
  const IconEntry* GetIconEntry() override { return GetFolderIconEntry(); }
  bool IsContainer() override { return true; }
  const std::vector<CBindingNode*>* GetChildList() override { return &children; }
  CFileNode* GetBoundNode() override { return bound; }
  void CollectFileNodes(std::vector<CFileNode*>* out) override;
  void Clear() override;
  void SetCheck(int state, bool bCompute, bool bPropagateUp) override;
  void OnCheckChanged(int state, bool bRecurse, bool bOrigin) override;
  int GetCheck() override;
  CBindingNode* AddFileNode(CFileNode* node, CBindingNode** out) override;
  // AddFileNode without the reference on *out (the model lock keeps the folder).
  CBindingNode* PlaceFile(CFileNode* node, CBindingNode** out);
  bool ContainsFileNode(CFileNode* node) override { return node != nullptr && FindChild(node) != nullptr; }
  bool ContainsNode(CBindingNode* node) override;
  int ComputeCheck() override;
  void StoreCheck(int state) override;

  // The child that shows a child folder; null when none.
  CBindingNode* FindChild(CFileNode* node);
  virtual void SyncCheckToFileNodes();
  // The files placed directly in this folder (the list model reads these while a scan runs).
  const std::vector<CFileNode*>& GetPlacedFiles() const { return files; }

 protected:
  int ChildrenCheck(bool* counted);
  std::vector<CFileNode*> files;
  std::vector<CBindingNode*> children;
  CFileNode* bound;
  std::string label;
};

class CSystemDirectory : public CDirectoryNode {
 public:
  CSystemDirectory(CBindingNode* parentNode, CFileNode* root, int partitionIndex);
  std::string GetDisplayName() override;
  // The drive icon, as the directory root shows it.
  int GetIconIndex() override { return parent != nullptr ? parent->GetIconIndex() : 0; }
  const IconEntry* GetIconEntry() override { return GetDriveIconEntry(); }
  bool HasOwnIcon() override { return true; }

 private:
  int index;
};

class CSystemRootNode : public CDirectoryNode {
 public:
  explicit CSystemRootNode(std::string title);

  std::string GetDisplayName() override { return title; }
  // The icon of the drive the system lives on; 0 when there is none.
  int GetIconIndex() override;
  const std::vector<CFileNode*>* GetFileSystemNodes() override { return &flatRoots; }
  // The files directly below the flat roots.
  void CollectFileNodes(std::vector<CFileNode*>* out) override;
  void Clear() override;
  void StoreCheck(int state) override;
  bool ContainsFileNode(CFileNode* node) override;
  void SetCheck(int state, bool bCompute, bool bPropagateUp) override;
  int UpdateCheck() override;
  void OnCheckChanged(int state, bool bRecurse, bool bOrigin) override;
  int GetCheck() override;
  int ComputeCheck() override;
  CBindingNode* AddFileNode(CFileNode* node, CBindingNode** out) override;
  void SyncCheckToFileNodes() override;

  void SetTitle(std::string text) { title = std::move(text); }
  void AddFlatRoot(CFileNode* root);
  CBindingNode* AddPartitionNode(CFileNode* root, CBindingNode** out);
  void SyncRootSelection();
  void RemoveRootNodes(CFileNode* root);
  void CollectPartitionNodes(CFileNode* root, std::vector<CBindingNode*>* out);
  CBindingNode* FindNodeForFileNode(CFileNode* node);
  CBindingNode* AddFileNodeLive(CFileNode* node, CBindingNode** out);
  // AddFileNode (flat placement) or AddFileNodeLive (partition placement, live true), and the
  // partition root the node belongs to: its flat root, the root its folder's node was placed
  // for, or FindPartitionRoot when no folder node shows its folder. *out gets no reference
  // (valid while the model lock is held); the created node gets one, as from AddFileNode.
  CBindingNode* PlaceNode(CFileNode* node, bool live, CBindingNode** out, CFileNode** root);

 private:
  bool IsFlatRoot(CFileNode* node) const;
  // PlaceInFolder with a reference on *out.
  CBindingNode* PlaceHeld(CFileNode* node, CBindingNode** out);
  // *out without a reference.
  CBindingNode* PlaceInFolder(CFileNode* node, CBindingNode** out, CFileNode** root = nullptr);
  std::vector<CFileNode*> flatRoots;
  // The files directly below each flat root (placed through AddFileNode).
  std::map<CFileNode*, std::vector<CFileNode*>> flatFiles;
  // Every folder node below this root by its result folder, with the partition root it was
  // placed for: placement finds a node's folder without walking its ancestors (a chain of
  // folders 100,000 deep would make that quadratic). Not counted; kept in step with children.
  struct Indexed {
    CDirectoryNode* node = nullptr;
    CFileNode* root = nullptr;
  };
  PointerIndex<CFileNode*, Indexed> folderIndex;
  // The folders found there lately (by their address): a scan fills a few folders at a time.
  // Forgotten whenever entries leave the index or are replaced.
  struct Recent {
    CFileNode* folder = nullptr;
    Indexed indexed{nullptr, nullptr};
  };
  static constexpr size_t kRecentFolders = 32;
  Recent recent[kRecentFolders];
  static size_t RecentSlot(CFileNode* folder) {
    return (reinterpret_cast<uintptr_t>(folder) >> 4) % kRecentFolders;
  }
  void ForgetRecent(CFileNode* folder);
  void ForgetAllRecent();
  std::string title;
  int partitionCounter = 0;
};

// The node itself when it is a partition root, else its nearest such ancestor; null if none.
CFileNode* FindPartitionRoot(CFileNode* node);
bool IsFolder(CFileNode* node);
// The node's name, "" without properties or name.
std::string NodeName(CFileNode* node);

// The partition label text of partition nodes (at most 49 bytes).
void SetLostPartitionText(const std::string& text);
std::string GetLostPartitionText();

}  // namespace FileSelCtrl
