// FAT volumes written through fusefat, the FUSE driver: its allocation and its reserved FAT
// entries differ from mtools'. The driver cannot append to a file it reopens, so a plan writes
// each file through one open handle; files written in turns are open together.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/Images.h"
#include "tests/fixtures/Tool.h"

namespace nvk::test::fat {

// fusefat -f -o rw+ IMAGE MOUNTPOINT; unmounted, and the driver awaited, at scope end.
class FusefatMount {
 public:
  FusefatMount(const std::string& image, const std::string& mountPoint) : mnt(mountPoint) {
    RequireRoot("the fusefat mount");
    RequireFuse();
    std::filesystem::create_directories(mnt);
    pid = StartTool({"fusefat", "-f", "-o", "rw+", image, mnt}, mnt + ".fusefat.log");
    for (int i = 0; i < 3000 && !Mounted(); ++i) {
      int code = 0;
      if (!ToolRunning(pid, &code))
        throw KitError("fusefat " + image + " exited with " + std::to_string(code));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!Mounted()) {
      Unmount();
      throw KitError("fusefat did not mount " + image);
    }
  }
  ~FusefatMount() {
    try {
      Unmount();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "fusefat mount %s left: %s\n", mnt.c_str(), e.what());
    }
  }
  FusefatMount(const FusefatMount&) = delete;
  FusefatMount& operator=(const FusefatMount&) = delete;

  std::string operator/(const std::string& rel) const { return mnt + rel; }

  void Unmount() {
    if (pid < 0) return;
    for (int attempt = 0; attempt < 50 && Mounted(); ++attempt) {
      if (RunTool({"umount", mnt}, {.allowFailure = true}).exitCode == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The image is complete only once the driver has ended.
    const int code = WaitTool(pid, 120);
    pid = -1;
    if (code != 0) throw KitError("fusefat ended with " + std::to_string(code));
  }

 private:
  bool Mounted() const {
    struct stat self {
    }, parent{};
    if (stat(mnt.c_str(), &self) != 0) return false;
    if (stat((mnt + "/..").c_str(), &parent) != 0) return false;
    return self.st_dev != parent.st_dev;
  }

  std::string mnt;
  int pid = -1;
};

// One step of a fusefat plan.
struct FfStep {
  enum Kind { kDir, kWrite, kRemove } kind = kWrite;
  std::vector<std::string> paths{};   // kWrite: files written in turns, all open together
  std::vector<std::string> chunks{};  // kWrite: chunk i goes to paths[i % paths.size()]
};

// Plans for fusefat volumes: folders, files written alone or in turns, removals (rm -r).
class FusefatPlan {
 public:
  FusefatPlan& Dir(const std::string& path) {
    steps.push_back({FfStep::kDir, {path}, {}});
    return *this;
  }
  FusefatPlan& File(const std::string& path, std::string bytes) {
    steps.push_back({FfStep::kWrite, {path}, {std::move(bytes)}});
    return *this;
  }
  // Every file gets `rounds` chunks of its own, written one round after another.
  FusefatPlan& InTurns(const std::vector<std::string>& paths, int rounds, size_t chunkBytes,
                       uint64_t seed) {
    FfStep step{FfStep::kWrite, paths, {}};
    for (int r = 0; r < rounds; ++r) {
      for (size_t i = 0; i < paths.size(); ++i)
        step.chunks.push_back(SeededBytes(seed + 1000 * i + r, chunkBytes));
    }
    steps.push_back(std::move(step));
    return *this;
  }
  FusefatPlan& Remove(const std::string& path) {
    steps.push_back({FfStep::kRemove, {path}, {}});
    return *this;
  }
  std::string Recipe() const {
    std::string out;
    for (const FfStep& s : steps) {
      out += std::to_string(s.kind);
      for (const std::string& p : s.paths) out += " " + p;
      for (const std::string& c : s.chunks)
        out += " " + std::to_string(c.size()) + ":" + Sha256Hex(c);
      out += "\n";
    }
    return out;
  }
  std::vector<FfStep> steps;
};

inline void FfWriteAll(int fd, const std::string& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) throw KitError("fusefat write failed: " + path);
    done += static_cast<size_t>(n);
  }
}

// Sets the manifest entry of path (a file whose bytes are read back through the mount).
inline void FfRecordFile(Manifest& m, const FusefatMount& mount, const std::string& path) {
  ManifestEntry e;
  e.path = path;
  e.sha256 = Sha256File(mount / path);
  struct stat st {};
  if (stat((mount / path).c_str(), &st) == 0) {
    e.size = static_cast<uint64_t>(st.st_size);
    e.mtime = st.st_mtime;
  }
  m.entries.push_back(e);
}

// mkfs.fat, then the plan through a fusefat mount. Deleted entries keep the entry taken just
// before their removal, as the kit's makers do.
inline KitImage MakeFusefat(const FatOptions& o, const FusefatPlan& plan) {
  const std::string recipe = "fusefat fat" + std::to_string(o.fatBits) + " size " +
                             std::to_string(o.sizeBytes) + " ss " + std::to_string(o.sectorSize) +
                             " spc " + std::to_string(o.sectorsPerCluster) + "\n" + plan.Recipe();
  return CachedImage(recipe, [&](const std::string& out, Manifest& m) {
    RunTool({"truncate", "-s", std::to_string(o.sizeBytes), out});
    std::vector<std::string> mkfs{"mkfs.fat", "-S", std::to_string(o.sectorSize), "-i", "1234ABCD"};
    if (o.fatBits != 0) mkfs.insert(mkfs.end(), {"-F", std::to_string(o.fatBits)});
    if (o.sectorsPerCluster != 0)
      mkfs.insert(mkfs.end(), {"-s", std::to_string(o.sectorsPerCluster)});
    mkfs.push_back(out);
    RunTool(mkfs);
    const std::string mnt = out + ".mnt";
    // The mount point and the driver's log go, whatever ends the plan.
    struct Tidy {
      std::string mnt;
      ~Tidy() {
        std::error_code ec;
        std::filesystem::remove(mnt, ec);
        std::filesystem::remove(mnt + ".fusefat.log", ec);
      }
    } tidy{mnt};
    {
      FusefatMount mount(out, mnt);
      for (const FfStep& s : plan.steps) {
        if (s.kind == FfStep::kDir) {
          std::filesystem::create_directories(mount / s.paths[0]);
          ManifestEntry e;
          e.path = s.paths[0];
          e.directory = true;
          m.entries.push_back(e);
        } else if (s.kind == FfStep::kWrite) {
          std::vector<int> fds;
          for (const std::string& p : s.paths) {
            const int fd = ::open((mount / p).c_str(), O_WRONLY | O_CREAT, 0644);
            if (fd < 0) throw KitError("fusefat open failed: " + p);
            fds.push_back(fd);
          }
          for (size_t i = 0; i < s.chunks.size(); ++i)
            FfWriteAll(fds[i % fds.size()], s.chunks[i], s.paths[i % fds.size()]);
          for (int fd : fds) ::close(fd);
          for (const std::string& p : s.paths) FfRecordFile(m, mount, p);
        } else {
          const std::string& gone = s.paths[0];
          for (ManifestEntry& e : m.entries) {
            if (!e.deleted && (e.path == gone || e.path.rfind(gone + "/", 0) == 0))
              e.deleted = true;
          }
          std::filesystem::remove_all(mount / gone);
        }
      }
      mount.Unmount();
    }
    RunTool({"fsck.fat", "-n", out});
  });
}

}  // namespace nvk::test::fat
