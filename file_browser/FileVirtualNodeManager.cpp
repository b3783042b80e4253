/*
 * Feeds file nodes into the folder, type and date trees and carries the resulting changes to the
 * views through an event queue. A scan calls AddRoot, which starts from cleared trees on the first
 * walked root and places each descendant with AddFileNode under modelLock. Changes are queued as
 * events that hold references to their nodes, and DrainEvents applies them in order, normally on
 * the user-interface thread. Barrier waits until everything queued so far has been applied.
 * shownNode selects which insertions the list is told about.
 */
#include "file_browser/FileVirtualNodeManager.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <cstdio>
#include <ctime>

#include "platform/FileTime.h"

namespace FileSelCtrl {

CFileVirtualNodeManager* CFileVirtualNodeManager::GetInstance() {
  // Constructed on first use; starts no thread.
  static CFileVirtualNodeManager instance;
  return &instance;
}

CFileVirtualNodeManager::CFileVirtualNodeManager() = default;

CFileVirtualNodeManager::~CFileVirtualNodeManager() { ReleaseRoots(); }

void CFileVirtualNodeManager::CreateRoots(const std::string& typeXml, FILETIME nowLocal) {
  // Makes a second call possible: old roots and their queued events are gone before new ones are
  // made.
  ReleaseRoots();
  // Zero asks for the present time; should the conversion to local time fail, UTC is used instead.
  if (nowLocal == 0) {
    const auto now = std::chrono::system_clock::now();
    const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    FILETIME utc = nvk::time::UnixToFileTime(seconds);
    if (!nvk::time::UtcFileTimeToLocal(utc, &nowLocal)) nowLocal = utc;
  }
  const GroupLabels labels = GetGroupLabels();
  typeRoot = new CFileTypeNode(nullptr, labels.types[0], 0, false, false, 0, 2);
  typeRoot->BuildFrom(typeXml);
  dateRoot = new CFileTimeNode(nullptr, labels.dateRoot, 0, false, 0, 2);
  dateRoot->BuildAt(nowLocal);
  dirRoot = new CSystemRootNode("Root");
}

void CFileVirtualNodeManager::ReleaseRoots() {
  std::lock_guard<std::recursive_mutex> g(modelLock);
  // Queued events still name nodes of these trees, so they are applied before the roots are
  // released. The lock is recursive, which lets a handler run by this drain take it again.
  DrainEvents();
  shownNode = nullptr;
  if (typeRoot != nullptr) typeRoot->Release();
  if (dateRoot != nullptr) dateRoot->Release();
  if (dirRoot != nullptr) dirRoot->Release();
  typeRoot = nullptr;
  dateRoot = nullptr;
  dirRoot = nullptr;
  // The next walked root given to AddRoot then clears and starts afresh.
  initialised = false;
  filters.Clear();
}

void CFileVirtualNodeManager::SetTreeWindow(ITreeWindow* tree, int treeKind) {
  // Passing null detaches a view; Apply then drops that tree's events.
  if (treeKind >= 0 && treeKind <= 2) trees[treeKind] = tree;
}

void CFileVirtualNodeManager::SetActiveTree(ITreeWindow* tree) { activeTree = tree; }

CBindingNode* CFileVirtualNodeManager::GetActiveRoot() {
  // Null without an active tree. AddRoot and SetScanning fall back to the folder root in that
  // case.
  if (activeTree == nullptr) return nullptr;
  switch (activeTree->GetKind()) {
    case kTreeTypes: return typeRoot;
    case kTreeDates: return dateRoot;
    case kTreeFolders: return dirRoot;
    default: return nullptr;
  }
}

void CFileVirtualNodeManager::SetWake(IViewWake* wakeTarget) {
  std::lock_guard<std::mutex> g(queueLock);
  wake = wakeTarget;
}

// A default-constructed id means that no user-interface thread exists; Barrier then drains on the
// calling thread.
void CFileVirtualNodeManager::SetUiThread(std::thread::id id) {
  {
    std::lock_guard<std::mutex> g(queueLock);
    uiThread = id;
  }
  // A feeder waiting for a user-interface thread that has gone drains for itself.
  applied.notify_all();
}

void CFileVirtualNodeManager::Queue(Event e) {
  // The references are taken before the event becomes visible to the draining thread, which may
  // apply and release it at once. The file pointer is not counted, so a file node must outlive the
  // events that name it.
  if (e.node != nullptr) e.node->AddRef();
  if (e.other != nullptr) e.other->AddRef();
  for (CBindingNode* n : e.nodes) n->AddRef();
  IViewWake* target = nullptr;
  {
    std::lock_guard<std::mutex> g(queueLock);
    // One wake-up until the user-interface thread drained the queue empty: it takes everything
    // queued by then.
    if (!wakePosted) {
      target = wake;
      wakePosted = target != nullptr;
    }
    queue.push_back(std::move(e));
    ++queuedSeq;
  }
  // Called outside the lock, so a target that drains straight away can take it.
  if (target != nullptr) target->Wake();
}

void CFileVirtualNodeManager::PostUi(std::function<void()> fn) {
  // The function runs on the thread that drains, in sequence with the tree and list events around
  // it.
  Event e{Event::Call};
  e.call = std::move(fn);
  Queue(std::move(e));
}

// An event whose view is not set has no visible effect. Its references are given back by
// DrainEvents either way.
void CFileVirtualNodeManager::Apply(Event& e) {
  ITreeWindow* tree = e.tree >= 0 && e.tree <= 2 ? trees[e.tree] : nullptr;
  switch (e.type) {
    case Event::NodeAdded:
      ++insertionsApplied;
      if (tree != nullptr) tree->OnNodeAdded(e.node, e.other);
      break;
    case Event::NodesRemoved:
      if (tree != nullptr) tree->OnNodesRemoved(e.nodes);
      break;
    case Event::NodeChanged:
      // A wParam of 0 announces a group that just received a file and counts as an insertion;
      // UpdateNode sends 1, which does not. A title change also passes 0 to the tree but is left
      // out of the count.
      if (e.wParam == 0) ++insertionsApplied;
      if (tree != nullptr) tree->OnNodeChanged(e.wParam, e.node);
      break;
    case Event::Title:
      if (tree != nullptr) tree->OnNodeChanged(0, e.node);
      break;
    case Event::BeforeRemove:
      if (tree != nullptr) tree->OnBeforeRemove();
      break;
    case Event::CheckImage:
      if (tree != nullptr) tree->RefreshCheckImage(e.node);
      break;
    case Event::ResetTree:
      if (tree != nullptr) tree->ResetTree();
      break;
    case Event::ListInsert:
      if (listModel != nullptr) listModel->InsertRow(e.node, e.file);
      break;
    case Event::ListShow:
      if (listModel != nullptr) listModel->SetShownNode(e.node);
      break;
    case Event::ListClear:
      if (listModel != nullptr) listModel->ClearAll();
      break;
    case Event::ListRow:
      if (listModel != nullptr) listModel->SetRowCheck(e.node, e.wParam);
      break;
    case Event::ListAll:
      if (listModel != nullptr) listModel->SetAllRows(e.wParam);
      break;
    case Event::Call:
      if (e.call) e.call();
      break;
  }
}

// Loops until the queue is found empty, because handlers and feeders may add events while a batch
// is being applied.
size_t CFileVirtualNodeManager::DrainEvents() {
  size_t n = 0;
  std::deque<Event> batch;
  for (;;) {
    {
      // The whole queue at once: a feeder queues beside the drain without waiting per event.
      std::lock_guard<std::mutex> g(queueLock);
      if (queue.empty()) {
        // Reset under the same lock that saw the queue empty, so the next event queued posts a new
        // wake-up and none is left lying.
        wakePosted = false;
        break;
      }
      batch.swap(queue);
    }
    for (Event& e : batch) {
      Apply(e);
      if (e.node != nullptr) e.node->Release();
      if (e.other != nullptr) e.other->Release();
      for (CBindingNode* node : e.nodes) node->Release();
    }
    n += batch.size();
    {
      std::lock_guard<std::mutex> g(queueLock);
      // Counted only after the batch has been applied and its references released. With 10 applied
      // and a batch of 5, a waiter for 13 is let go at 15, not earlier.
      appliedSeq += batch.size();
    }
    batch.clear();
    applied.notify_all();
  }
  return n;
}

void CFileVirtualNodeManager::Barrier() {
  std::unique_lock<std::mutex> g(queueLock);
  // Events queued after this point are not waited for, so a busy feeder cannot hold the caller
  // here for good.
  const uint64_t target = queuedSeq;
  // The user-interface thread must drain for itself, since waiting would block the thread that
  // does the draining. Other callers have to give up modelLock first, because a handler over there
  // may need it.
  if (uiThread == std::thread::id() || uiThread == std::this_thread::get_id()) {
    g.unlock();
    DrainEvents();
    return;
  }
  applied.wait(g, [&] { return appliedSeq >= target || uiThread == std::thread::id(); });
  // The wait also ends when the user-interface thread has gone, with events still left to apply.
  if (appliedSeq < target) {
    g.unlock();
    DrainEvents();
  }
}

// Only insertions under the shown node matter to the list. A null node means that the file has no
// tree node of its own and is passed as a bare file; a null receiver is ignored even while nothing
// is shown.
void CFileVirtualNodeManager::NotifyListOfInsert(CBindingNode* node, CFileNode* file, CBindingNode* receiver) {
  if (receiver == nullptr || receiver != shownNode) return;
  Event e{Event::ListInsert};
  e.node = node;
  e.file = file;
  Queue(std::move(e));
}

bool CFileVirtualNodeManager::AddFileNode(CFileNode* node) {
  // The filter has its own lock, so a rejected node never waits for modelLock.
  if (node == nullptr || !filters.Accepts(node)) return false;
  std::lock_guard<std::recursive_mutex> g(modelLock);
  if (dirRoot == nullptr) return false;
  bool placed = false;
  CBindingNode* out = nullptr;
  CFileNode* root = nullptr;
  CBindingNode* created = dirRoot->PlaceNode(node, initialised, &out, &root);
  // A created node is announced under its parent, while a null created with a parent means the
  // file was placed without a new tree node. If both are null, the folder tree did not take it,
  // but the other two trees are still asked.
  if (created != nullptr || out != nullptr) {
    if (created != nullptr) {
      if (created->MarkAnnounced()) Queue(Event{Event::NodeAdded, kTreeFolders, 0, created, out});
      NotifyListOfInsert(created, node, out);
      // Gives back the reference that came with the new node; a queued event has taken its own.
      created->Release();
    } else {
      NotifyListOfInsert(nullptr, node, out);
    }
    placed = true;
  }
  // One vector serves all calls, which saves an allocation per file. modelLock keeps it to one
  // caller at a time.
  std::vector<CBindingNode*>& groups = placedGroups;
  groups.clear();
  typeRoot->AddFileToGroups(node, &groups, root);
  for (CBindingNode* grp : groups) {
    // A group that already has a row needs no announcement, though the list still has to hear of
    // the new file.
    if (grp->GetTreeItem() == nullptr && grp->MarkAnnounced()) {
      Queue(Event{Event::NodeChanged, kTreeTypes, 0, grp});
    }
    NotifyListOfInsert(nullptr, node, grp);
  }
  if (!groups.empty()) placed = true;
  CBindingNode* dateGroup = nullptr;
  dateRoot->AddFileNodeIn(node, root, &dateGroup);
  if (dateGroup != nullptr) {
    if (dateGroup->GetTreeItem() == nullptr && dateGroup->MarkAnnounced()) {
      Queue(Event{Event::NodeChanged, kTreeDates, 0, dateGroup});
    }
    NotifyListOfInsert(nullptr, node, dateGroup);
    placed = true;
  }
  // True as soon as one of the three trees took the file.
  return placed;
}

void CFileVirtualNodeManager::AddRoot(CFileNode* root, bool (*visitor)(CFileNode*, void*), void* context,
                                      bool bWalk) {
  if (root == nullptr) return;
  // A flat root is only added to the folder tree: no events are queued, no descendants are placed
  // and an earlier result is not cleared.
  if (!bWalk) {
    std::lock_guard<std::recursive_mutex> g(modelLock);
    if (dirRoot != nullptr) dirRoot->AddFlatRoot(root);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> g(modelLock);
    if (dirRoot == nullptr) return;
    // Only the first walked root clears; later ones join the same result. The flag has to be set
    // before the walk, since AddFileNode hands it to PlaceNode.
    if (!initialised) {
      ClearLocked();
      CBindingNode* active = GetActiveRoot();
      // Chosen anew because clearing dropped the old one; without it the list would hear of no
      // insertion.
      shownNode = active != nullptr ? active : dirRoot;
      initialised = true;
    }
    CBindingNode* out = nullptr;
    CBindingNode* part = dirRoot->AddPartitionNode(root, &out);
    // Queued before any descendant is placed, so the partition's announcement comes ahead of those
    // of its folders.
    if (part->MarkAnnounced()) Queue(Event{Event::NodeAdded, kTreeFolders, 0, part, dirRoot});
    // A list showing the top of the folder tree gets the new partition's row, as it gets a new
    // folder's (after a search's final tree replaced its provisional one, nothing else fills it).
    NotifyListOfInsert(part, root, out);
    part->Release();
    out->Release();
  }
  // Breadth-first with one queue; each placement takes the lock itself.
  std::deque<CFileNode*> pending{root};
  while (!pending.empty()) {
    CFileNode* n = pending.front();
    pending.pop_front();
    // Parents leave the queue before their children, so a folder is placed before its contents.
    // Children are queued even when the filter rejects their parent.
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) pending.push_back(c);
    // The root was placed above as a partition. The visitor still sees it, and a false from the
    // visitor ends the whole walk, not just one branch.
    if (n != root) AddFileNode(n);
    if (visitor != nullptr && !visitor(n, context)) break;
  }
}

