#include "file_browser/FileListLoaders.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "file_browser/FileListData.h"
#include "file_browser/GraphicsFiles.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/RecoveryGraph.h"
#include "platform/TempNames.h"

namespace FileSelCtrl {

namespace {

constexpr size_t kJpegWindow = 0x40000;     // searched bytes
constexpr size_t kJpegMaxStream = 0x40000;  // largest stream taken
constexpr size_t kJpegEndSkip = 2001;

// Below-normal priority for the calling thread (a thread's nice value is its own on Linux).
void LowerThreadPriority() {
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, tid);
  if (errno == 0) ::setpriority(PRIO_PROCESS, tid, std::min(current + 5, 19));
}

// The thumbnail recovery's callback: besides a pause, a cleared queue (the rows were replaced)
// stops the copy, since its thumbnail would be dropped anyway.
class ThumbnailRecoveryCB : public CFileSelDefRecoveryCB {
 public:
  ThumbnailRecoveryCB(const std::atomic<bool>* paused, const std::atomic<uint64_t>* generation, uint64_t taken)
      : CFileSelDefRecoveryCB(false, paused), current(generation), at(taken) {}
  int32_t QueryCancel() override {
    if (current->load() != at) return -1;
    return CFileSelDefRecoveryCB::QueryCancel();
  }

 private:
  const std::atomic<uint64_t>* current;
  uint64_t at;
};

bool WriteWhole(const std::string& path, const std::string& bytes) {
  // The file is the loader's own, in the private folder; it is replaced in place, never through
  // a link.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return ::close(fd) == 0;
}

}  // namespace

void ThumbnailSize(int width, int height, int* outWidth, int* outHeight) {
  const double scale = std::max({static_cast<double>(width) / CFileListDataCache::kBoxWidth,
                                 static_cast<double>(height) / CFileListDataCache::kBoxHeight, 1.0});
  *outWidth = static_cast<int>(width / scale);
  *outHeight = static_cast<int>(height / scale);
}

int32_t CFileSelDefRecoveryCB::QueryCancel() {
  if (pump) CFileVirtualNodeManager::GetInstance()->DrainEvents();
  return cancel != nullptr && cancel->load() ? -1 : 0;
}

bool ExtractEmbeddedJpeg(const std::string& path, std::string* stream) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  std::string window(kJpegWindow, '\0');
  size_t have = 0;
  while (have < window.size()) {
    const ssize_t n = ::pread(fd, window.data() + have, window.size() - have, static_cast<off_t>(have));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(fd);
  const auto* p = reinterpret_cast<const unsigned char*>(window.data());
  size_t start = 0;
  size_t end = 0;
  bool started = false;
  // Offset 0 is never a start: the file's own start-of-image marker is passed over.
  for (size_t i = 4; have >= 4 && i < have - 4; ++i) {
    if (p[i] != 0xFF) continue;
    if (!started && p[i + 1] == 0xD8 && p[i + 2] == 0xFF) {
      started = true;
      start = i;
      i = start + kJpegEndSkip - 1;  // the loop's step makes it start + 2001
    } else if (started && p[i + 1] == 0xD9) {
      end = i + 4;
      break;
    }
  }
  if (!started || end == 0) return false;
  const size_t length = end - start;
  if (length == 0 || length >= kJpegMaxStream || end > have) return false;
  stream->assign(window.data() + start, length);
  return true;
}

// ---------------------------------------------------------------------------------------------
// Item loader

CFileListDataUICache::~CFileListDataUICache() {
  Cancel();
  WaitIdle();
}

void CFileListDataUICache::Start(CBindingNode* node) {
  if (owner == nullptr || node == nullptr) return;
  Cancel();
  auto job = std::shared_ptr<Job>(new Job(), [](Job* j) {
    if (j->node != nullptr) j->node->Release();
    delete j;
  });
  node->AddRef();
  job->node = node;
  {
    std::lock_guard<std::mutex> g(lock);
    current = job;
    ++threads;
  }
  try {
    std::thread([this, job]() mutable { Run(std::move(job)); }).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> g(lock);
    if (current == job) current.reset();
    --threads;
    idle.notify_all();
  }
}

void CFileListDataUICache::Cancel() {
  std::shared_ptr<Job> job;
  {
    std::lock_guard<std::mutex> g(lock);
    job.swap(current);
  }
  if (!job) return;
  job->cancel.store(true);
  if (owner != nullptr) owner->thumbLoader.Pause();
}

void CFileListDataUICache::CancelAndClear() {
  Cancel();
  if (owner != nullptr) owner->thumbLoader.ClearQueue();
}

