/*
 * Supplies the items of a folder tree and carries answers from worker threads back to whoever
 * shows it. A folder listing runs through a replaceable lister that returns raw entries, which are
 * sorted by raw name and turned into items whose path keeps the original bytes while the text is
 * cleaned for display. The drives come from the mount table instead, with sysfs telling removable
 * disks apart. Folder listing also takes the network mount points and marks the items that lead to
 * them. A worker puts its result into a shared, locked box, which can be emptied in batches until
 * it is closed.
 */
#include "ui_toolkit/ShellFolderSource.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <utility>

#include "base/charset/Utf.h"
#include "platform/DiskAccess.h"
#include "platform/FolderListing.h"
#include "storage/SystemSurvey.h"

namespace nvk::ui {
namespace {

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
unsigned char FoldAscii(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

bool IsFolder(const std::string& path) { return nvk::platform::IsExistingFolder(path); }

// One character is always left of a path made of slashes: "///" becomes "/", "/home/u//" becomes
// "/home/u", and an empty path stays empty.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The file systems that live in memory or describe the kernel: nothing recovered belongs there.
bool IsBlockBacked(const nvk::platform::MountEntry& m) {
  // A file system such as btrfs reports a device with major 0 although it lies on a disk, so the
  // source is looked at as well.
  return m.major != 0 || m.source.rfind("/dev/", 0) == 0;
}

}  // namespace

// ---- folders ----------------------------------------------------------------------------------

std::string LexicalLinkTarget(const std::string& folder, const std::string& linkText) {
  // With folder "/home/u", the text "../x/./y" is joined to "/home/u/../x/./y" and comes out as
  // "/home/x/y". The file system is not asked, so a ".." behind a symbolic link can name another
  // place than the kernel would reach.
  const std::string joined = (!linkText.empty() && linkText[0] == '/') ? linkText : JoinPath(folder, linkText);
  // The parts are views into joined, which must stay alive and unchanged until out is built.
  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == "..") {
      // A ".." at the root has nothing to remove and is ignored, as "/.." is "/".
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

int ListFolderEntries(const std::string& folder, bool includeFiles,
                      const std::vector<std::string>& networkMounts, std::vector<RawDirEntry>* out) {
  out->clear();
  std::vector<nvk::platform::FolderEntry> entries;
  std::function<bool(const std::string&)> intoNetwork;
  if (!networkMounts.empty()) {
    // The callback holds references to folder and networkMounts, so it must not be kept beyond
    // this call.
    intoNetwork = [&](const std::string& linkText) {
      return IsAtOrBelowAny(LexicalLinkTarget(folder, linkText), networkMounts);
    };
  }
  const int err = nvk::platform::ListFolder(folder, includeFiles, intoNetwork, &entries);
  if (err != 0) return err;
  out->reserve(entries.size());
  for (nvk::platform::FolderEntry& e : entries) {
    RawDirEntry raw;
    raw.name = std::move(e.name);
    raw.isFolder = e.isFolder;
    raw.isLink = e.isLink;
    raw.network = e.notFollowed;
    out->push_back(std::move(raw));
  }
  return 0;
}

// Walks both names together, taking a digit run as one unit when both sides have one and a single
// folded byte otherwise. "img2" comes before "img10" because the runs are compared as 2 and 10,
// not as '2' and '1'.
int CompareShellNames(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const auto ca = static_cast<unsigned char>(a[i]);
    const auto cb = static_cast<unsigned char>(b[j]);
    if (IsDigit(ca) && IsDigit(cb)) {
      size_t ei = i, ej = j;
      while (ei < a.size() && IsDigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && IsDigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Leading zeros are skipped but the last digit stays, so "000" is compared as "0" and a run
      // is never empty.
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // Without leading zeros the longer run is the larger number, and runs of equal length order
      // by their bytes. Nothing is converted to an integer, so a run of any length cannot
      // overflow.
      const size_t la = ei - si, lb = ej - sj;
      if (la != lb) return la < lb ? -1 : 1;
      const int c = a.substr(si, la).compare(b.substr(sj, lb));
      if (c != 0) return c < 0 ? -1 : 1;
      // Runs of equal value may differ in length, as "007" and "7" do, so each index moves to the
      // end of its own run.
      i = ei;
      j = ej;
      continue;
    }
    // A digit run stands where its first digit would: below the letters, above the blanks.
    const unsigned char fa = FoldAscii(ca), fb = FoldAscii(cb);
    if (fa != fb) return fa < fb ? -1 : 1;
    ++i;
    ++j;
  }
  // The name that is used up first sorts first: "ab" before "abc".
  if (i < a.size() || j < b.size()) return i < a.size() ? 1 : -1;
  // Reached by names that differ only in case or leading zeros. The byte comparison puts "img02"
  // before "img2" and gives the sort one fixed order.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// The result is for showing only. Different names can give the same text, so it must not be used
// to build a path.
std::string DisplayTextOfName(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    // The loop advances by n alone, so the decoder has to consume at least one byte per call.
    const size_t n = nvk::utf::DecodeReplacing(p + i, bytes.size() - i, &cp);
    // The ranges are the C0 controls, DEL and the C1 controls; a line feed in a file name thus
    // shows as U+FFFD.
    if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) cp = 0xFFFD;
    nvk::utf::AppendUtf8(cp, out);
    i += n;
  }
  return out;
}

// An empty parent is treated like "/", so the result is then "/" followed by the name.
std::string JoinPath(const std::string& parent, std::string_view name) {
  std::string out = parent;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

// Trailing slashes are dropped first, so "/a/b/" gives "b" rather than an empty string. An empty
// path gives "/", and a path without a slash gives itself.
std::string LastPathPart(const std::string& path) {
  const std::string p = WithoutTrailingSlashes(path);
  if (p == "/" || p.empty()) return "/";
  const size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool IsAtOrBelowAny(const std::string& path, const std::vector<std::string>& mountPoints) {
  for (const std::string& m : mountPoints) {
    if (m == "/" || path == m) return m != "/" || path == "/";
    // The byte after the prefix must be a slash, or "/mnt/nas2" would count as lying below
    // "/mnt/nas".
    if (path.size() > m.size() && path.compare(0, m.size(), m) == 0 && path[m.size()] == '/') return true;
  }
  return false;
}

bool ListFolderChildren(const std::string& folder, bool foldersOnly, bool network,
                        const std::vector<std::string>& networkMounts, const FolderLister& lister,
                        std::vector<ShellItem>* out) {
  out->clear();
  std::vector<RawDirEntry> entries;
  // A missing lister counts as a failed listing. Entries stay in their own vector, so out is still
  // empty on this return.
  if (!lister || lister(folder, !foldersOnly, networkMounts, &entries) != 0) return false;
  // Sorting uses the raw names, before cleaning can make two of them look alike.
  std::sort(entries.begin(), entries.end(),
            [](const RawDirEntry& x, const RawDirEntry& y) { return CompareShellNames(x.name, y.name) < 0; });
  out->reserve(entries.size());
  for (RawDirEntry& e : entries) {
    // The lister was already told to leave files out; this check keeps the promise for a replaced
    // lister that returns them anyway.
    if (!e.isFolder && foldersOnly) continue;
    ShellItem item;
    item.kind = e.isFolder ? ShellItemKind::kFolder : ShellItemKind::kFile;
    item.path = JoinPath(folder, e.name);
    item.text = DisplayTextOfName(e.name);
    item.isLink = e.isLink;
    // Set for every folder without looking inside, so an empty folder has it too.
    item.hasChildren = e.isFolder;
    // An item is on the network when its parent is, when the lister recognised it as a link into a
    // network mount, or when the folder's own path is at or below one. The last case catches a
    // mount point inside a local folder, such as "/mnt/nas" listed from "/mnt".
    item.network = network || e.network || (e.isFolder && IsAtOrBelowAny(item.path, networkMounts));
    out->push_back(std::move(item));
  }
  return true;
}

// ---- "Computer" ---------------------------------------------------------------------------------

bool IsNetworkFileSystem(std::string_view fsType) {
  for (std::string_view t : {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"})
    if (fsType == t) return true;
  return false;
}

bool IsRemovableBlockDevice(uint32_t major, uint32_t minor, const SysfsPaths& sysfs) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The entry is a symbolic link named after the device number, for example "8:17", which resolves
  // to a directory ending in "sdb/sdb1".
  const fs::path link = fs::path(sysfs.sysDevBlock) / (std::to_string(major) + ":" + std::to_string(minor));
  fs::path dir = fs::canonical(link, ec);
  // A device that sysfs does not know is reported as not removable, and so is one whose disk
  // identity cannot be read.
  if (ec) return false;
  // Only a partition's directory holds a "partition" entry. For "sdb/sdb1" this steps up to "sdb",
  // the name the identity is looked up by; a whole disk stays where it is.
  if (fs::exists(dir / "partition", ec)) dir = dir.parent_path();
  nvk::platform::SysfsDiskIdentity id;
  if (!nvk::platform::ReadSysfsDiskIdentity(sysfs.sysBlockDir, dir.filename().string(), sysfs.udevDataDir, &id))
    return false;
  return id.removable || id.busType == 7;
}

std::vector<ShellItem> ListComputerChildren(const std::vector<nvk::platform::MountEntry>& mounts,
                                            const SysfsPaths& sysfs) {
  std::vector<ShellItem> out;
  // Keyed by major and minor number. The device of "/" is entered before the main loop, so its
  // other mounts are refused wherever they stand in the table.
  std::map<std::pair<uint32_t, uint32_t>, bool> seen;
  // The device of "/" is shown as "/" and nowhere else (its bind mounts included).
  for (const auto& m : mounts)
    if (m.mountPoint == "/") seen.emplace(std::make_pair(m.major, m.minor), true);
  for (const auto& m : mounts) {
    const bool root = m.mountPoint == "/";
    const bool network = IsNetworkFileSystem(m.fsType);
    if (!root && !network && !IsBlockBacked(m)) continue;
    // Of a device's mounts, the one the survey shows; "/" always stands for itself.
    const nvk::platform::MountEntry* chosen = nvk::platform::ChooseMount(mounts, m.major, m.minor);
    // This compares addresses, so ChooseMount must be given this same vector and return a pointer
    // into it; a pointer to an equal copy would drop every mount but "/".
    if (!root && chosen != &m) continue;
    if (nvk::platform::IsReadOnlyMount(m)) continue;
    // The device is claimed only after the other checks, so a mount that was skipped does not
    // block a later one.
    if (!root && !seen.emplace(std::make_pair(m.major, m.minor), true).second) continue;
    ShellItem item;
    item.path = m.mountPoint;
    item.hasChildren = true;
    item.network = network;
    const std::string shown = DisplayTextOfName(m.mountPoint);
    if (network) {
      item.kind = ShellItemKind::kNetworkDrive;
      item.text = shown;
    } else if (m.major != 0 && IsRemovableBlockDevice(m.major, m.minor, sysfs)) {
      item.kind = ShellItemKind::kRemovableDrive;
      item.text = "Removable (" + shown + ")";
    } else {
      item.kind = ShellItemKind::kFixedDrive;
      item.text = shown;
    }
    out.push_back(std::move(item));
  }
  // "/" may be listed more than once (a container's overlay over the host's): keep the last,
  // which is the one in force.
  std::vector<ShellItem> unique;
  // Walking backwards meets the last entry of a path first, and earlier ones are then duplicates.
  // The reversed order does not matter because the sort follows.
  for (auto it = out.rbegin(); it != out.rend(); ++it) {
    const bool dup = std::any_of(unique.begin(), unique.end(), [&](const ShellItem& u) { return u.path == it->path; });
    if (!dup) unique.push_back(std::move(*it));
  }
  std::sort(unique.begin(), unique.end(),
            [](const ShellItem& x, const ShellItem& y) { return CompareShellNames(x.path, y.path) < 0; });
  return unique;
}

std::vector<std::string> NetworkMountPoints(const std::vector<nvk::platform::MountEntry>& mounts) {
  std::vector<std::string> out;
  for (const auto& m : mounts)
    if (IsNetworkFileSystem(m.fsType)) out.push_back(m.mountPoint);
  return out;
}

std::string ComposeDriveText(const std::string& label, const std::string& spaceText,
                             const std::function<int(const std::string&)>& measure) {
  // Without space text the label is returned bare, with no trailing blanks.
  if (spaceText.empty()) return label;
  constexpr int kMaxBlanks = 64;
  int blanks = 1;
  // A width of -1 means not measured; the label and the space text are then parted by a single
  // blank, as they are when the label already reaches the column.
  const int width = measure ? measure(label) : -1;
  const int blank = measure ? measure(" ") : -1;
  // The division rounds up so that the text starts at or just after the column. A label of 100
  // pixels with blanks of 7 gives (160 - 100 + 6) / 7 = 9 blanks, which ends at 163.
  if (width >= 0 && blank > 0 && width < kDriveSpaceColumn)
    blanks = std::clamp((kDriveSpaceColumn - width + blank - 1) / blank, 1, kMaxBlanks);
  return label + std::string(static_cast<size_t>(blanks), ' ') + spaceText;
}

// ---- the top ------------------------------------------------------------------------------------

DesktopNamespace FindDesktopNamespace(const nvk::platform::DesktopUser& user,
                                      const nvk::platform::XdgUserDirs& dirs) {
  DesktopNamespace ns;
  const std::string home = WithoutTrailingSlashes(user.home.empty() ? std::string("/") : user.home);
  std::string desktop;
  if (dirs.IsConfigured(nvk::platform::XdgUserDir::kDesktop) && IsFolder(dirs.Path(nvk::platform::XdgUserDir::kDesktop)))
    desktop = dirs.Path(nvk::platform::XdgUserDir::kDesktop);
  else if (IsFolder(JoinPath(home, "Desktop")))
    desktop = JoinPath(home, "Desktop");
  else
    desktop = home;
  // Both paths are trimmed before they are compared below; otherwise "/home/u/" and "/home/u"
  // would show the home a second time.
  desktop = WithoutTrailingSlashes(desktop);
  ns.root.kind = ShellItemKind::kDesktop;
  ns.root.path = desktop;
  ns.root.text = DisplayTextOfName(LastPathPart(desktop));
  ns.root.hasChildren = true;
  ns.showHome = desktop != home;
  ns.home.kind = ShellItemKind::kHome;
  ns.home.path = home;
  // A user without a name is shown by the last part of the home path.
  ns.home.text = DisplayTextOfName(user.name.empty() ? LastPathPart(home) : user.name);
  ns.home.hasChildren = true;
  return ns;
}

ShellItem MakeComputerItem(const std::string& text) {
  ShellItem item;
  item.kind = ShellItemKind::kComputer;
  item.text = text;
  item.hasChildren = true;
  return item;
}

// The lister and the sysfs paths keep the defaults of the struct. The functions ask the system
// anew at each call, while withoutDesktopUser is settled once, here.
ShellFolderSeams SystemShellFolderSeams() {
  ShellFolderSeams seams;
  seams.spaceText = [](const std::string& path, std::string* text) {
    return ::FormatDriveSpaceText(path, text, nullptr);
  };
  seams.realPath = [](const std::string& path, std::string* real) { return nvk::platform::ResolveRealPath(path, real); };
  seams.mounts = [] { return nvk::platform::ReadMountInfo(); };
  seams.desktop = [] {
    const nvk::platform::DesktopUser user = nvk::platform::FindDesktopUser();
    return FindDesktopNamespace(user, nvk::platform::ReadUserDirs(user));
  };
  seams.withoutDesktopUser = nvk::platform::FindDesktopUser().uid == 0;
  return seams;
}

// ---- network answers ----------------------------------------------------------------------------

void NetworkAnswers::Close() {
  std::lock_guard<std::mutex> lock(m_lock);
  m_closed = true;
  // Dropping the function also releases whatever it captured. Answers still waiting are discarded
  // below without being counted in m_dropped, which counts only deliveries refused after closing.
  m_wake = nullptr;
  m_answers.clear();
}

bool NetworkAnswers::Deliver(Answer answer) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_closed) {
      ++m_dropped;
      return false;
    }
    m_answers.push_back(std::move(answer));
    // The function is copied under the lock and called after it is released, so it may itself call
    // Take or Close without a deadlock. A call already past this point can still run while Close
    // returns, so what it captured must remain valid for that.
    wake = m_wake;
  }
  if (wake) wake();
  return true;
}

std::vector<NetworkAnswers::Answer> NetworkAnswers::Take() {
  std::lock_guard<std::mutex> lock(m_lock);
  // Leaves an empty vector behind, so each answer is handed out once. Several deliveries may be
  // collected by one call, and the next one then returns nothing.
  return std::exchange(m_answers, {});
}

uint64_t NetworkAnswers::Dropped() const {
  std::lock_guard<std::mutex> lock(m_lock);
  return m_dropped;
}

// The thread is detached, so job must own or share everything it uses and must not let an
// exception escape, which would end the process. The shared pointer keeps the box alive until the
// delivery is over, even when the other owners are gone.
void RunNetworkQuery(std::shared_ptr<NetworkAnswers> box, std::function<NetworkAnswers::Answer()> job) {
  std::thread([box = std::move(box), job = std::move(job)]() mutable {
    NetworkAnswers::Answer answer = job();
    box->Deliver(std::move(answer));
  }).detach();
}

}  // namespace nvk::ui