bool CFileVirtualNodeManager::RemoveRoot(CFileNode* root) {
  // The views are told to let go first, ahead of the events that name the removed nodes.
  for (int t : {kTreeFolders, kTreeTypes, kTreeDates}) Queue(Event{Event::BeforeRemove, t});
  Queue(Event{Event::ListClear});
  std::vector<CBindingNode*> removed;
  {
    std::lock_guard<std::recursive_mutex> g(modelLock);
    if (dirRoot != nullptr) {
      dirRoot->CollectPartitionNodes(root, &removed);
      // The event names the nodes after the tree has let go of them: it must hold them from
      // before, or a node that nothing else held (its insertion already applied) is freed first.
      for (CBindingNode* n : removed) n->AddRef();
      Event e{Event::NodesRemoved, kTreeFolders};
      e.nodes = removed;
      // The shown node may lie below the removed root, so it is dropped unless it is one of the
      // three tree roots, which stay.
      if (shownNode != nullptr && shownNode != dirRoot && shownNode != typeRoot && shownNode != dateRoot) {
        shownNode = nullptr;
      }
      dirRoot->RemoveRootNodes(root);
      typeRoot->RemoveRootFiles(root);
      dateRoot->RemoveRootFiles(root);
      Queue(std::move(e));
      // The queued event now holds its own references, so the temporary ones can go.
      for (CBindingNode* n : removed) n->Release();
      // No nodes are named here: the type and date trees only lost files, and the event tells
      // their views to look again.
      Queue(Event{Event::NodesRemoved, kTreeTypes});
      Queue(Event{Event::NodesRemoved, kTreeDates});
    }
  }
  // Outside the lock, so the user-interface thread can finish. Afterwards the events queued so
  // far, with their uncounted file pointers, have been worked off. The result is false in every
  // case.
  Barrier();
  return false;
}