void CFileListDataUICache::WaitIdle() {
  std::unique_lock<std::mutex> g(lock);
  idle.wait(g, [this] { return threads == 0; });
}

int CFileListDataUICache::GetThreadCount() {
  std::lock_guard<std::mutex> g(lock);
  return threads;
}

void CFileListDataUICache::Run(std::shared_ptr<Job> job) {
  LowerThreadPriority();
  Fill(*job);
  job.reset();
  // The rows made here keep the block alive on their own; whoever waits for the loader then finds
  // no block held open by a thread that is about to end.
  LeaveRowBlock();
  // The last touch of this loader: WaitIdle may return at once after it.
  std::lock_guard<std::mutex> g(lock);
  --threads;
  idle.notify_all();
}

void CFileListDataUICache::PostItemCount(int count) {
  CFileVirtualNodeManager::GetInstance()->PostUi([model = owner, count] {
    if (IListWindow* w = model->GetListWindow()) w->SetItemCount(count);
  });
}

// Rows made per take of the list lock by a fill.
constexpr size_t kFillBatch = 512;

void CFileListDataUICache::AddChildren(CFileNode* parent, const std::atomic<bool>& cancel) {
  CFileVirtualNodeManager* mgr = CFileVirtualNodeManager::GetInstance();
  std::vector<CFileNode*> batch;
  batch.reserve(kFillBatch);
  for (CFileNode* c = parent->GetFirstChild(); c != nullptr && !cancel.load(); c = c->GetNextSibling()) {
    if (mgr->IsAccepted(c)) batch.push_back(c);
    if (batch.size() == kFillBatch) {
      owner->AddFileNodes(batch.data(), batch.size(), &cancel);
      batch.clear();
    }
  }
  if (!batch.empty() && !cancel.load()) owner->AddFileNodes(batch.data(), batch.size(), &cancel);
}

