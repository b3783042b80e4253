// The dialogs of recovering and of saving and loading a scan result: the target-folder choice,
// the export progress (its worker writes the files) and its result, and the small progress
// dialog whose worker saves or loads a scan result. Workers only store into atomics and post;
// the windows repaint from their timers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/core/ExportOutcome.h"
#include "app/core/ExportRun.h"
#include "app/core/ImportRun.h"
#include "ui_toolkit/qt/HomeBaseDialog.h"

class CShellTreeCtrl;
class QPlainTextEdit;
class RecoveryGraph;

// Posted to an open export or scan-result dialog when its device went away: it cancels at once,
// without the cancel question.
inline constexpr UINT kWmCancelWithoutAsking = 0x8000 + 0x43;

class SelExportPathDlg : public HomeBaseDialog {
 public:
  SelExportPathDlg(HWND owner, RecoveryGraph& graph);
  ~SelExportPathDlg() override;
  bool OnInitDialog() override;
  bool OnCommand(WPARAM wParam, LPARAM lParam) override;
  bool PreTranslateMessage(MSG* msg) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  int DrawBackground(HDC dc) override;
  int DrawForeground(HDC dc) override;
  // The check of the OK command; 0 accepts the selected path.
  int CheckPath();
  const std::string& SelectedPath() const { return m_selected; }
  void SetSelectedPath(std::string path) { m_selected = std::move(path); }
  CShellTreeCtrl* Tree() const { return m_tree.get(); }
  // The note under the tree, as its lines are drawn (two for Spanish).
  std::vector<std::string> NoteLines() const;

 private:
  void OnSelChanged(std::string path);

  RecoveryGraph& m_graph;
  std::string m_selected;
  std::unique_ptr<CShellTreeCtrl> m_tree;
};

class ExportProgress : public HomeBaseDialog {
 public:
  ExportProgress(HWND owner, nvk::app::ExportRequest request);
  ~ExportProgress() override;
  bool OnInitDialog() override;
  bool OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  int DrawBackground(HDC dc) override;
  int DrawForeground(HDC dc) override;

  nvk::app::ExportProgressState& State() { return m_state; }
  // After DoModal: the worker's run (result, folder, report).
  const nvk::app::ExportRunResult& Run() const { return m_run; }
  int PaintedPercent() const { return m_painted; }
  // The file name the dialog shows now (it follows the worker on its timer).
  const std::string& PaintedName() const { return m_name; }
  // The width of the bar's filled part for a percent (never past the frame).
  static int FilledWidth(int percent);

 private:
  void JoinWorker();

  nvk::app::ExportRequest m_request;
  nvk::app::ExportProgressState m_state;
  nvk::app::ExportRunResult m_run;
  std::thread m_worker;
  int m_painted = 0;
  uint32_t m_nameSerial = 0;
  std::string m_name;
};

class ExportResult : public HomeBaseDialog {
 public:
  ExportResult(HWND owner, std::string folder, nvk::app::ExportOutcome outcome);
  bool OnInitDialog() override;
  bool OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  int DrawBackground(HDC dc) override;
  int DrawForeground(HDC dc) override;
  const std::string& TitleText() const { return m_title; }
  const std::string& CountsText() const { return m_counts; }
  // The rows of the files not done, as listed.
  const std::vector<std::string>& Rows() const { return m_rows; }
  bool LinkShown() const;
  const std::string& Folder() const { return m_folder; }

 private:
  std::string m_folder;
  nvk::app::ExportOutcome m_outcome;
  std::string m_title;
  std::string m_counts;
  std::vector<std::string> m_rows;
  QPlainTextEdit* m_list = nullptr;
};

// The rows the result lists: at most this many; the log has them all.
inline constexpr size_t kMaxListedNotDone = 300;
// The row of a file not done, in the chosen language; forLog: in the log's English.
std::string NotDoneRow(const RecoveredFileReport& entry, bool forLog = false);
// The row of the checked files the run never reached ("RecoveryNotAttempted").
std::string NotAttemptedRow(size_t count, bool forLog = false);
// "RecoveryCounts" with its four numbers put in.
std::string RecoveryCountsText(const nvk::app::ExportOutcome& outcome);

class SaveRestoreScanResult : public HomeBaseDialog {
 public:
  // work runs on the worker with the dialog's progress and answers 1 done, 2 cancelled, else 0.
  using Work = std::function<int(nvk::app::TreeProgress& progress, HWND dialog)>;
  SaveRestoreScanResult(HWND owner, bool exportMode, Work work, std::function<void()> onCancel = {});
  ~SaveRestoreScanResult() override;
  bool OnInitDialog() override;
  bool OnCommand(WPARAM wParam, LPARAM lParam) override;
  LRESULT WndProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  int DrawBackground(HDC dc) override;
  int DrawForeground(HDC dc) override;
  // After DoModal: the worker's answer, and whether the user cancelled.
  int Result() const { return m_result; }
  bool Cancelled() const { return m_progress.Cancelled(); }
  int PaintedPercent() const { return m_painted; }
  const std::string& Title() const { return m_title; }

  // Sent by a load worker: asks the user whether the stored image at the path may be opened.
  static bool AskImagePath(HWND dialog, const std::string& path);

 private:
  void JoinWorker();
  void CancelNow();

  bool m_export;
  Work m_work;
  std::function<void()> m_onCancel;
  nvk::app::TreeProgress m_progress;
  std::thread m_worker;
  std::atomic<int> m_result{0};
  int m_painted = 0;
  std::string m_title;
};