void CFileVirtualNodeManager::SetRootName(const std::string& title) {
  std::lock_guard<std::recursive_mutex> g(modelLock);
  if (dirRoot == nullptr) return;
  dirRoot->SetTitle(title);
  Queue(Event{Event::Title, kTreeFolders, 0, dirRoot});
}

void CFileVirtualNodeManager::UpdateNode(CFileNode* node) {
  std::lock_guard<std::recursive_mutex> g(modelLock);
  if (dirRoot == nullptr) return;
  CBindingNode* found = dirRoot->FindNodeForFileNode(node);
  // A node without a row has nothing to redraw.
  if (found != nullptr && found->GetTreeItem() != nullptr) Queue(Event{Event::NodeChanged, kTreeFolders, 1, found});
}

void CFileVirtualNodeManager::SetShownNode(CBindingNode* node) {
  // Takes effect here at once, while the list learns of it through the queue. Insertions reported
  // afterwards are queued behind that event, so they reach the list when it already shows the
  // right node.
  shownNode = node;
  Queue(Event{Event::ListShow, 0, 0, node});
}

void CFileVirtualNodeManager::SetScanning(bool bScanning) {
  IListModel* list = listModel;
  if (bScanning) {
    // Before the lock: a loader that is finishing may need it.
    if (list != nullptr) list->SuspendLoading(true);
    std::lock_guard<std::recursive_mutex> g(modelLock);
    if (shownNode == nullptr) {
      CBindingNode* active = GetActiveRoot();
      SetShownNode(active != nullptr ? active : dirRoot);
    }
    return;
  }
  bool any = false;
  {
    std::lock_guard<std::recursive_mutex> g(modelLock);
    // Queues the shown type or date group once more, so the list sets it again after the scan;
    // folders are left as they are.
    if (shownNode != nullptr && shownNode->GetTreeKind() != kTreeFolders) SetShownNode(shownNode);
  }
  if (list != nullptr) list->SuspendLoading(false);
  {
    std::lock_guard<std::recursive_mutex> g(modelLock);
    if (dirRoot == nullptr) return;
    // Check states go from the folder tree to the file nodes before the summary is reported.
    Commit();
    const int c = dirRoot->GetCheck();
    any = c == kPartlyChecked || c == kChecked;
  }
  // Called after the lock is released, so the receiver may call back in from another thread
  // without blocking.
  if (onChecked) onChecked(any);
}

