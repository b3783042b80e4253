// The folder tree of the target-folder dialog: the desktop, the home, "Computer" with the mounted
// file systems and their free space, and the folders below, filled as the user expands them. The
// client window hears of every selection with the folder's real path (links resolved), or an
// empty path for "Computer", which has none.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/WinTypes.h"
#include "platform/gui/Controls.h"
#include "ui_toolkit/ShellFolderSource.h"

using nvk::gui::HTREEITEM;

// A member function of the client window taking the selected path.
using LPFUNTREESELCHANGED = void (nvk::gui::Window::*)(std::string);

class CShellTreeCtrl : public nvk::gui::TreeCtrl {
 public:
  static constexpr const char* kRuntimeClassName = "CShellTreeCtrl";
  // Indexes of the image list, and the one overlay.
  enum Image { kImgFolder, kImgOpenFolder, kImgDrive, kImgRemovable, kImgNetwork, kImgComputer, kImgHome,
               kImgDesktop, kImgFile, kImgCount };
  static constexpr int kLinkOverlay = 1;

  CShellTreeCtrl();
  explicit CShellTreeCtrl(nvk::ui::ShellFolderSeams seams);
  ~CShellTreeCtrl() override;

  void SetSelChangedCallback(LPFUNTREESELCHANGED lpFunSelChanged, nvk::gui::Window* pWndClient);
  // Deletes every item, then shows the desktop root, expanded; files as leaves too unless
  // bFoldersOnly.
  void PopulateTree(BOOL bFoldersOnly);
  // Expands "Computer" (or, when the root has no such child, its last child).
  void ExpandMyComputer();
  // Opens the folders down to an absolute path and returns its item, or null when the tree does
  // not reach it (gone, hidden, on a network share, or under no folder the tree shows).
  HTREEITEM ExpandToPath(const std::string& path);
  bool WithoutDesktopUser() const { return m_seams.withoutDesktopUser; }

  // The reflected notifications.
  void OnItemExpanding(NMHDR* pNMHDR, LRESULT* pResult);
  void OnSelChanged(NMHDR* pNMHDR, LRESULT* pResult);
  void OnDeleteItem(NMHDR* pNMHDR, LRESULT* pResult);

  // What an item stands for; null for an unknown handle.
  const nvk::ui::ShellItem* GetShellItem(HTREEITEM item) const;
  // The item of a path among the items made so far (the first found), or null.
  HTREEITEM FindItemByPath(const std::string& path) const;
  HTREEITEM GetComputerItem() const;
  // The box network answers come through (tests follow it to see the last worker finish).
  std::weak_ptr<nvk::ui::NetworkAnswers> NetworkAnswerBox() const { return m_answers; }

  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;

 protected:
  bool OnReflectedNotify(UINT code, NMHDR* header, LRESULT* result) override;

 private:
  struct Node {
    nvk::ui::ShellItem item;
    HTREEITEM handle = nullptr;
    bool filled = false;
    std::string spaceText;
  };

  void EnsureAnswerBox();
  Node* NodeOf(HTREEITEM item) const;
  HTREEITEM AddItem(HTREEITEM parent, nvk::ui::ShellItem item);
  void AddChildren(HTREEITEM parent, std::vector<nvk::ui::ShellItem> children);
  void FillChildren(HTREEITEM item);
  void FillSpaceTexts(HTREEITEM computer);
  void ShowDriveText(Node& node);
  void HandOut(const std::string& path);
  void TakeNetworkAnswers();
  void MakeImageLists();
  int ImageOf(const nvk::ui::ShellItem& item, bool selected) const;

  nvk::ui::ShellFolderSeams m_seams;
  LPFUNTREESELCHANGED m_callback = nullptr;
  nvk::gui::Window* m_client = nullptr;
  bool m_foldersOnly = true;
  std::vector<nvk::platform::MountEntry> m_mounts;
  std::vector<std::string> m_networkMounts;
  std::string m_computerText;
  nvk::ui::DesktopNamespace m_namespace;
  std::map<uint64_t, std::unique_ptr<Node>> m_nodes;  // by token, the item's data
  uint64_t m_nextToken = 1;
  uint64_t m_selectionQuery = 0;
  uint64_t m_selectionToken = 0;
  std::shared_ptr<nvk::ui::NetworkAnswers> m_answers;
  bool m_imagesMade = false;
  bool m_rebuilding = false;
};
