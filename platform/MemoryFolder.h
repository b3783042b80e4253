// Where the program keeps private copies of found files that it only reads back (thumbnails,
// previews, documents handed to a viewer). Such a copy must never land on a disk: on a usual
// desktop the temporary folders and the program lie on the very volume being recovered, and
// every byte written there may take a free cluster that still holds a deleted file. Only a file
// system that lives in memory (tmpfs, ramfs) and that writes to no disk and no image file is
// taken; when none is found there is no copy at all.
#pragma once

#include <string>
#include <vector>

#include "platform/TargetDevice.h"

namespace nvk::platform {

// Whether the folder exists (links followed), is a folder, lies on tmpfs or ramfs, and its file
// system reaches no disk range and no image file (ResolveTargetStorage gives nothing).
bool IsMemoryBackedFolder(const std::string& path, const StorageTables& tables = {});

// The folders tried for private copies, in order: $TMPDIR, the desktop user's runtime folder
// ($XDG_RUNTIME_DIR of the desktop user's environment, else /run/user/<uid>), our own
// $XDG_RUNTIME_DIR, /dev/shm, /run/user/<our uid>, /tmp. Only absolute paths; no check made.
std::vector<std::string> PrivateCopyFolderCandidates();

// The first candidate that is memory-backed ("" when none is).
std::string FindMemoryBackedFolder(const StorageTables& tables = {});

// Points $XDG_RUNTIME_DIR at a private folder (ours, mode 0700) in memory before the window
// toolkit starts: without one it makes "$TMPDIR/runtime-<user>", as root under sudo usually
// /tmp on the volume being recovered. Kept: a $XDG_RUNTIME_DIR that already is such a folder;
// else /run/user/<our uid> when we own it, else "norvikware-runtime-<uid>" made private on /run
// or /dev/shm (or the first memory folder the private copies would take). A relative
// $WAYLAND_DISPLAY is made absolute first, so that the display stays reachable. Returns the
// folder in force, "" when no folder in memory could be had (the variable is then left alone).
std::string UseMemoryRuntimeFolder();

}  // namespace nvk::platform