void CFileVirtualNodeManager::Clear() {
  // ClearLocked does not wait, which is why AddRoot can call it while holding modelLock. The
  // waiting is added here, after that lock has been given up.
  ClearLocked();
  Barrier();
}

void CFileVirtualNodeManager::ClearLocked() {
  {
    std::lock_guard<std::recursive_mutex> g(modelLock);
    // A new scan's dates follow the zone as it is now.
    ReloadBrowserTimeZone();
    if (dirRoot != nullptr) dirRoot->Clear();
    if (typeRoot != nullptr) typeRoot->Clear();
    if (dateRoot != nullptr) dateRoot->Clear();
    for (int t : {kTreeFolders, kTreeTypes, kTreeDates}) Queue(Event{Event::ResetTree, t});
    // The root objects stay and only their contents go, but a shown node below them would no
    // longer be valid.
    shownNode = nullptr;
    filters.Clear();
    Queue(Event{Event::ListClear});
  }
}

void CFileVirtualNodeManager::Commit() {
  std::lock_guard<std::recursive_mutex> g(modelLock);
  if (dirRoot != nullptr) dirRoot->SyncCheckToFileNodes();
}

void CFileVirtualNodeManager::Click(CBindingNode* node, int state) {
  std::lock_guard<std::recursive_mutex> g(modelLock);
  if (node == nullptr) return;
  node->OnCheckChanged(state, true, true);
  // The trees show the same files, so a click in one leaves the others' check images out of date.
  // They are only marked here and recompute at their next refresh.
  MarkOtherTreesDirty(false);
}

