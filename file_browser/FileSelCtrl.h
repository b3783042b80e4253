// The browser's entry object: the result sink the scan driver feeds (through its proxy) and the
// host's handle on the model. Window-facing operations go to a container interface.
#pragma once

#include <list>
#include <string>
#include <vector>

#include "file_browser/FileVirtualNodeManager.h"
#include "model/scan/FileSelTree.h"

class IRSData;
class IDIRBuildCallback;
class IStorageDevice;

namespace FileSelCtrl {

// The window that holds the panes (the GUI supplies it; tests record).
class IBrowserContainer {
 public:
  virtual ~IBrowserContainer() = default;
  virtual bool Create() = 0;
  virtual void MoveWindow(int x, int y, int width, int height) = 0;
  virtual void Refresh() = 0;
  // The left pane's answer: whether the search tab was there and closed.
  virtual bool CloseSearchResults() = 0;
  virtual void Relayout() = 0;
  virtual bool ShowSearchTab(bool show) = 0;
  // Any thread: the trees and the right pane learn whether the user may act (no scan runs).
  virtual void SetReady(bool ready) { (void)ready; }
  // User-interface thread, around a root's removal and a reset.
  virtual void EnableWindow(bool enable) { (void)enable; }
  virtual void OnRootRemoved() {}
  virtual void ResetPanes() {}
};

// What the browser asks of its host (the results screen).
class IFileSelCtrlSink {
 public:
  // Any thread: true when the shown results hold a checked or partly checked item.
  virtual void OnCheckChanged(bool bAnyChecked) = 0;
  virtual void OnSearchClosed() = 0;
  virtual IStorageDevice* GetCurrentDevice(IStorageDevice** ppDevice) = 0;
  // One file (never a folder): the host runs its recovery for it.
  virtual void RecoverNode(CFileNode* pFile) = 0;

 protected:
  ~IFileSelCtrlSink() = default;
};

// The resource folder: the program folder + "Resource/".
std::string GetResourceDir();

class CFileSelCtrl : public IFileSelTree {
 public:
  static CFileSelCtrl* GetInstance();
  static void DestroyInstance();

  CFileSelCtrl();
  ~CFileSelCtrl() override;

  // IDirectoryTree
  int SetRootName(const char* pszName) override;
  int AddNodes(std::vector<CFileNode*>* pNodes, uint32_t dwExtra) override;
  int AddRoot(CFileNode* pRoot, BOOL bWalk) override;
  int RemoveRoot(CFileNode* pRoot) override;
  void SetScanning(BOOL bScanning) override;
  void UpdateNode(CFileNode* pNode) override;
  // IFileSelTree
  int AddNodesEx(std::vector<CFileNode*>* pNodes, std::vector<CFileNode*>* pAccepted, uint32_t dwExtra) override;
  int AddRootEx(CFileNode* pRoot, Visitor visitor, void* pContext, BOOL bWalk) override;
  void AddPathFilter(const std::string& path) override;

  void SetContainer(IBrowserContainer* host) { container = host; }
  IBrowserContainer* GetContainer() { return container; }
  void SetSink(IFileSelCtrlSink* host) { sink = host; }
  IFileSelCtrlSink* GetSink() { return sink; }
  bool Create();
  void MoveWindow(int x, int y, int width, int height);
  void Refresh();
  // The name search, then the left pane's search tab (its answer; true without a container).
  bool Search(const std::string& text);
  // A changed language relabels the panes.
  void SetLanguage(int32_t id);
  // False without a container; otherwise whether the left pane closed its search tab.
  bool CloseSearchResults();
  // The list's recovery command: the scan is paused, and once its worker is parked the host
  // recovers the file; the scan then goes on.
  void RecoverNode(CFileNode* pFile);
  // Empties the model; returns once the views applied it.
  void Reset();
  void CommitSelection();
  // False with a null stream or callback (the model is untouched); the store's exceptions
  // reach the caller.
  bool SaveScanResult(IRSData* pData, IDIRBuildCallback* pCallback);
  // Whether the browser lists any result tree: before it does, a scan result holds nothing and
  // SaveScanResult fails.
  bool HasListedTrees();
  bool LoadScanResult(IRSData* pData, IDIRBuildCallback* pCallback, std::list<CFileNode*>* pRoots);

  CFileVirtualNodeManager* GetModel() { return CFileVirtualNodeManager::GetInstance(); }

 private:
  // The result trees the browser lists (empty before the first one is bound).
  std::list<CFileNode*> ListedRoots();
  IBrowserContainer* container = nullptr;
  IFileSelCtrlSink* sink = nullptr;
};

}  // namespace FileSelCtrl
