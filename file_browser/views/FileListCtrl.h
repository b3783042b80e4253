// The details list: an owner-data table over the current list model's rows (read by index, never
// copied), with its own row look, check boxes, empty-list texts and a sorting header.
#pragma once

#include <QAbstractTableModel>
#include <QHeaderView>
#include <QMenu>
#include <QTableView>
#include <QTimer>

#include <map>
#include <memory>
#include <string>

#include "file_browser/FileListData.h"
#include "file_browser/ViewRules.h"
#include "file_browser/views/FileSelToolTip.h"
#include "file_browser/views/ListRowMenu.h"

namespace FileSelCtrl {

class CWndRightView;

// The date text of a row: the locale's short date and time, "Unknown" when invalid.
std::string FormatRowDate(const FileList_Item* item);

class CFileListAdapter : public QAbstractTableModel, public IListWindow {
 public:
  explicit CFileListAdapter(QObject* parent = nullptr);
  int rowCount(const QModelIndex& parent = QModelIndex()) const override;
  int columnCount(const QModelIndex& parent = QModelIndex()) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;

  // The text of a cell as the row look shows it.
  std::string CellText(int row, int column) const;
  bool Ready() const { return ready; }

  // IListWindow (user-interface thread)
  void SetItemCount(int count) override;
  void OnRowsAdded(int first, int count) override;
  void OnRowChanged(int row) override;
  void OnItemChanged(FileList_Item*) override {}
  void OnListLoaded() override;
  // The columns again after the layout changed.
  void ReloadColumns() { beginResetModel(); endResetModel(); }
  // The header's select-all box: it follows the rows only while the list has rows to check;
  // a list without rows shows it unchecked.
  void SetHeaderCheck(int state) override;
  void SetHasItems(bool has) override;
  void ClearSortMark() override { sort.ClearSortMark(); if (onHeaderChanged) onHeaderChanged(); }
  void SetReady(bool r) override;
  void ClearRows() override { SetItemCount(0); }
  void Invalidate(bool) override;
  void RedrawItems(int first, int last) override;
  void RedrawVisible(int) override { Invalidate(false); }
  void SelectRow(int row) override { if (onSelect) onSelect(row); }
  void ClearSelection() override { if (onSelect) onSelect(-1); }
  void SetRedraw(bool) override {}
  void ShowListCheck(bool checked) override { SetHeaderCheck(checked ? 3 : 1); }

  CHeaderSortState sort;
  int headerCheck = 1;
  bool hasItems = true;
  std::function<void(int)> onSelect;
  std::function<void()> onHeaderChanged;
  std::function<void(bool)> onReady;

 private:
  int count = 0;
  bool ready = true;
};

class CFileListCtrl;

// The details list's header: it draws itself (the layout's header colours, sort arrows) and
// carries the select-all check box in the first column. A click on that box checks or unchecks
// every row of the list; any other click on a column sorts by it.
class CHeaderCtrlEx : public QHeaderView {
 public:
  static constexpr int kCheckSize = 16;
  explicit CHeaderCtrlEx(CFileListCtrl* view);
  // The select-all box of the first column, in header coordinates (empty when it has none).
  QRect CheckRect() const;
  // 0 normal, 1 under the mouse, 2 pressed.
  int HoverState(int column) const;
  void ReloadFont();

 protected:
  void paintEvent(QPaintEvent* e) override;
  void paintSection(QPainter* p, const QRect& rect, int logicalIndex) const override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void leaveEvent(QEvent* e) override;

 private:
  void SetHover(int column, bool pressedLook);
  CFileListCtrl* view;
  int hoverColumn = -1;
  bool pressed = false;
};

class CFileListCtrl : public QTableView {
 public:
  static constexpr int kRowHeight = 32;
  // Menu commands of a file row.
  enum : int { kCmdRecover = kRowCmdRecover, kCmdPreview = kRowCmdPreview };
  explicit CFileListCtrl(QWidget* parent = nullptr);
  ~CFileListCtrl() override;
  CFileListAdapter* Adapter() { return adapter; }
  // The right pane that shows the selection and previews (may stay null).
  void SetHost(CWndRightView* pane) { host = pane; }
  // Attaches the current list model (its window effects arrive through the browser queue).
  void AttachModel(CFileListData* model);
  // The check box of a row in view coordinates.
  QRect CheckRect(int row) const;
  void SortByColumn(int column);
  // The header's select-all box: every row of the list checked (true) or unchecked.
  void OnHeaderCheck(bool bCheck);
  CHeaderCtrlEx* Header() const { return header; }
  void ReloadColumns();
  int SelectedRow() const;

  // Texts cut by their cells, kept while painting for the hover tip (key: row + column << 24).
  struct CutText {
    QRect rect;
    QString text;
  };
  void AddTip(int row, int column, const QRect& rect, const QString& text);
  void RemoveTip(int row, int column);
  void ClearTips() { tips.clear(); }
  const CutText* FindTip(int row, int column) const;
  CFileSelToolTip& ToolTip() { return tip; }
  // The hover tip's question: the cut text at pos (viewport coordinates), shown when there is one.
  bool ShowTipAt(const QPoint& pos);

  // The context menu of the selected row: none for folder rows or without a row.
  std::unique_ptr<QMenu> BuildContextMenu();
  void OnCommand(int id);

 protected:
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void contextMenuEvent(QContextMenuEvent* e) override;

 private:
  FileList_Item* SelectedItem() const;  // a reference the caller releases
  CFileListAdapter* adapter;
  CHeaderCtrlEx* header;
  CFileListData* attached = nullptr;
  CWndRightView* host = nullptr;
  std::map<int64_t, CutText> tips;
  CFileSelToolTip tip;
  QTimer selectFirst;
};

}  // namespace FileSelCtrl
