/*
 * Turns kernel text and system calls into mount, partition and free-space records. Mount data goes
 * from ReadMountInfo through ParseMountInfo and DecodeMountField to entries that ChooseMount
 * searches by device number; such numbers can come from ReadDevNumbers or ListKernelPartitions,
 * which read small sysfs files. A mount line or partition folder that does not parse is skipped,
 * so a caller sees fewer entries rather than an error. The shared state is one atomic function
 * pointer, through which QueryFreeSpace reaches statvfs or a replacement.
 */
#include "platform/MountTable.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>

namespace nvk::platform {
namespace {

// A mountinfo line longer than this is no mount the system made; it is skipped.
constexpr size_t kMaxMountLine = 64 * 1024;

// The whole text must be a decimal number that fits: "8" passes, while "", "8x", "-1" and
// "4294967296" fail. For "8x" the 8 has already been stored, so *out counts only after true.
bool ParseU32(std::string_view text, uint32_t* out) {
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

bool ParseU64(std::string_view text, uint64_t* out) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && p == text.data() + text.size();
}

// The views point into the caller's text and must not outlive it. A run of blanks is one
// separator, so no field comes out empty.
std::vector<std::string_view> SplitSpaces(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool ReadSmallFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char buffer[256];
  // A file shorter than the buffer sets the stream's fail bit, so gcount, not the stream state,
  // tells what arrived. Bytes past 256 are dropped.
  in.read(buffer, sizeof buffer);
  out->assign(buffer, static_cast<size_t>(in.gcount()));
  return true;
}

bool StatvfsSource(const std::string& path, FreeSpace* out) {
  struct statvfs st {};
  if (statvfs(path.c_str(), &st) != 0) return false;
  out->blocks = st.f_blocks;
  out->bfree = st.f_bfree;
  out->bavail = st.f_bavail;
  // The block counts are in units of f_frsize; where that is reported as 0, f_bsize takes its
  // place so that sizes do not multiply to zero.
  out->frsize = st.f_frsize ? st.f_frsize : st.f_bsize;
  return true;
}

std::atomic<FreeSpaceSource> g_freeSpaceSource{&StatvfsSource};

}  // namespace

std::string DecodeMountField(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      // The first digit stops at 3 because \377 is 255, the largest byte. \040 gives 0*64 + 4*8 +
      // 0 = 32, a space. Other sequences, \000 included, are copied as they stand, so decoding
      // adds no NUL.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        const char v = static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0'));
        if (v != 0) {
          out.push_back(v);
          i += 3;
          continue;
        }
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

std::vector<MountEntry> ParseMountInfo(std::string_view text) {
  std::vector<MountEntry> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty() || line.size() > kMaxMountLine || line.find('\0') != std::string_view::npos)
      continue;
    // id parent major:minor root mountpoint options [optional...] - fstype source superoptions
    const auto f = SplitSpaces(line);
    // Six fixed fields, the dash and three fields after it make ten.
    if (f.size() < 10) continue;
    size_t dash = 0;
    // Starting behind the fixed fields keeps a "-" among them from passing as the separator, and
    // leaves index 0 free to mean "not found".
    for (size_t i = 6; i < f.size(); ++i) {
      if (f[i] == "-") {
        dash = i;
        break;
      }
    }
    if (dash == 0 || dash + 2 >= f.size()) continue;
    const size_t colon = f[2].find(':');
    if (colon == std::string_view::npos) continue;
    MountEntry e;
    if (!ParseU32(f[2].substr(0, colon), &e.major) || !ParseU32(f[2].substr(colon + 1), &e.minor))
      continue;
    e.root = DecodeMountField(f[3]);
    e.mountPoint = DecodeMountField(f[4]);
    if (e.mountPoint.empty() || e.mountPoint[0] != '/') continue;
    e.fsType = DecodeMountField(f[dash + 1]);
    e.source = DecodeMountField(f[dash + 2]);
    e.options = std::string(f[5]);
    // Optional fields count towards the ten, so a line can get here without super options; the
    // string then stays empty.
    if (dash + 3 < f.size()) e.superOptions = std::string(f[dash + 3]);
    out.push_back(std::move(e));
  }
  return out;
}