void CFileListDataUICache::Fill(Job& job) {
  CFileVirtualNodeManager* mgr = CFileVirtualNodeManager::GetInstance();
  CFileListDataCache& thumbs = owner->thumbLoader;
  // The model lock is taken a try at a time so that a cancelled fill leaves even while the
  // user-interface thread holds the lock and waits for the loaders (clearing the model).
  std::unique_lock<std::recursive_mutex> model(mgr->GetLock(), std::defer_lock);
  while (!model.try_lock()) {
    if (job.cancel.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Cleared and filled under the model lock: a cancelled fill that is still adding rows holds
  // it, so its rows can never land after this fill cleared the list.
  if (job.cancel.load()) return;
  thumbs.ClearQueue();
  owner->ClearItems();
  thumbs.Pause();

  CBindingNode* node = job.node;
  std::vector<CBindingNode*> kids;
  if (const auto* list = node->GetChildList()) kids = *list;
  std::vector<CFileNode*> roots;
  if (const auto* list = node->GetFileSystemNodes()) roots = *list;
  CFileNode* bound = node->GetBoundNode();
  std::vector<CFileNode*> collected;
  node->CollectFileNodes(&collected);
  // Result links change under the scan worker without a lock: while it runs, only the files the
  // browser model was handed (its per-folder lists, collected above) are read.
  // A folder node keeps the files placed in it (the accepted children of its bound node and of
  // its flat roots), so its links add nothing; other nodes are walked once the links are safe.
  const bool ownsFileList = dynamic_cast<CDirectoryNode*>(node) != nullptr;
  const bool linksSafe = !CFileListData::IsScanRunning() && !ownsFileList;

  if (!job.cancel.load()) {
    int expected = 0;
    for (CBindingNode* k : kids) {
      if (k->GetTreeItem() != nullptr) ++expected;
    }
    // Posted before the first row, so that the view shows the rows to come as loading.
    expected += std::max(node->IsContainer() ? node->GetEntryCount() : 0, static_cast<int>(collected.size()));
    PostItemCount(expected);
    {
      std::lock_guard<std::recursive_mutex> g(owner->listLock);
      owner->rows.reserve(static_cast<size_t>(expected));
      owner->fileMap.Reserve(static_cast<size_t>(expected));
    }
    for (CBindingNode* k : kids) {
      if (job.cancel.load()) break;
      if (k->GetTreeItem() != nullptr) owner->AddFolderNode(k, -1, &job.cancel);
    }
    std::vector<CFileNode*> batch;
    batch.reserve(kFillBatch);
    for (size_t k = 0; k < collected.size() && !job.cancel.load(); ++k) {
      if (mgr->IsAccepted(collected[k])) batch.push_back(collected[k]);
      if (batch.size() == kFillBatch || k + 1 == collected.size()) {
        owner->AddFileNodes(batch.data(), batch.size(), &job.cancel);
        batch.clear();
      }
    }
    if (bound != nullptr && linksSafe && !job.cancel.load()) AddChildren(bound, job.cancel);
    for (CFileNode* r : roots) {
      if (job.cancel.load() || !linksSafe) break;
      AddChildren(r, job.cancel);
    }
  }

  if (job.cancel.load()) {
    thumbs.ClearQueue();
    return;
  }
  int count = 0;
  int state = kUnchecked;
  {
    std::lock_guard<std::recursive_mutex> g(owner->listLock);
    count = static_cast<int>(owner->rows.size());
    state = owner->HeaderState();
  }
  mgr->PostUi([model = owner, count, state] {
    IListWindow* w = model->GetListWindow();
    if (w == nullptr) return;
    w->SetItemCount(count);
    w->ClearSortMark();
    if (count > 0) {
      w->SetHasItems(true);
      w->Invalidate(false);
    } else {
      w->SetHeaderCheck(kUnchecked);
      w->SetHasItems(false);
      w->Invalidate(true);
    }
    w->SetHeaderCheck(state);
  });
  thumbs.Resume();
  owner->PostLoadDone();
}

// ---------------------------------------------------------------------------------------------
// Thumbnail loader

CFileListDataCache::~CFileListDataCache() { Stop(); }

void CFileListDataCache::Start(IThumbnailDecoder* pictureDecoder) {
  std::lock_guard<std::mutex> g(stateLock);
  if (worker.joinable()) return;
  decoder = pictureDecoder;
  tempPath = CTempPathNameSignle::GetInstance()->MakeTempName();
  running.store(true);
  worker = std::thread([this] { Worker(); });
}

void CFileListDataCache::Stop() {
  ClearQueue();
  std::thread t;
  {
    std::lock_guard<std::mutex> g(stateLock);
    running.store(false);
    t.swap(worker);
  }
  wake.Set();
  if (t.joinable()) t.join();
  if (!tempPath.empty()) CTempPathNameSignle::GetInstance()->DeleteVariants(tempPath);
}

void CFileListDataCache::Enqueue(FileList_Item* item) {
  if (item == nullptr || device.load() == nullptr) return;
  {
    std::lock_guard<std::mutex> g(queueLock);
    item->AddRef();
    queue.push_back(item);
  }
  // The worker takes it when neither paused nor suspended nor held.
  if (!paused.load() && !suspended.load() && !hold.load()) wake.Set();
}

void CFileListDataCache::Pause() {
  paused.store(true);
  wake.Reset();
}

void CFileListDataCache::Resume() {
  paused.store(false);
  if (!suspended.load()) wake.Set();
}

void CFileListDataCache::ClearQueue() {
  paused.store(true);
  std::deque<FileList_Item*> gone;
  {
    std::lock_guard<std::mutex> g(queueLock);
    gone.swap(queue);
    generation.fetch_add(1);
    if (!gone.empty()) wake.Reset();
  }
  for (FileList_Item* item : gone) item->Release();
  paused.store(false);
}

void CFileListDataCache::LetGo() {
  // Paused while it waits: with its generation gone too, the item's recovery and decoding stop
  // at their next check.
  paused.store(true);
  ClearQueue();
  paused.store(true);
  {
    std::unique_lock<std::mutex> g(stateLock);
    if (worker.get_id() != std::this_thread::get_id()) stateChanged.wait(g, [this] { return !busy; });
  }
  paused.store(false);
}

void CFileListDataCache::SetSuspended(bool value) {
  {
    std::lock_guard<std::mutex> g(stateLock);
    suspended.store(value);
    paused.store(value);
  }
  if (value) {
    WaitOutOfRecovery();
  } else {
    wake.Set();
  }
}

void CFileListDataCache::SetHold(bool value) {
  {
    std::lock_guard<std::mutex> g(stateLock);
    hold.store(value);
    paused.store(value);
  }
  if (value) {
    WaitOutOfRecovery();
  } else {
    wake.Set();
  }
}

void CFileListDataCache::WaitOutOfRecovery() {
  std::unique_lock<std::mutex> g(stateLock);
  stateChanged.wait(g, [this] { return !inRecovery; });
}

bool CFileListDataCache::WaitDrained(uint32_t timeoutMs) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  std::unique_lock<std::mutex> g(stateLock);
  return stateChanged.wait_until(g, until, [this] {
    std::lock_guard<std::mutex> q(queueLock);
    return queue.empty() && !busy;
  });
}

CFileListDataCache::Counters CFileListDataCache::GetCounters() {
  std::lock_guard<std::mutex> g(stateLock);
  return counters;
}

void CFileListDataCache::Worker() {
  while (running.load()) {
    wake.Wait(5000);
    if (!running.load()) break;
    for (;;) {
      if (paused.load() || hold.load() || suspended.load() || !running.load()) break;
      FileList_Item* item = nullptr;
      uint64_t gen = 0;
      {
        // The flags' lock first, as WaitDrained takes them.
        std::lock_guard<std::mutex> s(stateLock);
        std::lock_guard<std::mutex> q(queueLock);
        if (queue.empty()) {
          wake.Reset();
          break;
        }
        item = queue.front();
        queue.pop_front();
        gen = generation.load();
        busy = true;
      }
      Process(item, gen);
      item->Release();
      {
        std::lock_guard<std::mutex> s(stateLock);
        busy = false;
      }
      stateChanged.notify_all();
    }
    {
      std::lock_guard<std::mutex> q(queueLock);
      if (queue.empty() || paused.load() || hold.load() || suspended.load()) wake.Reset();
    }
    stateChanged.notify_all();
  }
}

bool CFileListDataCache::Recover(CFileNode* node, uint64_t gen) {
  IStorageDevice* dev = device.load();
  if (dev == nullptr || tempPath.empty()) return false;
  {
    // Checked with the flags' lock: once a scan resumes (or a preview holds), no recovery starts.
    std::lock_guard<std::mutex> g(stateLock);
    if (suspended.load() || paused.load() || hold.load() || generation.load() != gen) return false;
    inRecovery = true;
  }
  RecoveryGraph* graph = driver.load();
  CRecoverJob job(graph != nullptr ? graph : RecoveryGraph::GetInstance());
  job.createMode = 0600;
  job.syncTarget = false;  // a private copy in memory, read back at once
  ThumbnailRecoveryCB callback(&paused, &generation, gen);
  int32_t ok = 0;
  try {
    ok = job.RecoverFile(&callback, dev, node, tempPath.c_str(), 0, true);
  } catch (const std::bad_alloc&) {
    ok = 0;
  }
  // Bytes the disk would not give are zeros in the copy: no thumbnail from such a picture.
  if (ok == 1 && (job.report.empty() || job.report.front().state != RecoveredState::kDone)) ok = 0;
  {
    std::lock_guard<std::mutex> g(stateLock);
    inRecovery = false;
    if (ok == 1) {
      ++counters.recovered;
    } else {
      ++counters.failed;
    }
  }
  stateChanged.notify_all();
  return ok == 1;
}

void CFileListDataCache::Process(FileList_Item* item, uint64_t gen) {
  CFileNode* node = item->file;
  if (node == nullptr || decoder == nullptr) return;
  IFileProperties* props = node->GetProperties();
  if (props == nullptr) return;
  const char* rawName = (props->GetValidFields() & 1) != 0 ? props->GetName() : nullptr;
  if (rawName == nullptr) return;
  const std::string name = rawName;
  const uint64_t size = props->GetSize();
  if (!IsGraphicsFile(name) || size >= kMaxThumbnailFileBytes) return;
  CTempPathNameSignle* names = CTempPathNameSignle::GetInstance();
  if (!Recover(node, gen)) {
    names->DeleteVariants(tempPath);
    return;
  }
  if (size > kEmbeddedJpegAbove && name.find(".jpg") != std::string::npos) {
    std::string stream;
    // A failed extraction leaves the whole file to be decoded.
    if (ExtractEmbeddedJpeg(tempPath, &stream) && WriteWhole(tempPath, stream)) {
      std::lock_guard<std::mutex> g(stateLock);
      ++counters.embeddedUsed;
    }
  }
  // Formats without a signature are named by the file's extension.
  std::string hint;
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) {
    hint = name.substr(dot + 1);
    for (char& ch : hint) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
  }
  auto image = std::make_shared<ThumbnailImage>();
  bool made = false;
  int width = 0;
  int height = 0;
  if (!paused.load() && decoder->ReadSize(tempPath, hint, &width, &height) && width > 0 && height > 0) {
    int tw = 0;
    int th = 0;
    ThumbnailSize(width, height, &tw, &th);
    made = tw > 0 && th > 0 && decoder->Decode(tempPath, hint, tw, th, image.get()) && image->width == tw &&
           image->height == th && image->argb.size() == static_cast<size_t>(tw) * static_cast<size_t>(th);
  }
  names->DeleteVariants(tempPath);
  // A thumbnail finished after a pause or a cleared queue belongs to rows that may be gone.
  if (!made || paused.load() || generation.load() != gen) return;
  {
    std::lock_guard<std::mutex> g(stateLock);
    ++counters.made;
  }
  if (owner != nullptr) owner->NotifyItemUpdated(item, std::move(image));
}

}  // namespace FileSelCtrl
