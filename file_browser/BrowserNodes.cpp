/*
 * Shows scanned file nodes as a tree of folders and keeps three-state check marks in step across
 * it. Folders get a browser node, while files are kept as plain pointers in their folder's list;
 * both store their mark as the select state of the file node. CSystemRootNode places new nodes,
 * finding the receiving folder through an index instead of walking down. A check change is written
 * over the subtree first and then climbs, each ancestor recomputed from its children's stored
 * states. The tree holds one reference on each child and the placing calls add others for the
 * caller.
 */
#include "file_browser/BrowserNodes.h"

#include <cstdio>
#include <mutex>

#include "file_browser/FileVirtualNodeManager.h"
#include "model/nodes/FileProperties.h"

namespace FileSelCtrl {
namespace {

CFileVirtualNodeManager* Model() { return CFileVirtualNodeManager::GetInstance(); }

std::mutex g_textLock;
std::string g_lostPartition = "Lost Partition";

// Folds one more state into a running three-state verdict; false once it is partly checked.
bool Fold(int state, bool* counted, int* r) {
  // Checked, checked, unchecked gives checked, checked, partly checked, and the third call returns
  // false so that the caller can stop.
  if (!*counted) {
    *counted = true;
    *r = state;
  } else if (state != *r) {
    *r = kPartlyChecked;
  }
  // A partly checked member settles the verdict alone, even as the first one folded.
  if (state == kPartlyChecked) *r = kPartlyChecked;
  return *r != kPartlyChecked;
}

}  // namespace

int XUnknown::Release() {
  // The release half publishes this thread's writes, and the acquire half lets the thread that
  // deletes see those of the others. The count is kept in a local because no member may be read
  // after the delete.
  const int left = refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
  if (left == 0) delete this;
  return left;
}

void SetLostPartitionText(const std::string& text) {
  std::lock_guard<std::mutex> g(g_textLock);
  // The 49-byte limit leaves room for the number and file system name in GetDisplayName's buffer.
  g_lostPartition = text.substr(0, 49);
}

std::string GetLostPartitionText() {
  std::lock_guard<std::mutex> g(g_textLock);
  return g_lostPartition;
}

bool IsFolder(CFileNode* node) {
  // A null node, or one without properties, counts as no folder, and PlaceFile then lists it as a
  // file.
  IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
  return p != nullptr && (p->GetAttributes() & kAttrDirectory) != 0;
}

std::string NodeName(CFileNode* node) {
  IFileProperties* p = node != nullptr ? node->GetProperties() : nullptr;
  const char* name = p != nullptr ? p->GetName() : nullptr;
  return name != nullptr ? std::string(name) : std::string();
}

CFileNode* FindPartitionRoot(CFileNode* node) {
  // The search begins at the node itself, so a file system node is its own answer. Among nested
  // ones the nearest wins.
  for (CFileNode* n = node; n != nullptr; n = n->GetParent()) {
    if (n->IsFileSystemNode() != 0) return n;
  }
  return nullptr;
}

// ---- CBindingNode ----

void CBindingNode::SetCheck(int state, bool bCompute, bool bPropagateUp) {
  const int s = bCompute ? ComputeCheck() : state;
  // An unchanged state stops here, and with it the climb, since the ancestors' states can't have
  // moved either.
  if (s == GetCheck()) return;
  StoreCheck(s);
  Model()->RefreshCheckImage(this);
  if (parent == nullptr || !bPropagateUp) return;
  // Upwards without recursion; the directory root has a step of its own.
  for (CBindingNode* up = parent; up != nullptr; up = up->GetParent()) {
    // Plain folders are recomputed in this loop. The first ancestor of another kind takes over
    // through its own SetCheck, with bCompute set so that it works out its state instead of
    // copying the child's.
    if (dynamic_cast<CSystemRootNode*>(up) != nullptr || dynamic_cast<CDirectoryNode*>(up) == nullptr) {
      up->SetCheck(state, true, true);
      return;
    }
    const int us = up->ComputeCheck();
    if (us == up->GetCheck()) return;
    up->StoreCheck(us);
    Model()->RefreshCheckImage(up);
  }
}

int CBindingNode::UpdateCheck() {
  // Iterative upwards: each ancestor is recomputed once.
  CBindingNode* node = this;
  int first = 0;
  while (node != nullptr) {
    const int s = node->ComputeCheck();
    // The caller gets the state of the node it asked about, not that of the last ancestor reached.
    if (node == this) first = s;
    if (s == node->GetCheck()) break;
    CBindingNode* up = node->GetParent();
    // A node has a row in the list just when its parent is the node shown there.
    if (up != nullptr && up == Model()->GetShownNode()) Model()->ListSetRowCheck(node, s);
    // With both flags false a bound folder merely stores the state: nothing spreads down and no
    // second climb starts from inside this one.
    node->OnCheckChanged(s, false, false);
    Model()->RefreshCheckImage(node);
    // The system root has no bound node to hold a state, so its override copies the result into
    // the flat roots instead, and the climb ends there.
    if (up != nullptr && dynamic_cast<CSystemRootNode*>(up) != nullptr) {
      up->UpdateCheck();
      break;
    }
    node = up;
  }
  return first;
}

void CBindingNode::OnCheckChanged(int state, bool /*bRecurse*/, bool bOrigin) {
  // The parent recomputes from stored states, so overrides must store theirs before they call
  // this.
  if (bOrigin && parent != nullptr) parent->UpdateCheck();
  // Rows know two states, so a partly checked node shows its rows as checked.
  if (this == Model()->GetShownNode()) Model()->ListSetAllRows(state != kUnchecked ? kChecked : kUnchecked);
}

// ---- CDirectoryNode ----

CDirectoryNode::CDirectoryNode(CBindingNode* parentNode, CFileNode* boundNode)
    : CBindingNode(parentNode, kTreeFolders), bound(boundNode), label(NodeName(boundNode)) {}

CDirectoryNode::~CDirectoryNode() {
  // Iterative: a chain of folders 100,000 deep must not recurse through destructors.
  std::vector<CBindingNode*> pending;
  pending.swap(children);
  while (!pending.empty()) {
    CBindingNode* child = pending.back();
    pending.pop_back();
    // A child with one reference is about to die, so its children are moved to this list first and
    // its destructor finds nothing to walk. A child held elsewhere keeps its children for later.
    if (child->GetRefCount() == 1) {
      if (auto* dir = dynamic_cast<CDirectoryNode*>(child)) {
        pending.insert(pending.end(), dir->children.begin(), dir->children.end());
        dir->children.clear();
      }
    }
    child->Release();
  }
}

int CDirectoryNode::GetIconIndex() {
  const IconEntry* entry = GetFolderIconEntry();
  return entry != nullptr ? entry->index : 0;
}

int CSystemRootNode::GetIconIndex() {
  const IconEntry* entry = GetDriveIconEntry();
  return entry != nullptr ? entry->index : 0;
}

int CDirectoryNode::GetNodeKind() {
  // Kind 2 is a file system node that lies below another node. A topmost partition root, a plain
  // folder and an unbound node are all kind 1.
  return bound != nullptr && bound->GetParent() != nullptr && bound->IsFileSystemNode() != 0 ? 2 : 1;
}

void CDirectoryNode::CollectFileNodes(std::vector<CFileNode*>* out) {
  out->insert(out->end(), files.begin(), files.end());
}

void CDirectoryNode::Clear() {
  std::vector<CBindingNode*> pending;
  pending.swap(children);
  files.clear();
  while (!pending.empty()) {
    CBindingNode* child = pending.back();
    pending.pop_back();
    // Unlike the destructor, this empties every folder below whatever its reference count. One
    // still held elsewhere lives on without children or files.
    if (auto* dir = dynamic_cast<CDirectoryNode*>(child)) {
      pending.insert(pending.end(), dir->children.begin(), dir->children.end());
      dir->children.clear();
      dir->files.clear();
    }
    child->Release();
  }
}

CBindingNode* CDirectoryNode::AddFileNode(CFileNode* node, CBindingNode** out) {
  CBindingNode* created = PlaceFile(node, out);
  // The reference belongs to the pointer handed back in out, which is this node. PlaceFile adds
  // none for it.
  AddRef();
  return created;
}

CBindingNode* CDirectoryNode::PlaceFile(CFileNode* node, CBindingNode** out) {
  CBindingNode* created = nullptr;
  if (IsFolder(node)) {
    auto* dir = new CDirectoryNode(this, node);
    children.push_back(dir);
    // This reference goes with the returned pointer, apart from the one the children list
    // releases. For a file the result is null, and out alone tells that it was placed.
    dir->AddRef();
    created = dir;
  } else {
    // Most folders hold a few files: room for four at once spares the first two regrowths.
    if (files.capacity() == 0) files.reserve(4);
    files.push_back(node);
  }
  *out = this;
  ++entryCount;
  return created;
}

bool CDirectoryNode::ContainsNode(CBindingNode* node) {
  return node != nullptr && node->GetBoundNode() != nullptr && FindChild(node->GetBoundNode()) != nullptr;
}

CBindingNode* CDirectoryNode::FindChild(CFileNode* node) {
  // Looks at direct children, one after another. Files have no browser node, so searching for one
  // gives null.
  for (CBindingNode* c : children) {
    if (c->GetBoundNode() == node) return c;
  }
  return nullptr;
}

void CDirectoryNode::StoreCheck(int state) {
  // Check values lie one above select states, hence the -1 here and the +1 wherever a select state
  // is read.
  if (bound != nullptr) bound->SetSelectState(static_cast<uint8_t>(state - 1));
}

int CDirectoryNode::ChildrenCheck(bool* counted) {
  int r = kUnchecked;
  for (CBindingNode* c : children) {
    CFileNode* b = c->GetBoundNode();
    // Children the path filter refuses have no say in the verdict. If none is left, counted stays
    // false, which lets the caller tell an empty folder from an unchecked one.
    if (b == nullptr || !Model()->IsAccepted(b)) continue;
    if (!Fold(c->GetCheck(), counted, &r)) break;
  }
  return r;
}

int CDirectoryNode::GetCheck() {
  // A bound folder answers from its stored state without looking below. Without a bound node the
  // answer has to come from the children.
  if (bound != nullptr) return bound->GetSelectState() + 1;
  bool counted = false;
  const int r = ChildrenCheck(&counted);
  return counted ? r : kUnchecked;
}

int CDirectoryNode::ComputeCheck() {
  const int own = bound != nullptr ? bound->GetSelectState() + 1 : kUnchecked;
  bool counted = false;
  int r = ChildrenCheck(&counted);
  // Two checked subfolders and one unchecked file come out partly checked. Once the children
  // disagree the files can't change that and are skipped.
  if (r != kPartlyChecked && bound != nullptr) {
    // The files placed here passed the path filter when they were placed.
    for (CFileNode* f : files) {
      if (!Fold(f->GetSelectState() + 1, &counted, &r)) break;
    }
  }
  // With nothing counted the folder keeps its own state, so checking an empty folder isn't undone
  // by the next recomputation.
  return counted ? r : own;
}

void CDirectoryNode::SetCheck(int state, bool bCompute, bool bPropagateUp) {
  if (!bCompute) {
    // Iterative over the subtree: every placed file and every folder gets the state.
    std::vector<CDirectoryNode*> pending{this};
    while (!pending.empty()) {
      CDirectoryNode* d = pending.back();
      pending.pop_back();
      for (CFileNode* f : d->files) f->SetSelectState(static_cast<uint8_t>(state - 1));
      // The starting node is left to the base call below. Stored here, its state would look
      // unchanged there, and the climb to the ancestors would not happen.
      if (d != this) {
        if (d->GetCheck() != state) {
          d->StoreCheck(state);
          Model()->RefreshCheckImage(d);
        }
      }
      for (CBindingNode* c : d->children) {
        if (auto* cd = dynamic_cast<CDirectoryNode*>(c)) pending.push_back(cd);
      }
    }
  }
  CBindingNode::SetCheck(state, bCompute, bPropagateUp);
}

void CDirectoryNode::OnCheckChanged(int state, bool bRecurse, bool bOrigin) {
  // An unbound node has no state of its own to store, so without recursion there is nothing to do.
  if (bound == nullptr && !bRecurse) return;
  // Apply the user's state to the whole subtree, iteratively.
  struct Item {
    CDirectoryNode* node;
    bool origin;
  };
  // Just the starting item can carry the origin flag. Folders below it are queued without one,
  // since their rows are covered by the shown node's update further down.
  std::vector<Item> pending{{this, bOrigin}};
  CBindingNode* shown = Model()->GetShownNode();
  while (!pending.empty()) {
    const Item it = pending.back();
    pending.pop_back();
    CDirectoryNode* d = it.node;
    if (d->bound != nullptr) {
      if (it.origin && d->parent != nullptr && d->parent == shown) Model()->ListSetRowCheck(d, state);
      d->StoreCheck(state);
      Model()->RefreshCheckImage(d);
    }
    if (!bRecurse) continue;
    for (CFileNode* f : d->files) f->SetSelectState(static_cast<uint8_t>(state - 1));
    for (CBindingNode* c : d->children) {
      // If the folder open in the list lies inside the subtree, all its rows change with it.
      if (c == shown) Model()->ListSetAllRows(state != kUnchecked ? kChecked : kUnchecked);
      if (auto* cd = dynamic_cast<CDirectoryNode*>(c)) {
        pending.push_back({cd, false});
      } else {
        c->OnCheckChanged(state, true, false);
      }
    }
  }
  // Comes after the walk because the climb it may start reads the states just stored. A call with
  // both flags false on a bound folder ends before this, which UpdateCheck relies on.
  if (bRecurse || bound == nullptr) CBindingNode::OnCheckChanged(state, bRecurse, bOrigin);
  else if (bOrigin && parent != nullptr) CBindingNode::OnCheckChanged(state, bRecurse, bOrigin);
}

void CDirectoryNode::SyncCheckToFileNodes() {
  // Post-order without recursion: children before their parent.
  std::vector<std::pair<CDirectoryNode*, bool>> stack{{this, false}};
  while (!stack.empty()) {
    auto [d, expanded] = stack.back();
    stack.pop_back();
    if (!expanded) {
      // Each folder goes on the stack twice. The second visit comes up after all its subfolders
      // are done, so ComputeCheck reads their final states.
      stack.push_back({d, true});
      for (CBindingNode* c : d->children) {
        if (auto* cd = dynamic_cast<CDirectoryNode*>(c)) stack.push_back({cd, false});
      }
      continue;
    }
    if (d->bound == nullptr) continue;
    const int s = d->ComputeCheck();
    if (s == d->GetCheck()) continue;
    if (s == kUnchecked && d->files.empty() && d->children.empty()) continue;
    d->StoreCheck(s);
    Model()->RefreshCheckImage(d);
  }
}

// ---- CSystemDirectory ----

CSystemDirectory::CSystemDirectory(CBindingNode* parentNode, CFileNode* root, int partitionIndex)
    : CDirectoryNode(parentNode, root), index(partitionIndex) {}

std::string CSystemDirectory::GetDisplayName() {
  const char* fs = bound != nullptr ? GetFileSystemRootName(bound->GetFileSystemType()) : nullptr;
  char buf[160];
  // Number 2 with the default text and no known file system name gives "Lost Partition2(UNKNOWN)".
  std::snprintf(buf, sizeof(buf), "%s%d(%s)", GetLostPartitionText().c_str(), index, fs != nullptr ? fs : "UNKNOWN");
  return buf;
}

// ---- CSystemRootNode ----

CSystemRootNode::CSystemRootNode(std::string text) : CDirectoryNode(nullptr, nullptr), title(std::move(text)) {}

bool CSystemRootNode::IsFlatRoot(CFileNode* node) const {
  for (CFileNode* r : flatRoots) {
    if (r == node) return true;
  }
  return false;
}

void CSystemRootNode::CollectFileNodes(std::vector<CFileNode*>* out) {
  for (CFileNode* root : flatRoots) {
    // Uses find, so collecting adds no empty list for a root without files. Folders under a flat
    // root are not part of the result.
    auto it = flatFiles.find(root);
    if (it != flatFiles.end()) out->insert(out->end(), it->second.begin(), it->second.end());
  }
}

void CSystemRootNode::Clear() {
  // The index and the recent slots point at nodes without an AddRef, so they are emptied before
  // the base class releases those nodes.
  folderIndex.Clear();
  ForgetAllRecent();
  flatRoots.clear();
  flatFiles.clear();
  CDirectoryNode::Clear();
  partitionCounter = 0;
}

void CSystemRootNode::StoreCheck(int state) {
  // This node has no bound node, so its state is spread over the flat roots and the files directly
  // below them. Child folders are left to the callers' own walks.
  for (CFileNode* r : flatRoots) {
    r->SetSelectState(static_cast<uint8_t>(state - 1));
    for (CFileNode* f : flatFiles[r]) f->SetSelectState(static_cast<uint8_t>(state - 1));
  }
}

bool CSystemRootNode::ContainsFileNode(CFileNode* node) {
  return node != nullptr && IsFlatRoot(node->GetParent());
}

void CSystemRootNode::SetCheck(int state, bool bCompute, bool /*bPropagateUp*/) {
  CDirectoryNode::SetCheck(state, bCompute, false);
  // The base class returns early on an unchanged state, so the image is refreshed here in any
  // case.
  Model()->RefreshCheckImage(this);
}

int CSystemRootNode::UpdateCheck() {
  Model()->RefreshCheckImage(this);
  SyncRootSelection();
  return GetCheck();
}

void CSystemRootNode::OnCheckChanged(int state, bool bRecurse, bool bOrigin) {
  // The base walk covers the files and children lists but not flatFiles, so those are stored
  // first. Without recursion the base call returns at once.
  if (bRecurse) StoreCheck(state);
  CDirectoryNode::OnCheckChanged(state, bRecurse, bOrigin);
}

int CSystemRootNode::GetCheck() {
  bool counted = false;
  int r = kUnchecked;
  if (!children.empty()) {
    r = CDirectoryNode::GetCheck();
    // The folders' joint verdict counts as the first state folded. Checked folders beside one
    // unchecked flat file therefore give partly checked.
    counted = true;
    if (r == kPartlyChecked) return r;
  }
  for (CFileNode* root : flatRoots) {
    for (CFileNode* f : flatFiles[root]) {
      if (!Fold(f->GetSelectState() + 1, &counted, &r)) return r;
    }
  }
  return r;
}

int CSystemRootNode::ComputeCheck() {
  int r = kUnchecked;
  bool counted = false;
  if (!children.empty()) {
    bool any = false;
    r = ChildrenCheck(&any);
    counted = true;
    if (r == kPartlyChecked) return r;
  }
  for (CFileNode* root : flatRoots) {
    for (CFileNode* f : flatFiles[root]) {
      if (!Fold(f->GetSelectState() + 1, &counted, &r)) return r;
    }
  }
  return r;
}

void CSystemRootNode::AddFlatRoot(CFileNode* root) {
  if (!IsFlatRoot(root)) flatRoots.push_back(root);
  // Partitions added after a flat root are numbered from 1 again.
  partitionCounter = 0;
}

CBindingNode* CSystemRootNode::AddPartitionNode(CFileNode* root, CBindingNode** out) {
  ++partitionCounter;
  auto* node = new CSystemDirectory(this, root, partitionCounter);
  children.push_back(node);
  // A partition's own node is indexed under its root, which lets PlaceInFolder find it for the
  // entries directly below.
  folderIndex.Set(root, Indexed{node, root});
  ForgetRecent(root);
  node->AddRef();
  // Two references leave with this call, one for the returned node and one for this root passed
  // back in out.
  AddRef();
  *out = this;
  return node;
}

void CSystemRootNode::SyncRootSelection() {
  for (CFileNode* root : flatRoots) {
    // Its direct children: the files placed below it and the folders shown for it.
    std::vector<uint8_t> states;
    for (CFileNode* f : flatFiles[root]) states.push_back(f->GetSelectState());
    for (CBindingNode* c : children) {
      CFileNode* b = c->GetBoundNode();
      // Folders of all flat roots share one children list, so each root picks its own by parent.
      if (b != nullptr && b->GetParent() == root) states.push_back(b->GetSelectState());
    }
    // A root with nothing below it ends up with 0. Equal states are taken over as they are, and
    // the first that differs makes the root partly selected.
    uint8_t s = 0;
    for (size_t i = 0; i < states.size(); ++i) {
      if (i == 0) {
        s = states[i];
      } else if (states[i] != s) {
        s = kPartlySelected;
        break;
      }
    }
    root->SetSelectState(s);
  }
}

CBindingNode* CSystemRootNode::AddFileNode(CFileNode* node, CBindingNode** out) {
  CFileNode* parentNode = node->GetParent();
  if (parentNode == nullptr) return nullptr;
  if (IsFlatRoot(parentNode)) {
    CBindingNode* created = nullptr;
    if (IsFolder(node)) {
      auto* dir = new CDirectoryNode(this, node);
      children.push_back(dir);
      dir->AddRef();
      created = dir;
      // The flat root is recorded beside the folder so that RemoveRootNodes can drop all entries
      // of one partition in a single pass.
      folderIndex.Set(node, Indexed{dir, parentNode});
      ForgetRecent(node);
    } else {
      flatFiles[parentNode].push_back(node);
    }
    AddRef();
    *out = this;
    ++entryCount;
    return created;
  }
  // The descent through the child maps from the partition root down can only reach folders the
  // index holds, so a folder missing there means no browser node shows the node's folder.
  return PlaceHeld(node, out);
}

CBindingNode* CSystemRootNode::PlaceHeld(CFileNode* node, CBindingNode** out) {
  CBindingNode* receiver = nullptr;
  CBindingNode* created = PlaceInFolder(node, &receiver);
  if (receiver != nullptr) {
    // PlaceInFolder returns the receiver unreferenced, so the caller's reference is added here. If
    // the folder isn't indexed, out stays as it was.
    receiver->AddRef();
    *out = receiver;
  }
  return created;
}

CBindingNode* CSystemRootNode::PlaceInFolder(CFileNode* node, CBindingNode** out, CFileNode** rootOut) {
  CFileNode* parentNode = node->GetParent();
  if (parentNode == nullptr) return nullptr;
  Recent& slot = recent[RecentSlot(parentNode)];
  // Each slot remembers one folder, so further entries of the same folder skip the index lookup.
  // Another folder that falls on the slot replaces it, while one missing from the index leaves it
  // alone.
  if (slot.folder != parentNode) {
    const Indexed* found = folderIndex.Find(parentNode);
    if (found == nullptr) return nullptr;
    slot.folder = parentNode;
    slot.indexed = *found;
  }
  CFileNode* root = slot.indexed.root;
  if (rootOut != nullptr) *rootOut = root;
  CBindingNode* created = slot.indexed.node->PlaceFile(node, out);
  if (created != nullptr) {
    // The cast holds because PlaceFile creates nothing but CDirectoryNode. A new folder inherits
    // the partition root of its parent.
    folderIndex.Set(node, Indexed{static_cast<CDirectoryNode*>(created), root});
    // A slot that already names this folder would go on handing out the node it had before.
    ForgetRecent(node);
  }
  return created;
}

void CSystemRootNode::ForgetRecent(CFileNode* folder) {
  Recent& slot = recent[RecentSlot(folder)];
  if (slot.folder == folder) slot = Recent{};
}

void CSystemRootNode::ForgetAllRecent() {
  for (Recent& slot : recent) slot = Recent{};
}

CBindingNode* CSystemRootNode::PlaceNode(CFileNode* node, bool live, CBindingNode** out, CFileNode** root) {
  *root = nullptr;
  CBindingNode* created = nullptr;
  CFileNode* parentNode = node->GetParent();
  if (parentNode != nullptr) {
    // A live node skips this branch and goes by the index, which knows a root just when
    // AddPartitionNode gave it a node.
    if (!live && IsFlatRoot(parentNode)) {
      CBindingNode* receiver = nullptr;
      created = AddFileNode(node, &receiver);
      // This root holds itself for as long as the model lock is held.
      if (receiver != nullptr) {
        // AddFileNode took a reference for the receiver. It is given back because this method
        // returns out unreferenced, as PlaceInFolder does.
        receiver->Release();
        *out = receiver;
      }
      *root = parentNode;
    } else {
      created = PlaceInFolder(node, out, root);
    }
  }
  // When no folder took the node, its partition root is still found by climbing its parents.
  if (*root == nullptr) *root = FindPartitionRoot(node);
  return created;
}

CBindingNode* CSystemRootNode::AddFileNodeLive(CFileNode* node, CBindingNode** out) {
  if (node->GetParent() == nullptr) return nullptr;
  return PlaceHeld(node, out);
}

CBindingNode* CSystemRootNode::FindNodeForFileNode(CFileNode* node) {
  if (node == nullptr || node->GetParent() == nullptr) return nullptr;
  CFileNode* p = node->GetParent();
  if (p->IsFileSystemNode() != 0 && p->GetParent() == nullptr) return FindChild(node);
  std::vector<CFileNode*> ancestors;
  // Collects the folders from the node upwards, short of the topmost root. For x in A/B this holds
  // B, A, and the loop below reads it backwards: A, then B, then x.
  for (CFileNode* a = p; a != nullptr; a = a->GetParent()) {
    if (a->IsFileSystemNode() != 0 && a->GetParent() == nullptr) break;
    ancestors.push_back(a);
  }
  CDirectoryNode* at = this;
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    auto* next = dynamic_cast<CDirectoryNode*>(at->FindChild(*it));
    if (next == nullptr) return nullptr;
    at = next;
  }
  return at->FindChild(node);
}

