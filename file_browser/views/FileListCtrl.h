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
  void SetHeaderCheck(int state) override { headerCheck = state; }
  void SetHasItems(bool has) override { hasItems = has; }
  void ClearSortMark() override { sort.ClearSortMark(); if (onHeaderChanged) onHeaderChanged(); }
  void SetReady(bool r) override;
  void ClearRows() override { SetItemCount(0); }
  void Invalidate(bool) override;
  void RedrawItems(int first, int last) override;
  void RedrawVisible(int) override { Invalidate(false); }
  void SelectRow(int row) override { if (onSelect) onSelect(row); }
  void ClearSelection() override { if (onSelect) onSelect(-1); }
  void SetRedraw(bool) override {}
  void ShowListCheck(bool) override {}

  CHeaderSortState sort;
  int headerCheck = 1;
  bool hasItems = false;
  std::function<void(int)> onSelect;
  std::function<void()> onHeaderChanged;
  std::function<void(bool)> onReady;

 private:
  int count = 0;
  bool ready = true;
};

class CFileListCtrl : public QTableView {
 public:
  static constexpr int kRowHeight = 32;
  // Menu commands of a file row.
  enum : int { kCmdRecover = 1023, kCmdPreview = 1024 };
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
  CFileListData* attached = nullptr;
  CWndRightView* host = nullptr;
  std::map<int64_t, CutText> tips;
  CFileSelToolTip tip;
  QTimer selectFirst;
};

}  // namespace FileSelCtrl
