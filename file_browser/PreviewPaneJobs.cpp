/*
 * Makes preview pictures in the background, with one current job at a time. Start cancels the
 * previous job, then launches a detached thread that recovers the file to a temporary one, decodes
 * it at a reduced size and posts the result for installing. Threads and pane share a live count
 * under a lock, which the destructor waits on, and a cancel flag per job, which the thread checks
 * between its steps.
 */
#include "file_browser/PreviewPaneJobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <new>
#include <system_error>

#include "file_browser/FileListLoaders.h"
#include "file_browser/GraphicsFiles.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "platform/MessageQueue.h"
#include "platform/TempNames.h"
#include "platform/ThreadStart.h"

namespace FileSelCtrl {

namespace {

// The file must already exist, as nothing here creates it, and a symbolic link as last path
// component is refused. It is emptied on opening, so after a failed write its former content is
// gone.
bool ReplaceWhole(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  return ::close(fd) == 0 && done == bytes.size();
}

// "a.tar.GZ" gives "gz"; a name without a dot, or ending in one, gives an empty hint.
std::string LowerHint(const std::string& name) {
  std::string hint;
  if (const size_t dot = name.rfind('.'); dot != std::string::npos) hint = name.substr(dot + 1);
  for (char& c : hint) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return hint;
}

}  // namespace

CPreviewPaneJobs::CPreviewPaneJobs(Sources sources) : m_sources(std::move(sources)) {}

CPreviewPaneJobs::~CPreviewPaneJobs() {
  // Also flags a finished job that is still current, so a result already posted is dropped when
  // its turn comes after the pane is gone.
  Cancel();
  // The jobs need nothing of this thread to end (their results are posted): a plain wait.
  while (LiveCount() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

void CPreviewPaneJobs::CopySize(int width, int height, int* outWidth, int* outHeight) {
  *outWidth = 0;
  *outHeight = 0;
  if (width <= 0 || height <= 0) return;
  // The larger ratio rules, so both limits hold and the proportions stay; 1.0 keeps small pictures
  // from being enlarged. At twice the greatest width and exactly the greatest height, the scale is
  // 2 and both sides are halved.
  const double scale = std::max({double(width) / kMaxCopyWidth, double(height) / kMaxCopyHeight, 1.0});
  *outWidth = std::max(1, int(double(width) / scale));
  *outHeight = std::max(1, int(double(height) / scale));
}

int CPreviewPaneJobs::LiveCount() const {
  std::lock_guard<std::mutex> guard(m_shared->lock);
  return m_shared->live;
}

void CPreviewPaneJobs::Cancel() {
  // Only asks: the thread stops at its next check and stays in the live count until then.
  if (m_current) m_current->cancel.store(true);
  m_current.reset();
}

void CPreviewPaneJobs::SetReady(bool ready) {
  m_ready = ready;
  if (!ready) Cancel();
}

void CPreviewPaneJobs::WaitLoaders() {
  // Does not cancel, so a job that is still wanted runs to its end.
  nvk::msg::WaitPumping([this] { return LiveCount() == 0; });
}

uint64_t CPreviewPaneJobs::Start(CFileNode* node) {
  // Comes before the checks, so a node that gets no preview (return value 0) still ends the
  // previous job.
  Cancel();
  if (!m_ready || node == nullptr || m_sources.decoder == nullptr) return 0;
  IFileProperties* props = node->GetProperties();
  if (props == nullptr || props->GetName() == nullptr) return 0;
  auto job = std::make_shared<Job>();
  job->node = node;
  job->name = props->GetName();
  job->size = props->GetSize();
  if (job->size >= kMaxFileBytes || !IsGraphicsFile(job->name)) return 0;
  job->tag = m_nextTag++;
  {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    // Counted before the thread exists; counted inside it, a destructor running in between would
    // see 0 and not wait. A failed start takes the count back.
    ++m_shared->live;
  }
  m_current = job;
  try {
    nvk::platform::StartThread(&CPreviewPaneJobs::Run, job, m_sources, m_shared).detach();
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> guard(m_shared->lock);
    --m_shared->live;
    m_current.reset();
    return 0;
  }
  return job->tag;
}

void CPreviewPaneJobs::Run(std::shared_ptr<Job> job, Sources sources, std::shared_ptr<Shared> shared) {
  PaneThumbnail result;
  result.job = job->tag;
  // A cancelled job gets no device and hence no temporary name, and falls through to the end.
  // There is no early return, because the live count must still go down.
  IStorageDevice* device = !job->cancel.load() && sources.device ? sources.device() : nullptr;
  CTempPathNameSignle* names = CTempPathNameSignle::GetInstance();
  const std::string temp = device != nullptr ? names->MakeTempName() : std::string();
  if (!temp.empty()) {
    CRecoverJob recover(sources.driver ? sources.driver() : nullptr);
    recover.createMode = 0600;
    recover.syncTarget = false;  // a private copy in memory, read back at once
    CFileSelDefRecoveryCB callback(false, &job->cancel);
    bool ok = false;
    try {
      ok = recover.RecoverFile(&callback, device, job->node, temp.c_str(), 0, false) == 1 && !recover.report.empty() &&
           recover.report.front().state == RecoveredState::kDone;
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    // The embedded picture is looked for by the file's own name (the temporary one never
    // carries the extension).
    if (ok && !job->cancel.load() && job->size > kEmbeddedJpegAbove && job->name.find(".jpg") != std::string::npos) {
      std::string stream;
      // The picture takes the recovered file's place under the same path, so the decoding below
      // works alike for both. When none is found, the recovered file is decoded itself.
      if (ExtractEmbeddedJpeg(temp, &stream)) ReplaceWhole(temp, stream);
    }
    int w = 0, h = 0;
    const std::string hint = LowerHint(job->name);
    if (ok && !job->cancel.load() && sources.decoder->ReadSize(temp, hint, &w, &h) && w > 0 && h > 0) {
      int cw = 0, ch = 0;
      CopySize(w, h, &cw, &ch);
      auto image = std::make_shared<nvk::platform::ArgbImage>();
      if (!job->cancel.load() && sources.decoder->Decode(temp, hint, cw, ch, image.get()) && image->width == cw &&
          image->height == ch && image->argb.size() == size_t(cw) * size_t(ch)) {
        result.image = std::move(image);
        result.sourceWidth = w;
        result.sourceHeight = h;
      }
    }
    names->DeleteVariants(temp);
  }
  // A failed recovery or decoding is posted too, with the tag but no image.
  if (!job->cancel.load() && sources.post && sources.install) {
    // Tagged with its job: the UI thread drops it when another job is current by then.
    auto jobRef = job;
    auto install = sources.install;
    sources.post([jobRef, install, result] {
      if (!jobRef->cancel.load()) install(result);
    });
  }
  std::lock_guard<std::mutex> guard(shared->lock);
  // Comes after the posting, so once the count is 0 no job still has a result to hand over.
  --shared->live;
}

}  // namespace FileSelCtrl
