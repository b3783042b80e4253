// The browser's views under load, each against a reference measured in the same run:
//   feed:   200,000 folders and 1,000,000 files through the browser model with the views attached
//           (offscreen, shown), against the same feed into the model with no view (a null sink);
//           time and peak RSS, each case in a child process of its own so that the peaks are
//           apart. Targets: time <= 1.5x, peak RSS <= 1.15x.
//   paging: top to bottom of a 1,000,000-row folder in the details list, page by page with a
//           full repaint, against a 1,000-row folder. Target: time per page <= 1.5x.
// Prints key=value lines.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QScrollBar>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fat_ext/fat/FATFileProperties.h"
#include "file_browser/FileListData.h"
#include "file_browser/FileSelCtrl.h"
#include "file_browser/LayoutValues.h"
#include "file_browser/views/FileListCtrl.h"
#include "file_browser/views/FileSelCtrlContainer.h"
#include "file_browser/views/WndRightView.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "platform/FileTime.h"
#include "platform/ProgramDir.h"

namespace {

using namespace FileSelCtrl;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Linux reports ru_maxrss in KiB. It is a high-water mark, so freeing memory doesn't lower it and
// two cases measured in one process couldn't be told apart.
long PeakRssKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Everything but the parent follows from index and dir, so repeated runs build the same tree. The
// new node is linked under parent and goes away with it in FreeTree.
CFileNode* Entry(CFileNode* parent, size_t index, bool dir) {
  auto* props = static_cast<CFATFileProperties*>(CreateFATFileProperties());
  char name[40];
  static const char* const kExt[] = {"JPG", "TXT", "MP3", "DOC", "DAT", "AVI"};
  // The folder format has no place for the extension; printf formats ignore surplus arguments.
  std::snprintf(name, sizeof(name), dir ? "Folder %07zu" : "Found File %07zu.%s", index, kExt[index % 6]);
  props->SetName(name);
  // Sizes run from 4096 to 104095; index 1 gives 4096 + 7919 = 12015.
  props->SetSize(4096 + (index * 7919) % 100000);
  props->SetAttributes(dir ? 0x10 : 0x20);
  // FAT date: years since 1980 from bit 9, month from bit 5, day in the low bits. Index 41 gives
  // year 21, month 6, day 14: 14 June 2001. Days stop at 28, so the date is valid in every month.
  const uint16_t date = static_cast<uint16_t>(((20 + index % 40) << 9) | (1 + index % 12) << 5 | (1 + index % 28));
  // The hour sits from bit 11, minutes and seconds stay zero; index 41 gives 17:00.
  const uint16_t time = static_cast<uint16_t>((index % 24) << 11);
  props->SetWriteTime(&date, &time);
  CFileNode* node = CFileNode::Create();
  node->SetProperties(props);
  parent->AddChild(node);
  return node;
}

CFileSystemNode* NewRoot() {
  auto* root = static_cast<CFileSystemNode*>(CFileSystemNode::Create());
  root->SetFileSystemType(kFsFAT32);
  return root;
}

// Walks the tree with an explicit stack, listing each parent before its children, and deletes in
// reverse. Links are thus all read before the first deletion, and no parent goes before its
// children.
void FreeTree(CFileNode* root) {
  std::vector<CFileNode*> stack{root}, all;
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    all.push_back(n);
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
  }
  for (auto it = all.rbegin(); it != all.rend(); ++it) CFileNode::DeleteNode(*it);
}

// ---------------------------------------------------------------------------------------------
// feed

