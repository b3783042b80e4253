// The right pane: the command strip on top and the details list below it. The icon view, its
// select-all bar and the preview pane come with the previews; their commands reach the hooks.
#pragma once

#include <QFont>

#include <array>
#include <functional>

#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/FileSelToolTip.h"

namespace FileSelCtrl {

class CFileListCtrl;
class CFileSelScrollWnd;
class FileList_Item;

class CWndRightCommand : public CWndBaseContainer {
 public:
  enum : int { kIconView = 4011, kDetails = 4012, kPreviewPane = 4013, kPreview = 4014 };
  explicit CWndRightCommand(QWidget* parent = nullptr);
  CButtonEx* Button(int id);
  // The order the buttons stand in, left to right.
  static constexpr std::array<int, 4> kOrder{kPreview, kIconView, kDetails, kPreviewPane};
  void ReloadText(const QFont& font);
  // Ready: the preview pane's button checked and shown; not ready: details, and only the
  // details button enabled.
  void SetReady(bool ready);
  // The command of a button (also what a click sends).
  std::function<void(int)> onCommand;

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;

 private:
  std::array<CButtonEx*, 4> buttons{};  // 4011..4014
};

class CWndRightView : public CWndBaseContainer {
 public:
  static constexpr int kMinList = 55, kMinPreview = 275;
  explicit CWndRightView(QWidget* parent = nullptr);
  ~CWndRightView() override;

  void LoadLayout(const TiXmlElement* root) override;
  int ClampSplitter(int position) override;
  void Layout(bool byUser, int position) override;

  void SetReady(bool ready);
  void ReloadText();
  // Back to an empty list (the entry's reset).
  void Clear();
  void ShowListCheck(bool checked);
  void SetListCheck(int state);
  void EnableListCheck(bool enable);
  void OnCommand(int id);
  void SetPreviewItem(FileList_Item* item) { if (previewItemHook) previewItemHook(item); }
  void ClearPreview() { SetPreviewItem(nullptr); }
  void PreviewCurrent() { if (previewCurrentHook) previewCurrentHook(); }
  void PreviewItem(FileList_Item* item) { if (previewHook) previewHook(item); }
  void ShowPreviewPane(bool show);
  bool PreviewPaneShown() const { return previewShown; }

  CWndRightCommand* Strip() { return strip; }
  CFileListCtrl* List() { return list; }
  CFileSelScrollWnd* ListHost() { return host; }

  // What the previews capability fills in: the preview pane's width (0 while it has none), the
  // preview of the current or a given item, the preview pane's item, the icon view.
  std::function<int()> previewPaneWidthHook;
  std::function<void()> previewCurrentHook;
  // Run after the pane read the layout file's values (at creation and after a language switch).
  std::function<void()> layoutHook;
  std::function<void(FileList_Item*)> previewHook;
  std::function<void(FileList_Item*)> previewItemHook;
  std::function<void(bool)> showPreviewPaneHook;
  std::function<void(bool)> viewModeHook;

 protected:
  void resizeEvent(QResizeEvent*) override;

 private:
  void MakeFont();
  CWndRightCommand* strip;
  CFileListCtrl* list;
  CFileSelScrollWnd* host;
  bool previewShown = false;
  int previewWidth = 0;
  QFont paneFont;
};

// A font of the layout file's font group (a size of 0 keeps the default font's size).
QFont FontOfGroup(const struct FontGroup& group);

}  // namespace FileSelCtrl
