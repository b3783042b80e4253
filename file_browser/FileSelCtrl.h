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

namespace FileSelCtrl {

// The window that holds the panes (the GUI supplies it; tests record).
class IBrowserContainer {
 public:
  virtual ~IBrowserContainer() = default;
  virtual bool Create() = 0;
  virtual void MoveWindow(int x, int y, int width, int height) = 0;
  virtual void Refresh() = 0;
  virtual void CloseSearchResults() = 0;
  virtual void Relayout() = 0;
  virtual void ShowSearchTab(bool show) = 0;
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
  bool Create();
  void MoveWindow(int x, int y, int width, int height);
  void Refresh();
  void CloseSearchResults();
  // Empties the model; returns once the views applied it.
  void Reset();
  void CommitSelection();
  // False with a null stream or callback (the model is untouched); the store's exceptions
  // reach the caller.
  bool SaveScanResult(IRSData* pData, IDIRBuildCallback* pCallback);
  bool LoadScanResult(IRSData* pData, IDIRBuildCallback* pCallback, std::list<CFileNode*>* pRoots);

  CFileVirtualNodeManager* GetModel() { return CFileVirtualNodeManager::GetInstance(); }

 private:
  IBrowserContainer* container = nullptr;
};

}  // namespace FileSelCtrl
