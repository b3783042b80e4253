// What the results screen does to recover the checked files or one file and to save the scan
// result, and what the main dialog does to load one: the questions, the dialogs and their workers
// in the right order. The screen keeps one object and calls it from its commands and from the
// browser's sink.
#pragma once

#include <ctime>
#include <functional>
#include <string>

#include "app/core/ExportOutcome.h"
#include "platform/WindowHandle.h"

class CFileNode;
class RecoveryGraph;
namespace FileSelCtrl {
class CFileSelCtrl;
}

// The answers of Recover.
enum : int {
  kRecoverEnded = 0,        // the run ended (its result dialog, when any, was shown)
  kRecoverNothing = -1,     // no root, or a file without properties
  kRecoverDeclined = -2,    // the user declined a question or a dialog
  kRecoverRefused = -3,     // the target check refused the path
};

class RecoveryActions {
 public:
  struct Hooks {
    // Local time for the folder and file names (default: localtime_r of now).
    std::function<std::tm()> localTime;
    // The browser's loaders: true stops them before a run of all checked files, false lets them
    // go on (the screen supplies it; none by default).
    std::function<void(bool suspend)> suspendLoading;
    // Serves the window queue while the scan worker is being parked (default: Qt's and the
    // layer's queues).
    std::function<void()> pump;
    // Shows the result of a run not cancelled (default: the result dialog, modal over owner).
    std::function<void(HWND owner, const std::string& folder, const nvk::app::ExportOutcome& outcome)> showResult;
  };

  RecoveryActions(RecoveryGraph& graph, FileSelCtrl::CFileSelCtrl* browser, Hooks hooks = {});

  // The checked files (node null) or one file, with the screen's window as owner.
  int Recover(HWND owner, CFileNode* node);
  int RecoverNode(HWND owner, CFileNode* node) { return Recover(owner, node); }
  // The one-file target's check: 0 passes (also for no node, no path, no properties).
  int CheckSaveTarget(CFileNode* node, const std::string& path);
  // Saves the scan result: 1 saved, 0 failed, -1 the user cancelled a choice or the save; the
  // answer box follows unless cancelled.
  int SaveScanResult(HWND owner);
  // The device went away: the open export or save dialog cancels at once, without a question.
  void CancelOpenDialog();

 private:
  RecoveryGraph& m_graph;
  FileSelCtrl::CFileSelCtrl* m_browser;
  Hooks m_hooks;
  HWND m_openDialog = nullptr;
};

// The results screen's suspendLoading: while an export runs, the thumbnail loaders of both lists
// stop (suspending waits until neither is inside a recovery of its own) and the item loader reads
// only the file lists the browser model keeps. A suspension already in force (a running scan's)
// is left as it is, and only a suspension this one took is lifted.
std::function<void(bool suspend)> BrowserLoaderSuspension();

// Gives the results screen its recovery and save: one object over the program's driver and
// browser, called through the screen's hooks.
void InstallResultsScreenRecovery();

// The load dialog over the owner for the path: 1 loaded, 2 cancelled by the user, 0 failed (the
// main dialog shows "ImportFailed"). The result goes to the program's driver and browser.
int LoadScanResultDialog(HWND owner, const std::string& path);

// Where the file choosers open (Save Scan, Load, a single file's save before any folder was
// accepted): the desktop user's documents folder (their home when they keep none), "/" when not
// known. Never the program's current folder, which may lie on the scanned volume.
std::string DefaultSaveFolder();