void CFileVirtualNodeManager::ReportCheckSummary(bool bRecompute, bool bAnyChecked) {
  bool any = bAnyChecked;
  {
    std::lock_guard<std::recursive_mutex> g(modelLock);
    if (bRecompute) {
      CBindingNode* root = GetActiveRoot();
      // Partly checked counts as something checked. Without an active root the caller's value
      // stands.
      if (root != nullptr) any = root->GetCheck() != kUnchecked;
    }
  }
  if (onChecked) onChecked(any);
}

void CFileVirtualNodeManager::RelabelGroups() {
  std::lock_guard<std::recursive_mutex> g(modelLock);
  const GroupLabels labels = GetGroupLabels();
  // Changes the groups' labels only. No event is queued, so rows keep their old text until they
  // are relabelled.
  if (dateRoot != nullptr) dateRoot->Relabel(labels);
  if (typeRoot != nullptr) typeRoot->Relabel(labels);
}

void CFileVirtualNodeManager::UpdateShownCheck() {
  std::lock_guard<std::recursive_mutex> g(modelLock);
  if (shownNode != nullptr) shownNode->UpdateCheck();
}

void CFileVirtualNodeManager::MarkOtherTreesDirty(bool bAll) {
  for (ITreeWindow* t : trees) {
    if (t == nullptr) continue;
    // Without an active tree nothing is marked unless bAll is set.
    if (bAll || (activeTree != nullptr && t->GetKind() != activeTree->GetKind())) t->SetDirty();
  }
}

