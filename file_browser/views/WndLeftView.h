// The browser's left pane: the tab strip ("Path", "Type", "Time" and, while a name search has
// results, "Search") over the three trees, each in a host with skinned scroll bars; one tree at a
// time is visible. The tab choice itself is CLeftPaneTabs; this pane carries it out.
#pragma once

#include <QWidget>

#include <functional>

#include "file_browser/ViewRules.h"
#include "file_browser/views/FileSelScrollBar.h"
#include "file_browser/views/FileTreeCtrl.h"
#include "file_browser/views/WndTabCtrl.h"

namespace FileSelCtrl {

class CWndLeftView : public QWidget, private ILeftPaneHost {
 public:
  enum { kTabPath = 1, kTabType = 2, kTabTime = 3, kTabSearch = 4 };
  explicit CWndLeftView(QWidget* parent = nullptr);
  ~CWndLeftView() override;

  // Builds the strip, the trees in their hosts and the three tree tabs, and shows "Path". The
  // model must have its roots.
  bool Create(CFileVirtualNodeManager* manager);
  // The tab captions from the layout values, and the strip's font.
  void LoadLayout();
  void SelectTab(int id);
  bool ShowSearchTab(int id);
  bool CloseTab(int id);
  void SetInSearchMode(bool b) { inSearchMode = b; }
  bool IsInSearchMode() const { return inSearchMode; }
  // After a language change: the captions again, and the ready trees relabelled.
  void ReloadText();
  // Every tree (the container's own SetReady).
  void SetReady(bool ready);

  int StripHeight() const;
  int ShownTree() const { return tabs.ShownTree(); }  // 0 none, 1..3, -1 search
  int CurrentTabId() const { return tabs.CurrentTabId(); }
  CWndTabCtrl* TabStrip() { return strip; }
  // Tab id 1..3 → its tree and its scroll host.
  CFileTreeCtrl* Tree(int id);
  CFileSelScrollWnd* TreeHost(int id);
  CFilePathTreeCtrl* PathTree() { return pathTree; }
  CFileTypeTreeCtrl* TypeTree() { return typeTree; }
  CFileTimeTreeCtrl* TimeTree() { return timeTree; }

  // The container's search mode (it calls SetInSearchMode back); unset: the pane keeps the flag.
  std::function<void(bool)> onSearchMode;
  // The browser host learns that the search tab closed.
  std::function<void()> onSearchClosed;

 protected:
  void resizeEvent(QResizeEvent* e) override;

 private:
  // ILeftPaneHost
  void SetViewMode(bool search) override;
  void SetSearchMode(bool on) override;
  void ShowSearchResults() override;
  void ShowTree(int tree, bool show) override;
  bool IsTreeDirty(int tree) override;
  void RefreshCheckImages(int tree) override;
  void ActivateTree(int tree) override;
  void OnSearchClosed() override;
  bool StripAddTab(int id) override;
  bool StripRemoveTab(int id) override;
  void StripSetActive(int id) override;

  void PlaceChildren();

  CFileVirtualNodeManager* manager = nullptr;
  CWndTabCtrl* strip;
  CFilePathTreeCtrl* pathTree;
  CFileTypeTreeCtrl* typeTree;
  CFileTimeTreeCtrl* timeTree;
  CFileSelScrollWnd* hosts[3] = {nullptr, nullptr, nullptr};
  CLeftPaneTabs tabs;
  bool inSearchMode = false;
  std::string captions[4];
};

}  // namespace FileSelCtrl
