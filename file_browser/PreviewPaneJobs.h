// The preview pane's thumbnail jobs, without windows: each selected picture is recovered on a
// thread of its own into a temporary name of its own, decoded through the decoder interface to
// at most a screen-sized copy, and the result is posted to the user-interface thread tagged with
// its job. The UI thread installs a result only when its job is still the current one, so a slow
// earlier job never shows over a later selection.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ImageDecoding.h"

class CFileNode;
class IStorageDevice;
class RecoveryGraph;

namespace FileSelCtrl {

struct PaneThumbnail {
  uint64_t job = 0;
  int sourceWidth = 0;  // the picture's own dimensions, shown as its dimension text
  int sourceHeight = 0;
  std::shared_ptr<nvk::platform::ArgbImage> image;  // null: no thumbnail
};

class CPreviewPaneJobs {
 public:
  // Files of this size or more get no job.
  static constexpr uint64_t kMaxFileBytes = 52428800;
  static constexpr uint64_t kEmbeddedJpegAbove = 0x1200000;
  // The copy kept for the pane is scaled to fit this box (its dimensions stay known).
  static constexpr int kMaxCopyWidth = 1920;
  static constexpr int kMaxCopyHeight = 1200;

  struct Sources {
    nvk::platform::IImageDecoder* decoder = nullptr;
    std::function<IStorageDevice*()> device;
    // The scan driver whose controller each recovery holds (unset or null: none).
    std::function<RecoveryGraph*()> driver;
    // Runs a function on the user-interface thread later (the GUI layer's post).
    std::function<void(std::function<void()>)> post;
    // Called on the user-interface thread with the current job's result only.
    std::function<void(const PaneThumbnail&)> install;
  };

  explicit CPreviewPaneJobs(Sources sources);
  ~CPreviewPaneJobs();
  CPreviewPaneJobs(const CPreviewPaneJobs&) = delete;
  CPreviewPaneJobs& operator=(const CPreviewPaneJobs&) = delete;

  // UI thread. Cancels the current job and starts one for the node when it is a picture below
  // the size limit and jobs may run; returns its tag, or 0 when none started.
  uint64_t Start(CFileNode* node);
  void Cancel();
  // Jobs run only while the browser is ready; turning not ready cancels the current one.
  void SetReady(bool ready);
  bool IsReady() const { return m_ready; }
  // Threads that still refer to this object.
  int LiveCount() const;
  // UI thread: serves window events until no job refers to this object any more.
  void WaitLoaders();

  // The size a picture is kept at: within the copy box, keeping its aspect, never enlarged.
  static void CopySize(int width, int height, int* outWidth, int* outHeight);

 private:
  struct Job {
    uint64_t tag = 0;
    std::atomic<bool> cancel{false};
    CFileNode* node = nullptr;
    std::string name;
    uint64_t size = 0;
  };
  struct Shared {
    mutable std::mutex lock;
    int live = 0;
  };
  static void Run(std::shared_ptr<Job> job, Sources sources, std::shared_ptr<Shared> shared);

  Sources m_sources;
  std::shared_ptr<Shared> m_shared = std::make_shared<Shared>();
  std::shared_ptr<Job> m_current;
  uint64_t m_nextTag = 1;
  bool m_ready = false;
};

}  // namespace FileSelCtrl
