#include "model/recover/RecoverJob.h"

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/Callbacks.h"
#include "model/recover/RecoveryNames.h"
#include "model/scan/RecoveryGraph.h"
#include "model/scan/ScanInterfaces.h"
#include "platform/Log.h"
#include "platform/TargetFiles.h"
#include "platform/ThreadStart.h"
#include "storage/AllocMemory.h"
#include "storage/StorageDevice.h"

using nvk::platform::TargetDir;
using nvk::platform::TargetFile;

using nvk::recovery::CreateNumberedFile;
using nvk::recovery::ErrorText;
using nvk::recovery::JoinForReport;
using nvk::recovery::MakeUniqueFolder;
using nvk::recovery::NextNumbers;

namespace {

// Folders nested deeper than this are not made: their files go, flattened, into the root folder
// (each open level holds a descriptor).
constexpr int kMaxFolderDepth = 200;

void LogNotDone(const RecoveredFileReport& e) {
  switch (e.state) {
    case RecoveredState::kDone:
      break;
    case RecoveredState::kPartial:
      LogInfo("Recovered in part: %s (%llu bytes unreadable, %llu bytes missing)%s%s%s", e.name.c_str(),
              static_cast<unsigned long long>(e.unreadableBytes),
              static_cast<unsigned long long>(e.missingBytes),
              !e.encrypted ? "" : e.efsStream ? ", encrypted, EFS raw backup stream" : ", encrypted, raw ciphertext",
              e.reason.empty() ? "" : ": ", e.reason.c_str());
      break;
    case RecoveredState::kEncrypted:
      LogInfo("Recovered encrypted file: %s (%s)", e.name.c_str(),
              e.efsStream ? "EFS raw backup stream" : "raw ciphertext");
      break;
    case RecoveredState::kFailed:
      LogInfo("Failed to recover file: %s (%s)", e.name.c_str(), e.reason.c_str());
      break;
    case RecoveredState::kCancelled:
      LogInfo("Recovery cancelled: %s", e.name.c_str());
      break;
  }
}

// The per-node lock that serialises single-file jobs of one node (export, thumbnail, preview).
class NodeLocks {
 public:
  std::shared_ptr<std::mutex> Acquire(const void* node) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto& entry = m_locks[node];
    if (!entry.mutex) entry.mutex = std::make_shared<std::mutex>();
    ++entry.users;
    return entry.mutex;
  }
  void Release(const void* node) {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_locks.find(node);
    if (it != m_locks.end() && --it->second.users == 0) m_locks.erase(it);
  }

 private:
  struct Entry {
    std::shared_ptr<std::mutex> mutex;
    int users = 0;
  };
  std::mutex m_mutex;
  std::map<const void*, Entry> m_locks;
};

NodeLocks& GetNodeLocks() {
  static NodeLocks locks;
  return locks;
}

class NodeLockGuard {
 public:
  explicit NodeLockGuard(const void* node) : m_node(node), m_mutex(GetNodeLocks().Acquire(node)) {
    m_mutex->lock();
  }
  ~NodeLockGuard() {
    m_mutex->unlock();
    GetNodeLocks().Release(m_node);
  }
  NodeLockGuard(const NodeLockGuard&) = delete;
  NodeLockGuard& operator=(const NodeLockGuard&) = delete;

 private:
  const void* m_node;
  std::shared_ptr<std::mutex> m_mutex;
};

// The folders a scan adds to hold what it found apart from the source's own tree: the carved
// files' folder with its per-type folders, and the FAT rebuild's folder of unattached folders
// (which every rebuilt tree has, empty or not). Kept apart from the source's own folders, which
// are written even when empty.
bool IsProgramFolder(IFileProperties* props) {
  if (props->GetKind() == kPropertiesRAW) return true;
  // The FAT kind marks the folders of its rebuild with state bit 0x08; the ones named by lost
  // clusters stand for folders the source had.
  constexpr uint8_t kFatRebuildFolder = 0x08;
  return props->GetKind() == kPropertiesFAT && (props->GetState() & kFatRebuildFolder) != 0 &&
         props->GetName() != nullptr && std::strcmp(props->GetName(), "Lost Folders") == 0;
}

}  // namespace

const char* RecoveredStateName(RecoveredState state) {
  switch (state) {
    case RecoveredState::kDone: return "done";
    case RecoveredState::kPartial: return "partial";
    case RecoveredState::kEncrypted: return "encrypted";
    case RecoveredState::kFailed: return "failed";
    case RecoveredState::kCancelled: return "cancelled";
  }
  return "?";
}

