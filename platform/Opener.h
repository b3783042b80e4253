// ShellExecute's "open", limited to what the program opens: http and https addresses (help
// pages, links), existing folders (the export result) and the documents copied into the
// previews' viewer folder (handed to the desktop's application for their type). The opener runs
// xdg-open as the
// desktop user (through setpriv when we are root), never through a shell; anything else is
// refused and logged.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace nvk::platform {

// Why a target is accepted or refused.
enum class OpenTarget { WebAddress, Folder, ViewerFile, Refused };
OpenTarget ClassifyOpenTarget(const char* target);

// The launcher of the opener: argument vector and environment of the program to start; returns
// true when it started. Tests put a recorder here.
using OpenLauncher = std::function<bool(const std::vector<std::string>& argv, const std::vector<std::string>& env)>;
void SetOpenLauncher(OpenLauncher launcher);  // an empty function restores the real one
// The xdg-open to run (tests put a stand-in here); empty restores /usr/bin/xdg-open.
void SetXdgOpenPath(const std::string& path);

// The folder whose regular files (not links, not in subfolders) may be opened: the previews'
// private copies. Empty: none.
void SetViewerFolder(const std::string& folder);

class ChildProcess;
// Starts the opener on a file of the viewer folder without waiting for it; its exit status,
// when the caller waits for it, tells whether the desktop took the file. False when the target
// is refused or the opener could not be started.
bool StartViewerOpen(const std::string& path, ChildProcess& child);

// The argument vector that opens the target for the desktop user: xdg-open itself when we are
// not root, else setpriv with the user's uid, gid and groups in front of it.
std::vector<std::string> OpenCommandFor(const std::string& target);

}  // namespace nvk::platform

// ShellExecute's result: greater than 32 on success; 2 when the target is refused, 5 when the
// opener could not be started, 31 for a verb other than "open".
long ShellExecuteA(void* hwnd, const char* verb, const char* file, const char* parameters,
                   const char* directory, int show);