void CFileVirtualNodeManager::RefreshCheckImage(CBindingNode* node) {
  const int k = node->GetTreeKind();
  // Skips the queue when no view could use the event.
  if (k < 0 || k > 2 || trees[k] == nullptr) return;
  Queue(Event{Event::CheckImage, k, 0, node});
}

void CFileVirtualNodeManager::ListSetRowCheck(CBindingNode* node, int state) {
  if (listModel != nullptr) Queue(Event{Event::ListRow, 0, state, node});
}

void CFileVirtualNodeManager::ListSetAllRows(int state) {
  if (listModel != nullptr) Queue(Event{Event::ListAll, 0, state});
}

// Writes one line per node, parents before children, as label, count and check state with two
// spaces per level: a checked group of 12 files directly below a root reads "  Images|12|3". Type
// and date groups without files are left out, but the roots are written even when empty.
std::string CFileVirtualNodeManager::Dump() {
  std::lock_guard<std::recursive_mutex> g(modelLock);
  std::string out;
  for (CBindingNode* root : {static_cast<CBindingNode*>(typeRoot), static_cast<CBindingNode*>(dateRoot),
                             static_cast<CBindingNode*>(dirRoot)}) {
    if (root == nullptr) continue;
    std::vector<std::pair<CBindingNode*, int>> stack{{root, 0}};
    while (!stack.empty()) {
      auto [n, depth] = stack.back();
      stack.pop_back();
      if (depth > 0 && n->GetTreeKind() != kTreeFolders && n->IsEmpty()) continue;
      std::vector<CFileNode*> files;
      n->CollectFileNodes(&files);
      out += std::string(static_cast<size_t>(depth) * 2, ' ');
      out += n->GetTreeKind() == kTreeFolders ? n->GetDisplayName() : static_cast<CFileVirtualNode*>(n)->GetLabel();
      out += "|" + std::to_string(n->GetTreeKind() == kTreeFolders ? static_cast<int>(files.size()) : n->GetEntryCount());
      out += "|" + std::to_string(n->GetCheck()) + "\n";
      const std::vector<CBindingNode*>* kids = n->GetChildList();
      if (kids == nullptr) continue;
      // Folders by label so that the dump does not depend on the scan's order.
      std::vector<CBindingNode*> sorted(kids->begin(), kids->end());
      if (n->GetTreeKind() == kTreeFolders) {
        std::sort(sorted.begin(), sorted.end(),
                  [](CBindingNode* a, CBindingNode* b) { return a->GetDisplayName() < b->GetDisplayName(); });
      }
      // Pushed in reverse so that the stack gives them back in order. Type and date groups keep
      // the order of their child list.
      for (auto it = sorted.rbegin(); it != sorted.rend(); ++it) stack.push_back({*it, depth + 1});
    }
  }
  return out;
}

}  // namespace FileSelCtrl