IStorageDevice* ChooseRecoveryDevice(IStorageDevice* pDevice, CFileNode* pNode,
                                     std::unique_ptr<IStorageDevice>* ownView) {
  if (pDevice == nullptr || pNode == nullptr) return pDevice;
  const uint32_t type = pNode->GetFileSystemType();
  if ((type != kFsEXT2 && type != kFsEXT3) || pDevice->GetSectorSize() == 512) return pDevice;
  *ownView = std::make_unique<CSimulateStorageDevice>(pDevice);
  return ownView->get();
}

// ---- CRecoverJob ------------------------------------------------------------------------------

int32_t CRecoverJob::RecoverFolder(IFileRecoverCallback* pCallback, IStorageDevice* pDevice,
                                   CFileNode* pNode, const char* pszTargetFolder, char* pszOutFolder,
                                   uint32_t nOutFolderSize) {
  callback = pCallback;
  device = pDevice;
  folderNode = pNode;
  targetFolder = pszTargetFolder;
  outFolder = pszOutFolder;
  outFolderSize = nOutFolderSize;
  done.store(0);
  threadResult = 0;
  threadResult = RunFolderJob();
  return result;
}

std::shared_ptr<IRecoveryController> CRecoverJob::AcquireJobController() const {
  return driver != nullptr ? driver->AcquireController() : nullptr;
}

int32_t CRecoverJob::RunFolderJob() {
  // Held for the whole job: a release of the scan's results meanwhile leaves the controller (and
  // the nodes it owns) alive until this job ends.
  const std::shared_ptr<IRecoveryController> held = AcquireJobController();
  report.clear();
  madeFolder.clear();
  syncError = 0;
  if (outFolder != nullptr && outFolderSize > 0) outFolder[0] = '\0';
  if (targetFolder == nullptr || device == nullptr || folderNode == nullptr) {
    result = kRecoverFailed;
    return result;
  }
  TargetDir root;
  if (const int err = root.OpenPath(targetFolder, true); err != 0) {
    LogInfo("Cannot open the target folder %s: %s", targetFolder, ErrorText(err).c_str());
    result = kRecoverFailed;
    return result;
  }
  if (ownLikeTargetFolder && ::geteuid() == 0) root.GiveNewItemsThisOwner();
  IFileProperties* props = folderNode->GetProperties();
  if (props == nullptr || folderNode->GetSelectState() == kNotSelected) return result;
  const std::string name =
      nvk::platform::CleanNamePartStrict(props->GetName() != nullptr ? props->GetName() : "");
  TargetDir made;
  std::string madeName;
  if (const int err = MakeUniqueFolder(root, name, &made, &madeName); err != 0) {
    LogInfo("Cannot make the folder %s in %s: %s", name.c_str(), targetFolder, ErrorText(err).c_str());
    result = kRecoverFailed;
    return result;
  }
  madeFolder = made.Path();
  std::unique_ptr<IStorageDevice> view;
  CRecoveryWriter writer(callback, ChooseRecoveryDevice(device, folderNode, &view));
  writer.controller = held.get();
  writer.startWriteOut = syncTarget;
  result = RecoverChildren(writer, root, folderNode, &made);
  if (result == kRecoverDone && writer.TargetFailed()) result = kRecoverFailed;
  if (result == kRecoverDone && syncTarget) {
    // Once per job, before it says it is done: what the target cached is written out now, and
    // a target that fails only at that point fails the job.
    if (const int err = made.SyncFileSystem(); err != 0) {
      LogInfo("The target could not write out the recovered files in %s: %s", madeFolder.c_str(),
              ErrorText(err).c_str());
      syncError = err;
      writer.MarkTargetFailed();
      result = kRecoverFailed;
    }
  }
  if (outFolder != nullptr && outFolderSize > 0) {
    if (madeFolder.size() < outFolderSize) std::memcpy(outFolder, madeFolder.c_str(), madeFolder.size() + 1);
    else LogInfo("The made folder's path does not fit the caller's buffer: %s", madeFolder.c_str());
  }
  return result;
}