void CSystemRootNode::RemoveRootNodes(CFileNode* root) {
  // Goes before the releases below, which may delete the nodes these entries point at.
  folderIndex.EraseIf([root](const Indexed& entry) { return entry.root == root; });
  ForgetAllRecent();
  for (size_t i = 0; i < children.size();) {
    CBindingNode* c = children[i];
    // Reads the children's bound nodes and their parents, so the partition's file nodes must still
    // exist during this call.
    if (FindPartitionRoot(c->GetBoundNode()) == root) {
      // The next child moves into the freed place, so the index does not advance.
      children.erase(children.begin() + static_cast<std::ptrdiff_t>(i));
      --entryCount;
      c->Release();
    } else {
      ++i;
    }
  }
  if (IsFlatRoot(root)) {
    std::erase(flatRoots, root);
    entryCount -= static_cast<int>(flatFiles[root].size());
    flatFiles.erase(root);
  }
}

void CSystemRootNode::CollectPartitionNodes(CFileNode* root, std::vector<CBindingNode*>* out) {
  for (CBindingNode* c : children) {
    // A count above one means that something besides this tree still holds the node.
    if (FindPartitionRoot(c->GetBoundNode()) == root && c->GetRefCount() > 1) out->push_back(c);
  }
}

void CSystemRootNode::SyncCheckToFileNodes() {
  CDirectoryNode::SyncCheckToFileNodes();
  // The folders are settled first because the flat roots' selection is derived from their stored
  // states.
  SyncRootSelection();
  Model()->RefreshCheckImage(this);
}

}  // namespace FileSelCtrl