bool IsReadOnlyMount(const MountEntry& mount) {
  for (const std::string* list : {&mount.options, &mount.superOptions}) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      // Whole words are compared, so "errors=remount-ro" does not make a mount read-only. For the
      // last word comma is npos and substr takes all that is left.
      if (rest.substr(0, comma) == "ro") return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

std::vector<MountEntry> ReadMountInfo(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return ParseMountInfo(ss.str());
}

// The result points into mounts and is valid only while that vector is neither changed nor
// destroyed.
const MountEntry* ChooseMount(const std::vector<MountEntry>& mounts, uint32_t major,
                              uint32_t minor) {
  const MountEntry* best = nullptr;
  for (const MountEntry& m : mounts) {
    if (m.major != major || m.minor != minor) continue;
    if (!best) {
      best = &m;
      continue;
    }
    const bool mRoot = m.root == "/", bRoot = best->root == "/";
    // The root outranks the path length: root "/" at /mnt/data beats root "/sub" at /a. Between
    // equals the shorter mount point wins, and on a tie the earlier entry stays.
    if (mRoot != bRoot) {
      if (mRoot) best = &m;
      continue;
    }
    if (m.mountPoint.size() < best->mountPoint.size()) best = &m;
  }
  return best;
}

bool ReadDevNumbers(const std::string& devFile, uint32_t* major, uint32_t* minor) {
  std::string text;
  if (!ReadSmallFile(devFile, &text)) return false;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return false;
  return ParseU32(std::string_view(text).substr(0, colon), major) &&
         ParseU32(std::string_view(text).substr(colon + 1), minor);
}

std::vector<KernelPartition> ListKernelPartitions(const std::string& diskSysDir) {
  std::vector<KernelPartition> out;
  DIR* dir = opendir(diskSysDir.c_str());
  if (!dir) return out;
  while (dirent* d = readdir(dir)) {
    const std::string name = d->d_name;
    if (name == "." || name == "..") continue;
    const std::string sub = diskSysDir + "/" + name;
    std::string text;
    // Only a partition's folder has this file; its presence is the test and its content is not
    // used.
    if (!ReadSmallFile(sub + "/partition", &text)) continue;
    KernelPartition p;
    p.name = name;
    std::string start, size;
    if (!ReadSmallFile(sub + "/start", &start) || !ParseU64(start, &p.start512)) continue;
    if (!ReadSmallFile(sub + "/size", &size) || !ParseU64(size, &p.size512)) continue;
    if (!ReadDevNumbers(sub + "/dev", &p.major, &p.minor)) continue;
    out.push_back(std::move(p));
  }
  closedir(dir);
  return out;
}

std::string SysDirOfBlockDevice(const std::string& devicePath, const std::string& sysDevBlock) {
  struct stat st {};
  // stat follows symbolic links, so a link to a device node works too. The device's own number is
  // in st_rdev; st_dev would name the file system holding the node.
  if (stat(devicePath.c_str(), &st) != 0 || !S_ISBLK(st.st_mode)) return {};
  const std::string link = sysDevBlock + "/" + std::to_string(major(st.st_rdev)) + ":" +
                           std::to_string(minor(st.st_rdev));
  // For device 8:1 the link is <sysDevBlock>/8:1, and realpath resolves it to the device's real
  // folder. The buffer is allocated by realpath and must be freed here.
  char* real = realpath(link.c_str(), nullptr);
  if (!real) return {};
  std::string out(real);
  std::free(real);
  return out;
}

void SetFreeSpaceSource(FreeSpaceSource source) {
  g_freeSpaceSource.store(source ? source : &StatvfsSource);
}

bool QueryFreeSpace(const std::string& path, FreeSpace* out) {
  if (!out) return false;
  *out = FreeSpace{};
  return g_freeSpaceSource.load()(path, out);
}

std::string CleanPathText(std::string_view bytes) {
  std::string out;
  size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c < 0x20 || c == 0x7F) {
      out.push_back('?');
      ++i;
      continue;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A length of 0 marks a byte that cannot begin a sequence: 0x80 to 0xC1 and 0xF5 to 0xFF.
    size_t len = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    bool ok = len != 0 && i + len <= bytes.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(bytes[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // The bytes can be well formed and the value still forbidden: E0 80 80 decodes to 0, which is
    // too small for three bytes, and D800 to DFFF are surrogates.
    if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
               (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))))
      ok = false;
    if (!ok) {
      out.push_back('?');
      ++i;
      continue;
    }
    out.append(bytes.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace nvk::platform