int32_t CRecoverJob::RecoverChildren(CRecoveryWriter& writer, TargetDir& root, CFileNode* pNode,
                                     TargetDir* current) {
  // An explicit stack: trees from damaged disks can be deep.
  struct Level {
    CFileNode* next;
    TargetDir* dir;                   // null: flattened into the root folder
    std::unique_ptr<TargetDir> owned;  // the folder made for this level
    int depth;
    NextNumbers numbers;              // names met in dir
    // A folder of the program's own, made (with this name) only once something inside it is
    // written.
    bool pending;
    std::string name;
  };
  NextNumbers rootNumbers;  // the files flattened into the root folder
  std::vector<Level> stack;
  stack.push_back(Level{pNode->GetFirstChild(), current, nullptr, 0, {}, false, {}});
  // Makes the waiting folders down to the top level, outermost first; a folder that cannot be
  // made flattens what is below it, as for any folder.
  auto makeWaiting = [&stack]() {
    size_t first = stack.size() - 1;
    while (first > 0 && stack[first].pending) --first;
    for (size_t i = first + 1; i < stack.size(); ++i) {
      Level& parent = stack[i - 1];
      Level& level = stack[i];
      level.pending = false;
      if (parent.dir == nullptr) continue;
      auto made = std::make_unique<TargetDir>();
      std::string madeName;
      if (const int err = MakeUniqueFolder(*parent.dir, level.name, made.get(), &madeName, &parent.numbers);
          err == 0) {
        level.owned = std::move(made);
        level.dir = level.owned.get();
      } else {
        LogInfo("Cannot make the folder %s: %s; its files go into the root folder", level.name.c_str(),
                ErrorText(err).c_str());
      }
    }
  };
  while (!stack.empty()) {
    Level& level = stack.back();
    CFileNode* child = level.next;
    if (child == nullptr) {
      stack.pop_back();
      continue;
    }
    level.next = child->GetNextSibling();
    IFileProperties* props = child->GetProperties();
    if (props == nullptr || child->GetSelectState() == kNotSelected) continue;
    if (props->GetAttributes() & kAttrDirectory) {
      const std::string name =
          nvk::platform::CleanNamePart(props->GetName() != nullptr ? props->GetName() : "");
      const int depth = level.depth + 1;
      const bool inFolder = level.dir != nullptr || level.pending;
      if (inFolder && level.depth < kMaxFolderDepth && IsProgramFolder(props)) {
        stack.push_back(Level{child->GetFirstChild(), nullptr, nullptr, depth, {}, true, name});
        continue;
      }
      // A folder the source had is made even when nothing in it is written.
      if (level.pending) makeWaiting();
      std::unique_ptr<TargetDir> sub;
      if (level.dir != nullptr && level.depth < kMaxFolderDepth) {
        auto made = std::make_unique<TargetDir>();
        std::string madeName;
        if (const int err = MakeUniqueFolder(*level.dir, name, made.get(), &madeName, &level.numbers);
            err == 0) {
          sub = std::move(made);
        } else {
          LogInfo("Cannot make the folder %s: %s; its files go into the root folder", name.c_str(),
                  ErrorText(err).c_str());
        }
      }
      TargetDir* dir = sub.get();
      stack.push_back(Level{child->GetFirstChild(), dir, std::move(sub), depth, {}, false, {}});
      continue;
    }
    if (level.pending) makeWaiting();
    const bool flat = level.dir == nullptr;
    if (RecoverOneFile(writer, flat ? root : *level.dir, child,
                       flat ? &rootNumbers : &level.numbers) == kRecoverCancelled)
      return kRecoverCancelled;
  }
  return kRecoverDone;
}

int32_t CRecoverJob::RecoverOneFile(CRecoveryWriter& writer, TargetDir& dir, CFileNode* pChild,
                                    std::map<std::string, int>* numbers) {
  IFileProperties* props = pChild->GetProperties();
  RecoveredFileReport entry;
  entry.name = props->GetName() != nullptr ? props->GetName() : "";
  const std::string name = nvk::platform::CleanNamePart(entry.name);
  TargetFile file;
  std::string madeName;
  const int err = CreateNumberedFile(dir, name, &file, &madeName, numbers);
  if (err != 0) {
    ReleaseTrace("Error code:%d", static_cast<int>(nvk::platform::CreateErrorCode(err)));
    entry.state = RecoveredState::kFailed;
    entry.reason = "cannot create the target file: " + ErrorText(err);
    if (nvk::platform::IsTargetFailure(err)) writer.MarkTargetFailed();
  }
  if (callback != nullptr && callback->OnFileStart(name.c_str()) == -1) {
    if (err == 0) {
      file.Close();
      dir.RemoveFile(madeName);
    }
    entry.state = RecoveredState::kCancelled;
    entry.reason.clear();
    report.push_back(entry);
    LogNotDone(entry);
    return kRecoverCancelled;
  }
  int32_t r = kRecoverFailed;
  if (err == 0) {
    r = writer.WriteFile(pChild, file, entry);
    file.Close();
    if (entry.state == RecoveredState::kFailed || entry.state == RecoveredState::kCancelled) {
      dir.RemoveFile(madeName);
    } else {
      entry.path = JoinForReport(dir.Path(), madeName);
    }
  }
  report.push_back(entry);
  LogNotDone(entry);
  return r;
}

