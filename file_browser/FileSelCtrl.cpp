/*
 * Passes results and commands on to the shared model, and window work to a container that may be
 * null. Result calls such as adding a root go straight to the model, so they work with no window
 * attached. Removing a root and resetting touch both sides, and there the order of the steps
 * matters. Recovery goes to the sink between a pause and a resume of the scan, while saving works
 * from a list of roots copied under the model's lock.
 */
#include "file_browser/FileSelCtrl.h"

#include <mutex>

#include "file_browser/FileSelCtrlConfig.h"
#include "model/nodes/FileNodeTreeIO.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/ProgramDir.h"

namespace FileSelCtrl {
namespace {

// Guards the pointer below, so two threads asking at once cannot each create an instance.
std::mutex g_instanceLock;
CFileSelCtrl* g_instance = nullptr;

}  // namespace

std::string GetResourceDir() { return GetModuleDir() + "Resource/"; }

CFileSelCtrl* CFileSelCtrl::GetInstance() {
  std::lock_guard<std::mutex> g(g_instanceLock);
  if (g_instance == nullptr) g_instance = new CFileSelCtrl();
  return g_instance;
}

void CFileSelCtrl::DestroyInstance() {
  CFileSelCtrl* doomed = nullptr;
  {
    std::lock_guard<std::mutex> g(g_instanceLock);
    doomed = g_instance;
    // Cleared under the lock but deleted after it is released, so the destructor never runs with
    // the mutex held. A later GetInstance creates a new object.
    g_instance = nullptr;
  }
  delete doomed;
}

CFileSelCtrl::CFileSelCtrl() = default;
CFileSelCtrl::~CFileSelCtrl() = default;

int CFileSelCtrl::SetRootName(const char* pszName) {
  GetModel()->SetRootName(pszName != nullptr ? pszName : "");
  return 1;
}

int CFileSelCtrl::AddNodes(std::vector<CFileNode*>* pNodes, uint32_t dwExtra) {
  return AddNodesEx(pNodes, nullptr, dwExtra);
}

int CFileSelCtrl::AddNodesEx(std::vector<CFileNode*>* pNodes, std::vector<CFileNode*>* pAccepted, uint32_t) {
  if (pNodes == nullptr) return 1;
  for (CFileNode* n : *pNodes) {
    // Accepted nodes are appended, so entries already in pAccepted stay. The return value is 1
    // even when the model takes none.
    if (GetModel()->AddFileNode(n) && pAccepted != nullptr) pAccepted->push_back(n);
  }
  return 1;
}

int CFileSelCtrl::AddRoot(CFileNode* pRoot, BOOL bWalk) { return AddRootEx(pRoot, nullptr, nullptr, bWalk); }

int CFileSelCtrl::AddRootEx(CFileNode* pRoot, Visitor visitor, void* pContext, BOOL bWalk) {
  GetModel()->AddRoot(pRoot, visitor, pContext, bWalk != 0);
  return 1;
}

int CFileSelCtrl::RemoveRoot(CFileNode* pRoot) {
  // The window is disabled and the panes are told before the model drops the root; input is
  // enabled again only after the removal.
  if (container != nullptr) {
    container->EnableWindow(false);
    container->OnRootRemoved();
  }
  GetModel()->RemoveRoot(pRoot);
  if (container != nullptr) container->EnableWindow(true);
  return 1;
}

void CFileSelCtrl::SetScanning(BOOL bScanning) {
  GetModel()->SetScanning(bScanning != 0);
  // The flag is inverted: bScanning 1 gives SetReady(false), 0 gives SetReady(true).
  if (container != nullptr) container->SetReady(bScanning == 0);
}

void CFileSelCtrl::UpdateNode(CFileNode* pNode) { GetModel()->UpdateNode(pNode); }

void CFileSelCtrl::AddPathFilter(const std::string& path) { GetModel()->AddPathFilter(path); }

bool CFileSelCtrl::Create() { return container != nullptr && container->Create(); }

void CFileSelCtrl::MoveWindow(int x, int y, int width, int height) {
  if (container != nullptr) container->MoveWindow(x, y, width, height);
}

void CFileSelCtrl::Refresh() {
  if (container != nullptr) container->Refresh();
}

bool CFileSelCtrl::Search(const std::string& text) {
  GetModel()->SearchByName(text);
  if (container == nullptr) return true;
  return container->ShowSearchTab(true);
}

void CFileSelCtrl::SetLanguage(int32_t id) {
  // The configuration is updated even without a container; the relayout needs both a true answer
  // from it and a container.
  if (CFileSelCtrlConfig::GetInstance()->SetLanguage(id) && container != nullptr) container->Relayout();
}

bool CFileSelCtrl::CloseSearchResults() {
  if (container == nullptr) return false;
  return container->CloseSearchResults();
}

void CFileSelCtrl::RecoverNode(CFileNode* pFile) {
  if (pFile == nullptr || sink == nullptr) return;
  RecoveryGraph* graph = RecoveryGraph::GetInstance();
  graph->Pause(1);
  // The result trees are read only once the scan worker stands still; the queue is served
  // meanwhile so that a worker waiting for the views can get there.
  // A worker that cannot be parked (no pause in force) keeps its trees: nothing is recovered.
  if (graph->WaitUntilParked([this] { GetModel()->DrainEvents(); })) sink->RecoverNode(pFile);
  // Runs whether or not the worker parked, so the pause taken above is matched on both paths.
  graph->Pause(0);
}

void CFileSelCtrl::Reset() {
  GetModel()->Clear();
  if (container != nullptr) container->ResetPanes();
  GetModel()->SetInitialised(false);
  // Ready is withdrawn last, after the model and the panes have been emptied.
  if (container != nullptr) container->SetReady(false);
}

void CFileSelCtrl::CommitSelection() { GetModel()->Commit(); }

// A non-empty flat list wins; otherwise the directory root's children are used, skipping those
// without a bound node: three children with one unbound give two roots. The result holds plain
// pointers and does not keep the nodes alive.
std::list<CFileNode*> CFileSelCtrl::ListedRoots() {
  std::list<CFileNode*> roots;
  CFileVirtualNodeManager* model = GetModel();
  std::lock_guard<std::recursive_mutex> g(model->GetLock());
  CSystemRootNode* dir = model->GetDirectoryRoot();
  if (dir == nullptr) return roots;
  const std::vector<CFileNode*>* flat = dir->GetFileSystemNodes();
  if (flat != nullptr && !flat->empty()) {
    roots.assign(flat->begin(), flat->end());
  } else {
    for (CBindingNode* c : *dir->GetChildList()) {
      if (c->GetBoundNode() != nullptr) roots.push_back(c->GetBoundNode());
    }
  }
  return roots;
}

bool CFileSelCtrl::HasListedTrees() { return !ListedRoots().empty(); }

bool CFileSelCtrl::SaveScanResult(IRSData* pData, IDIRBuildCallback* pCallback) {
  if (pData == nullptr || pCallback == nullptr) return false;
  return SaveFileNodeTree(ListedRoots(), pData, pCallback);
}

bool CFileSelCtrl::LoadScanResult(IRSData* pData, IDIRBuildCallback* pCallback, std::list<CFileNode*>* pRoots) {
  // The roots go to the caller's list; this method does not itself add them to the model.
  if (pData == nullptr || pCallback == nullptr || pRoots == nullptr) return false;
  return LoadFileNodeTree(pData, *pRoots, pCallback);
}

}  // namespace FileSelCtrl
