// What the folder tree of the target-folder dialog shows, without any window: the desktop user's
// desktop and home, "Computer" with the mounted file systems that can take files, and the
// folders below them, listed lazily. Every item holds a real path (or none, for "Computer"); the
// bytes of a path are kept as the kernel gave them and only their display text is cleaned.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/DesktopUser.h"
#include "platform/MountTable.h"
#include "platform/UserDirs.h"

namespace nvk::ui {

enum class ShellItemKind {
  kDesktop,
  kHome,
  kComputer,
  kFolder,
  kFile,
  kFixedDrive,
  kRemovableDrive,
  kNetworkDrive,
};

struct ShellItem {
  ShellItemKind kind = ShellItemKind::kFolder;
  std::string path;  // empty for "Computer"
  // What the tree shows (valid UTF-8 without control characters); for a drive, its label
  // without the space text.
  std::string text;
  bool isLink = false;       // a symbolic link to a folder (or file)
  bool hasChildren = false;  // shows an expand button before anything is listed
  bool network = false;      // on a network mount: every query of it runs on a worker
};

// ---- folders ----------------------------------------------------------------------------------

struct RawDirEntry {
  std::string name;
  bool isFolder = false;  // else a regular file
  bool isLink = false;
  bool network = false;   // a link into a network mount, taken for a folder without a look
};
// Lists a folder: its folders (and regular files when includeFiles), with the type readdir
// gives, asking fstatat only when it gives none or a link. Nothing in the folder is ever opened,
// so FIFOs, sockets and device nodes cost nothing and are left out. A link whose target lies,
// as its text reads, in one of the network mounts is not followed (a dead server would hold the
// caller): it is taken for a folder there. 0, or the errno that stopped the listing (then out is
// empty).
using FolderLister = std::function<int(const std::string& folder, bool includeFiles,
                                       const std::vector<std::string>& networkMounts,
                                       std::vector<RawDirEntry>* out)>;
int ListFolderEntries(const std::string& folder, bool includeFiles,
                      const std::vector<std::string>& networkMounts, std::vector<RawDirEntry>* out);
// A link's target as its text reads, made absolute against the link's folder and with "." and
// ".." taken away lexically.
std::string LexicalLinkTarget(const std::string& folder, const std::string& linkText);

// Names as people sort them: case ignored (ASCII), digit runs by their value, and the bytes
// when all else is equal, so that only equal names compare equal.
int CompareShellNames(std::string_view a, std::string_view b);
// A name's bytes as display text: malformed UTF-8 and control characters become U+FFFD.
std::string DisplayTextOfName(std::string_view bytes);
// parent + "/" + name, without a doubled '/' under "/".
std::string JoinPath(const std::string& parent, std::string_view name);
// The last part of a path ("/" for "/").
std::string LastPathPart(const std::string& path);
// Whether path is one of the mount points or below one.
bool IsAtOrBelowAny(const std::string& path, const std::vector<std::string>& mountPoints);

// The children of a folder, sorted: folders only, or regular files too. False, with no
// children, when the folder cannot be listed (gone, refused, a path too long, an I/O error).
bool ListFolderChildren(const std::string& folder, bool foldersOnly, bool network,
                        const std::vector<std::string>& networkMounts, const FolderLister& lister,
                        std::vector<ShellItem>* out);

// ---- "Computer" ---------------------------------------------------------------------------------

// nfs, nfs4, cifs, smb3, fuse.sshfs.
bool IsNetworkFileSystem(std::string_view fsType);

struct SysfsPaths {
  std::string sysDevBlock = "/sys/dev/block";
  std::string sysBlockDir = "/sys/block";
  std::string udevDataDir = "/run/udev/data";
};
// Whether the block device major:minor sits on a disk that is removable or on USB (the disk is
// the partition's parent in sysfs).
bool IsRemovableBlockDevice(uint32_t major, uint32_t minor, const SysfsPaths& sysfs);

// The mounted file systems that can take files, sorted by mount point: "/" whatever it is, block
// devices and network file systems, each device once (the mount the survey would choose); no
// pseudo or memory file system but "/", and no read-only mount (it takes no file, as a CD-ROM).
// A removable drive's text is "Removable (" + mount point + ")", a fixed one's its mount point.
std::vector<ShellItem> ListComputerChildren(const std::vector<nvk::platform::MountEntry>& mounts,
                                            const SysfsPaths& sysfs);
// The mount points of the network file systems of a table.
std::vector<std::string> NetworkMountPoints(const std::vector<nvk::platform::MountEntry>& mounts);

// A drive's text: the label, then the space text placed at 160 pixels. measure gives a text's
// width in pixels (or a negative value when it cannot); the label and one blank are measured
// once each, and at most 64 blanks are added.
inline constexpr int kDriveSpaceColumn = 160;
std::string ComposeDriveText(const std::string& label, const std::string& spaceText,
                             const std::function<int(const std::string&)>& measure);

// ---- the top ------------------------------------------------------------------------------------

struct DesktopNamespace {
  ShellItem root;             // the desktop folder
  bool showHome = false;      // false when the desktop folder is the home itself
  ShellItem home;
};
// The desktop: XDG_DESKTOP_DIR when it names an existing folder, else ~/Desktop when it exists,
// else the home. The root's text is the folder's name; the home's the user's name.
DesktopNamespace FindDesktopNamespace(const nvk::platform::DesktopUser& user,
                                      const nvk::platform::XdgUserDirs& dirs);
ShellItem MakeComputerItem(const std::string& text);

// ---- what the tree asks, and where it asks it ---------------------------------------------------

struct ShellFolderSeams {
  FolderLister lister = &ListFolderEntries;
  // FormatDriveSpaceText's path form: 0 and the text, or -1.
  std::function<int(const std::string& path, std::string* text)> spaceText;
  // realpath(3): false when the path does not resolve.
  std::function<bool(const std::string& path, std::string* real)> realPath;
  std::function<std::vector<nvk::platform::MountEntry>()> mounts;
  std::function<DesktopNamespace()> desktop;
  SysfsPaths sysfs;
  // No desktop user (started as root without sudo or pkexec): the tree starts at root's own
  // home, so hidden folders (names starting with '.') are left out, and the target dialog opens
  // at the last folder chosen rather than inviting a recovery into root's home.
  bool withoutDesktopUser = false;
};
// The system's: the survey's space text, realpath, /proc/self/mountinfo, the desktop user.
ShellFolderSeams SystemShellFolderSeams();

// Answers of queries about network mounts, handed from their workers to the UI thread. The
// workers are never waited for or joined: a dead server keeps its worker blocked for as long as
// it likes, holding only its own copies and this box. Closing the box drops every later answer.
class NetworkAnswers {
 public:
  enum class Kind { kSpace, kChildren, kRealPath };
  struct Answer {
    uint64_t token = 0;  // the item asked about
    uint64_t query = 0;  // which of its queries (a selection asks anew each time)
    Kind kind = Kind::kSpace;
    bool ok = false;
    std::string text;                // space text, real path
    std::vector<ShellItem> children;
  };
  // wake runs on the worker after an answer is stored (it posts to the UI thread).
  explicit NetworkAnswers(std::function<void()> wake) : m_wake(std::move(wake)) {}
  void Close();
  // False when the box is closed: the answer is dropped.
  bool Deliver(Answer answer);
  std::vector<Answer> Take();
  uint64_t Dropped() const;

 private:
  mutable std::mutex m_lock;
  std::function<void()> m_wake;
  bool m_closed = false;
  uint64_t m_dropped = 0;
  std::vector<Answer> m_answers;
};
// Runs job on a detached thread that owns the job and a share of the box.
void RunNetworkQuery(std::shared_ptr<NetworkAnswers> box, std::function<NetworkAnswers::Answer()> job);

}  // namespace nvk::ui