int FeedOne(bool views, size_t folders, size_t files) {
  CFileVirtualNodeManager* model = CFileVirtualNodeManager::GetInstance();
  model->CreateRoots("", nvk::time::UnixToFileTime(1780000000));
  // 1000 top folders, the rest below them; the files spread over every folder.
  CFileSystemNode* root = NewRoot();
  std::vector<CFileNode*> dirs;
  dirs.reserve(folders);
  const size_t top = std::min<size_t>(1000, folders);
  for (size_t i = 0; i < top; ++i) dirs.push_back(Entry(root, i, true));
  // With 200,000 folders, folder 1000 lands in folder 0 and folder 1001 in folder 1, so each top
  // folder gets 199 subfolders; 1,000,000 files then make 5 per folder.
  for (size_t i = top; i < folders; ++i) dirs.push_back(Entry(dirs[i % top], i, true));
  for (size_t i = 0; i < files; ++i) Entry(dirs[i % dirs.size()], i, false);
  // Taken once the node tree stands, so peak_added_kib leaves out the memory the tree itself
  // needed.
  const long peakBefore = PeakRssKiB();

  std::unique_ptr<CFileSelCtrlContainer> box;
  if (views) {
    // The views are built and their first events handled before the clock starts, so widget
    // creation isn't timed.
    box = std::make_unique<CFileSelCtrlContainer>();
    box->resize(1000, 640);
    box->Create();
    QApplication::processEvents();
  }
  std::atomic<bool> fed{false};
  const auto start = Clock::now();
  // AddRoot runs on its own thread while this one drains the events. The flag goes up only after
  // AddRoot returns, and events may still be queued then, hence the draining after join.
  std::thread feeder([&] {
    model->AddRoot(root, nullptr, nullptr, true);
    fed = true;
  });
  if (views) {
    // The user-interface thread: the views' queue is served by the event loop.
    while (!fed.load()) {
      QApplication::processEvents();
      if (model->DrainEvents() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    feeder.join();
    while (model->DrainEvents() > 0) {
    }
    // Work the last events left to Qt still counts towards the time.
    QApplication::processEvents();
  } else {
    // The null sink: the same events applied to no view.
    while (!fed.load()) {
      if (model->DrainEvents() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    feeder.join();
    model->DrainEvents();
  }
  const double seconds = Seconds(start);
  // RunChild parses the start of this line with sscanf; change both together.
  std::printf("seconds=%.3f peak_kib=%ld peak_added_kib=%ld\n", seconds, PeakRssKiB(), PeakRssKiB() - peakBefore);
  // _Exit doesn't flush stdio, and stdout is a pipe here, so without this the parent would read
  // nothing.
  std::fflush(stdout);
  // The process ends here; its memory goes with it.
  std::_Exit(0);
}

struct ChildFigures {
  double seconds = 0;
  long peak = 0;
};

// Runs one case by starting this program again in feed-one mode and reading its stdout through a
// pipe. If the pipe, the start or the parsing fails, the figures stay zero.
ChildFigures RunChild(const char* self, const char* which, size_t folders, size_t files) {
  int fds[2];
  ChildFigures f;
  if (pipe(fds) != 0) return f;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    const std::string fo = std::to_string(folders), fi = std::to_string(files);
    execl(self, self, "feed-one", which, fo.c_str(), fi.c_str(), static_cast<char*>(nullptr));
    // Reached only when execl fails; _exit leaves the stdio buffers copied from the parent
    // unflushed.
    _exit(127);
  }
  // While the parent holds a write end, read never reports end of file and the loop below would
  // hang.
  close(fds[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  // Waiting comes after reading to the end, so a child can't block on a full pipe while the parent
  // waits for it.
  waitpid(pid, &status, 0);
  std::sscanf(out.c_str(), "seconds=%lf peak_kib=%ld", &f.seconds, &f.peak);
  return f;
}

// Keeps the shortest time but the highest peak of each case: rounds of 3.2 s and 3.0 s give 3.0,
// peaks of 900 and 910 give 910.
int Feed(const char* self, size_t folders, size_t files, int rounds) {
  ChildFigures bestNull, bestViews;
  for (int r = 0; r < rounds; ++r) {
    const ChildFigures a = RunChild(self, "null", folders, files);
    const ChildFigures b = RunChild(self, "views", folders, files);
    if (r == 0 || a.seconds < bestNull.seconds) bestNull.seconds = a.seconds;
    if (r == 0 || b.seconds < bestViews.seconds) bestViews.seconds = b.seconds;
    bestNull.peak = std::max(bestNull.peak, a.peak);
    bestViews.peak = std::max(bestViews.peak, b.peak);
  }
  std::printf("feed folders=%zu files=%zu rounds=%d (best time of each)\n", folders, files, rounds);
  std::printf("feed null_s=%.3f views_s=%.3f time_ratio=%.2f (target <= 1.5)\n", bestNull.seconds, bestViews.seconds,
              bestNull.seconds > 0 ? bestViews.seconds / bestNull.seconds : 0.0);
  std::printf("feed null_peak_kib=%ld views_peak_kib=%ld rss_ratio=%.2f (target <= 1.15)\n", bestNull.peak,
              bestViews.peak, bestNull.peak > 0 ? static_cast<double>(bestViews.peak) / bestNull.peak : 0.0);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// paging

double PagePass(CFileListCtrl* view, int* pages) {
  QScrollBar* bar = view->verticalScrollBar();
  bar->setValue(0);
  // The top page is painted once untimed; the loop then paints it again as page one.
  view->viewport()->repaint();
  *pages = 0;
  const auto start = Clock::now();
  for (;;) {
    ++*pages;
    // repaint() paints at once, where update() would only post a request and leave the work
    // outside the timing.
    view->viewport()->repaint();
    if (bar->value() >= bar->maximum()) break;
    // The scroll bar clamps to its maximum, so the last step ends the loop: maximum 50 and page
    // step 20 visit 0, 20, 40 and 50, four pages. The minimum step of 1 guarantees progress.
    bar->setValue(bar->value() + std::max(1, bar->pageStep()));
  }
  return Seconds(start);
}

int Paging(size_t bigRows, size_t smallRows) {
  CFileVirtualNodeManager* model = CFileVirtualNodeManager::GetInstance();
  model->CreateRoots("", nvk::time::UnixToFileTime(1780000000));
  model->SetUiThread(std::this_thread::get_id());
  CFileListData* list = CFileListData::GetNormal();
  model->SetListModel(list);
  CFileSystemNode* root = NewRoot();
  CFileNode* big = Entry(root, 0, true);
  CFileNode* small = Entry(root, 1, true);
  for (size_t i = 0; i < bigRows; ++i) Entry(big, i, false);
  for (size_t i = 0; i < smallRows; ++i) Entry(small, i, false);
  model->AddRoot(root, nullptr, nullptr, true);
  model->DrainEvents();
  std::vector<CBindingNode*> shownFolders;
  for (CBindingNode* part : *model->GetDirectoryRoot()->GetChildList())
    for (CBindingNode* c : *part->GetChildList()) shownFolders.push_back(c);
  // The code below indexes exactly two folders.
  if (shownFolders.size() != 2) return 1;

  CFileListCtrl view;
  view.resize(1000, 640);
  view.show();
  view.AttachModel(list);
  double perPage[2] = {0, 0};
  int pageCounts[2] = {0, 0};
  int rowCounts[2] = {0, 0};
  // No tree view runs here, so each folder stands in as its own tree item.
  for (CBindingNode* f : shownFolders) f->SetTreeItem(f);
  for (int k = 0; k < 2; ++k) {
    CBindingNode* folder = shownFolders[static_cast<size_t>(k)];
    double best = 0;
    // Every pass starts from a freshly shown folder (its rows' items made as they come into
    // view); long passes are long enough once, short ones take the best of several.

    for (int round = 0; round < 5; ++round) {
      // Loading is finished and its events are applied before PagePass starts its clock.
      list->ShowFolder(folder);
      list->WaitLoadersIdle();
      while (model->DrainEvents() > 0) {
      }
      QApplication::processEvents();
      const double s = PagePass(&view, &pageCounts[k]);
      const double pp = s / std::max(1, pageCounts[k]);
      best = round == 0 ? pp : std::min(best, pp);
      if (list->GetCount() > 100000) break;
    }
    perPage[k] = best;
    // Counted from the list, since the order of shownFolders need not be the order of creation.
    rowCounts[k] = list->GetCount();
    std::printf("paging rows=%d pages=%d per_page_ms=%.3f\n", list->GetCount(), pageCounts[k], best * 1000);
  }
  // The folder with the fewer rows is the reference.
  const int bigK = rowCounts[0] >= rowCounts[1] ? 0 : 1;
  const double ref = perPage[1 - bigK];
  std::printf("paging page_ratio=%.2f (target <= 1.5)\n", ref > 0 ? perPage[bigK] / ref : 0.0);
  // The view lets go of the list before the models are cleared, and the model gives up root before
  // FreeTree deletes its nodes.
  view.AttachModel(nullptr);
  CFileListData::ClearAllModels();
  model->DrainEvents();
  model->SetListModel(nullptr);
  model->RemoveRoot(root);
  model->DrainEvents();
  model->ReleaseRoots();
  FreeTree(root);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setenv("TZ", "UTC", 1);
  // Must be set before QApplication is constructed, which reads it; a platform chosen by the
  // caller is kept.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const std::string mode = argc > 1 ? argv[1] : "";
  // Returns the number after the first match of name, or def if it is absent or has no word after
  // it. Text that isn't a number gives 0.
  auto opt = [&](const char* name, size_t def) {
    for (int i = 2; i + 1 < argc; ++i)
      if (std::strcmp(argv[i], name) == 0) return static_cast<size_t>(std::strtoull(argv[i + 1], nullptr, 10));
    return def;
  };
  // Internal mode used by RunChild. Both cases construct a QApplication, so its cost falls on each
  // alike.
  if (mode == "feed-one" && argc >= 5) {
    QApplication app(argc, argv);
    return FeedOne(std::strcmp(argv[2], "views") == 0, std::strtoull(argv[3], nullptr, 10),
                   std::strtoull(argv[4], nullptr, 10));
  }
  if (mode == "feed") {
    // The parent makes no QApplication before forking. The path still leads to this program in the
    // forked child, whatever the working directory.
    return Feed("/proc/self/exe", opt("--folders", 200000), opt("--files", 1000000), static_cast<int>(opt("--rounds", 2)));
  }
  if (mode == "paging") {
    QApplication app(argc, argv);
    return Paging(opt("--rows", 1000000), opt("--reference", 1000));
  }
  std::printf("usage: browser_views_qt_bench feed [--folders N] [--files N] [--rounds N]\n"
              "       browser_views_qt_bench paging [--rows N] [--reference N]\n"
              "  feed: the browser model with its views attached against a null view sink.\n"
              "  paging: details-list pages of a large folder against a small one.\n");
  return 0;
}