int32_t CRecoverJob::RecoverFile(IFileRecoverCallback* pCallback, IStorageDevice* pDevice,
                                 CFileNode* pNode, const char* pszPath, int32_t bAsync,
                                 bool replaceExisting) {
  callback = pCallback;
  device = pDevice;
  fileNode = pNode;
  filePath = pszPath;
  replace = replaceExisting;
  done.store(0, std::memory_order_relaxed);
  if (!bAsync) {
    threadResult = RunFileJob();
    return threadResult;
  }
  std::thread worker;
  try {
    worker = nvk::platform::StartThread([this] {
      threadResult = RunFileJob();
      done.store(1, std::memory_order_release);
    });
  } catch (const std::system_error&) {
    return 0;
  }
  while (done.load(std::memory_order_acquire) == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  worker.join();
  return result == kRecoverDone ? 1 : 0;
}

int32_t CRecoverJob::RunFileJob() {
  const std::shared_ptr<IRecoveryController> held = AcquireJobController();
  report.clear();
  result = kRecoverFailed;
  RecoveredFileReport entry;
  if (fileNode == nullptr || filePath == nullptr || device == nullptr) {
    entry.reason = "no file or no path";
    report.push_back(entry);
    return 0;
  }
  NodeLockGuard lock(fileNode);
  if (IFileProperties* props = fileNode->GetProperties(); props != nullptr && props->GetName() != nullptr)
    entry.name = props->GetName();
  const std::string path = filePath;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  TargetDir dir;
  TargetFile file;
  int err = 0;
  if (name.empty() || name == "." || name == "..") err = EINVAL;
  if (err == 0) err = dir.OpenPath(folder, false);
  if (err == 0 && ownLikeTargetFolder && ::geteuid() == 0) dir.GiveNewItemsThisOwner();
  if (err == 0 && replace && dir.Exists(name)) {
    // Removing the name never writes through a link planted there; a folder is not removed.
    err = dir.RemoveFile(name);
  }
  if (err == 0) err = dir.CreateFile(name, &file, createMode);
  if (err != 0) {
    ReleaseTrace("Error code:%d", static_cast<int>(nvk::platform::CreateErrorCode(err)));
    entry.state = RecoveredState::kFailed;
    entry.reason = "cannot create the target file: " + ErrorText(err);
  } else {
    std::unique_ptr<IStorageDevice> view;
    CRecoveryWriter writer(callback, ChooseRecoveryDevice(device, fileNode, &view));
    writer.controller = held.get();
    try {
      result = writer.WriteFile(fileNode, file, entry);
    } catch (const AllocFailedException&) {
      // Running out of memory is not this job's failure: it goes on to the crash handler, which
      // tells the launcher.
      throw;
    } catch (...) {
      result = kRecoverFailed;
      entry.state = RecoveredState::kFailed;
      entry.reason = "an exception while writing";
    }
    file.Close();
    if (syncTarget && entry.state != RecoveredState::kFailed && entry.state != RecoveredState::kCancelled) {
      // Written out before the job says it is done (see the folder job).
      if (const int syncErr = dir.SyncFileSystem(); syncErr != 0) {
        entry.state = RecoveredState::kFailed;
        entry.reason = "cannot write the target: " + ErrorText(syncErr);
        result = kRecoverFailed;
      }
    }
    if (entry.state == RecoveredState::kFailed || entry.state == RecoveredState::kCancelled) {
      dir.RemoveFile(name);
      if (result == kRecoverDone) result = kRecoverFailed;
    } else {
      entry.path = path;
    }
  }
  if (result == kRecoverFailed) LogInfo("Failed to recover file :%s", filePath);
  report.push_back(entry);
  if (entry.state != RecoveredState::kFailed) LogNotDone(entry);
  return result == kRecoverDone ? 1 : 0;
}
