// The list model's two background loaders: the item loader, which fills the rows of the shown
// node on a thread per request (each request cancels the one before), and the thumbnail loader,
// one worker per model that recovers image files into the private temporary folder and makes
// thumbnails of at most 130 x 104 pixels from them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "model/recover/Callbacks.h"
#include "platform/Event.h"
#include "platform/ImageDecoding.h"

class CFileNode;
class IStorageDevice;
class RecoveryGraph;

namespace FileSelCtrl {

class CBindingNode;
class CFileListData;
class FileList_Item;

// A finished thumbnail, and the decoder the thumbnail loader reaches (the GUI layer brings the
// real one, so this library links no toolkit).
using ThumbnailImage = nvk::platform::ArgbImage;
using IThumbnailDecoder = nvk::platform::IImageDecoder;

// The thumbnail size of a picture: scale = max(width / 130, height / 104, 1) in real numbers,
// each side divided by it and truncated.
void ThumbnailSize(int width, int height, int* outWidth, int* outHeight);

// The recovery callback of the browser: cancelled while the flag is set; with pumping (the
// user-interface thread only) it serves the browser's event queue between its answers.
class CFileSelDefRecoveryCB : public IFileRecoverCallback {
 public:
  CFileSelDefRecoveryCB(bool bPumpMessages, const std::atomic<bool>* cancelFlag)
      : pump(bPumpMessages), cancel(cancelFlag) {}
  virtual ~CFileSelDefRecoveryCB() = default;
  int32_t OnStart(uint32_t, uint64_t) override { return QueryCancel(); }
  int32_t OnFilesDone(uint32_t) override { return QueryCancel(); }
  int32_t OnBytesDone(uint64_t) override { return QueryCancel(); }
  int32_t OnFileEnd(uint32_t) override { return QueryCancel(); }
  int32_t OnFileStart(const char*) override { return QueryCancel(); }
  int32_t QueryCancel() override;

 private:
  bool pump;
  const std::atomic<bool>* cancel;
};

// The embedded picture of a large JPEG: the first JPEG stream that starts after offset 0 within
// the first 256 KiB, its end searched from 2001 bytes past its start. False when there is none.
bool ExtractEmbeddedJpeg(const std::string& path, std::string* stream);

class CFileListDataUICache {
 public:
  CFileListDataUICache() = default;
  ~CFileListDataUICache();
  CFileListDataUICache(const CFileListDataUICache&) = delete;
  CFileListDataUICache& operator=(const CFileListDataUICache&) = delete;

  void SetOwner(CFileListData* model) { owner = model; }
  void Start(CBindingNode* node);
  void Cancel();
  void CancelAndClear();
  // Returns once no fill thread runs.
  void WaitIdle();
  int GetThreadCount();

 private:
  struct Job {
    std::atomic<bool> cancel{false};
    CBindingNode* node = nullptr;  // one reference
  };
  void Run(std::shared_ptr<Job> job);
  void Fill(Job& job);
  void AddChildren(CFileNode* parent, const std::atomic<bool>& cancel);
  void PostItemCount(int count);

  CFileListData* owner = nullptr;
  std::mutex lock;
  std::condition_variable idle;
  std::shared_ptr<Job> current;
  int threads = 0;
};

class CFileListDataCache {
 public:
  static constexpr uint64_t kMaxThumbnailFileBytes = 0x3200000;
  static constexpr uint64_t kEmbeddedJpegAbove = 0x1200000;
  static constexpr int kBoxWidth = 130;
  static constexpr int kBoxHeight = 104;

  CFileListDataCache() = default;
  ~CFileListDataCache();
  CFileListDataCache(const CFileListDataCache&) = delete;
  CFileListDataCache& operator=(const CFileListDataCache&) = delete;

  // Starts the worker (the program does it, never a static constructor); Stop joins it.
  void Start(IThumbnailDecoder* decoder);
  void Stop();

  void SetOwner(CFileListData* model) { owner = model; }
  void SetDevice(IStorageDevice* dev) { device.store(dev); }
  IStorageDevice* GetDevice() { return device.load(); }
  // The scan driver whose controller each recovery holds (null: the program's).
  void SetDriver(RecoveryGraph* graph) { driver.store(graph); }

  void Enqueue(FileList_Item* item);
  void Pause();
  void Resume();
  void ClearQueue();
  // Clears the queue and returns once the worker has put down the item in its hands: whoever
  // lets the result trees go next (going home, a new scan, closing) calls this first. A new fill
  // of the rows only clears the queue and never waits for a slow read.
  void LetGo();
  // Suspended while a scan runs; switching it on returns once the worker has left its recovery.
  void SetSuspended(bool value);
  void SetHold(bool value);
  // Returns once the queue is empty and the worker idle (tests and the bench).
  bool WaitDrained(uint32_t timeoutMs);

  // What the worker did (for tests): thumbnails made, recoveries run, items skipped.
  struct Counters {
    uint64_t made = 0;
    uint64_t recovered = 0;
    uint64_t failed = 0;
    uint64_t embeddedUsed = 0;
  };
  Counters GetCounters();

 private:
  void Worker();
  void Process(FileList_Item* item, uint64_t generation);
  bool Recover(CFileNode* node, uint64_t gen);
  void WaitOutOfRecovery();

  std::mutex queueLock;
  std::deque<FileList_Item*> queue;
  std::string tempPath;
  std::thread worker;
  IThumbnailDecoder* decoder = nullptr;
  std::atomic<IStorageDevice*> device{nullptr};
  std::atomic<RecoveryGraph*> driver{nullptr};
  std::atomic<bool> running{false};
  std::atomic<bool> suspended{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> hold{false};
  std::atomic<uint64_t> generation{0};
  nvk::Event wake{true, false};
  CFileListData* owner = nullptr;
  std::mutex stateLock;
  std::condition_variable stateChanged;
  bool inRecovery = false;
  bool busy = false;
  Counters counters;
};

}  // namespace FileSelCtrl
