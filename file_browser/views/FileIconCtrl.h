// The large-icons view: the current list model's rows as cells on a 132 x 136 grid, each a box
// with the picture (the row's thumbnail, else its icon), the lost-file mark, the check box and
// the name; and the select-all bar above it. The cell arithmetic is a set of pure functions.
#pragma once

#include <QAbstractScrollArea>
#include <QMenu>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include "file_browser/FileListData.h"

namespace FileSelCtrl {

inline constexpr int kIconCellWidth = 132;
inline constexpr int kIconCellHeight = 136;
inline constexpr int kIconPictureHeight = 106;
inline constexpr int kIconLabelTop = 107;
inline constexpr int kIconLabelLeft = 20;
inline constexpr int kIconCheckLeft = 4;
inline constexpr int kIconCheckTop = 115;
inline constexpr int kIconCheckSize = 12;
inline constexpr int kIconLostLeft = 2;
inline constexpr int kIconLostTop = 95;

int IconColumns(int viewWidth);
// The box of cell `index` in view coordinates, the view scrolled down by scrollY pixels.
QRect IconCellBox(int index, int columns, int scrollY);
// (width / 132 + 1) x (height / 136 + 1).
int IconCellsPerPage(int width, int height);
// The first cell the view shows, from its scroll position, within [0, count).
int IconFirstVisible(int scrollY, int columns, int count);
// Where a picture of w x h goes in a box: thumbnails one pixel further right and down.
QPoint IconPictureAt(const QRect& box, int w, int h, bool thumbnail);
QRect IconCheckRect(const QRect& box);
QRect IconLabelRect(const QRect& box);

enum class IconHit { None, Box, Check };
// The cell under a view point (-1 for none) and the part hit.
int IconHitTest(const QPoint& p, int columns, int scrollY, int count, IconHit* part);

class CFileIconCtrl : public QAbstractScrollArea, public IListWindow {
 public:
  explicit CFileIconCtrl(QWidget* parent = nullptr);

  // The empty view's texts (the browser's PreviewTexts).
  void SetTexts(const std::string& emptyDir, const std::string& loading);
  int Count() const { return m_count; }
  int Selected() const { return m_selected; }
  void SelectCell(int row);
  int FirstVisible() const;
  int CellsPerPage() const;
  bool IsReady() const { return m_ready; }
  // The tool tip of a view point: the whole name when it is cut.
  std::string TipAt(const QPoint& p) const;
  // The selection changed (the preview pane shows the row's item); Enter or a double-click.
  std::function<void(FileList_Item*)> onSelect;
  std::function<void(FileList_Item*)> onOpen;
  // The select-all bar above the view: the rows' common check state, and whether there are rows.
  std::function<void(int)> onListCheck;
  std::function<void(bool)> onEnableListCheck;

  // The context menu of the selected cell ("Recovery", "Preview"): none for folder rows or
  // without a selection. "Preview" opens the item as Enter does.
  std::unique_ptr<QMenu> BuildContextMenu();
  void OnCommand(int id);

  // IListWindow
  bool IsIconView() override { return true; }
  void SetItemCount(int count) override;
  void OnRowsAdded(int first, int count) override;
  void OnRowChanged(int) override { viewport()->update(); }
  void OnItemChanged(FileList_Item*) override { viewport()->update(); }
  void OnListLoaded() override { viewport()->update(); }
  void SetHeaderCheck(int state) override { if (onListCheck) onListCheck(state); }
  void SetHasItems(bool has) override { if (onEnableListCheck) onEnableListCheck(has); }
  void ClearSortMark() override {}
  void SetReady(bool ready) override;
  void ClearRows() override { SetItemCount(0); }
  void Invalidate(bool) override { viewport()->update(); }
  void RedrawItems(int, int) override { viewport()->update(); }
  void RedrawVisible(int) override { viewport()->update(); }
  void SelectRow(int row) override { SelectCell(row); }
  void ClearSelection() override { SelectCell(-1); }
  void SetRedraw(bool) override {}
  void ShowListCheck(bool checked) override { SetHeaderCheck(checked ? 3 : 1); }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void contextMenuEvent(QContextMenuEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  bool viewportEvent(QEvent* event) override;

 private:
  void UpdateRange();
  int Columns() const;
  FileList_Item* ItemAt(int row) const;  // one reference, or null

  int m_count = 0;
  int m_selected = -1;
  bool m_ready = true;
  std::string m_emptyDir = "This folder is empty!";
  std::string m_loading = "Loading,Please wait...";
};

// The bar above the icon view: one three-state check box for all rows and "Select all".
class CFileIconCommand : public QWidget {
 public:
  explicit CFileIconCommand(QWidget* parent = nullptr);
  void SetCaption(const std::string& caption) { m_caption = caption; update(); }
  const std::string& Caption() const { return m_caption; }
  // 1 unchecked, 2 partly, 3 checked; ignored while disabled.
  void SetCheckState(int state);
  int CheckState() const { return m_state; }
  void SetReady(bool ready) { m_ready = ready; }
  void Enable(bool enable);
  QRect CheckRect() const;
  // A click in the check box while ready and enabled: checked true for all rows.
  std::function<void(bool)> onSelectAll;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::string m_caption = "Select all";
  int m_state = 1;
  bool m_ready = false;
  bool m_enabled = true;
};

}  // namespace FileSelCtrl
