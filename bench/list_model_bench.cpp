// The list model on one folder of many files (a hand-built result tree placed in the browser):
// the item loader's fill against building a vector of the same names, each sort column against
// sorting the names alone, a name search against a plain case-insensitive substring scan, and
// the rate at which coalesced rows-added events are applied. Each timing is the best of a few
// rounds, for the measured work and its reference alike, so that other work on the machine weighs
// less on the ratios. Prints key=value lines.
#include <sys/resource.h>

#include <algorithm>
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
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "platform/FileTime.h"

namespace {

using namespace FileSelCtrl;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

// Processor time of the whole process (user and system), to tell work from waiting for a turn:
// the item loader runs five nice steps lower, so on a busy machine it waits longer for the CPU.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

class NullWindow : public IListWindow {
 public:
  void SetItemCount(int) override {}
  void OnRowsAdded(int, int count) override {
    ++events;
    rows = count;
  }
  void OnRowChanged(int) override {}
  void OnItemChanged(FileList_Item*) override {}
  void OnListLoaded() override {}
  void SetHeaderCheck(int) override {}
  void SetHasItems(bool) override {}
  void ClearSortMark() override {}
  void SetReady(bool) override {}
  void ClearRows() override {}
  void Invalidate(bool) override {}
  void RedrawItems(int, int) override {}
  void RedrawVisible(int) override {}
  void SelectRow(int) override {}
  void ClearSelection() override {}
  void SetRedraw(bool) override {}
  void ShowListCheck(bool) override {}
  std::atomic<uint64_t> events{0};
  std::atomic<int> rows{0};
};

class Icons : public IIconCache {
 public:
  const IconEntry* LookupName(std::string_view name) override {
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return nullptr;
    const std::string_view ext = name.substr(dot + 1);
    for (const IconEntry& e : entries) {
      if (e.typeText == ext) return &e;
    }
    return nullptr;
  }
  const IconEntry* LookupFolder(CBindingNode*) override { return &entries[0]; }
  std::vector<IconEntry> entries = {{0, "JPG"}, {1, "TXT"}, {2, "MP3"}, {3, "DOC"}, {4, "DAT"}};
};

CFileNode* Entry(CFileNode* parent, size_t index, bool dir) {
  auto* props = static_cast<CFATFileProperties*>(CreateFATFileProperties());
  char name[40];
  static const char* const kExt[] = {"JPG", "TXT", "MP3", "DOC", "DAT", "AVI"};
  std::snprintf(name, sizeof(name), dir ? "Folder %07zu" : "Found File %07zu.%s", index, kExt[index % 6]);
  props->SetName(name);
  props->SetSize(4096 + (index * 7919) % 100000);
  props->SetAttributes(dir ? 0x10 : 0x20);
  const uint16_t date = static_cast<uint16_t>(((20 + index % 40) << 9) | (1 + index % 12) << 5 | (1 + index % 28));
  const uint16_t time = static_cast<uint16_t>((index % 24) << 11);
  props->SetWriteTime(&date, &time);
  CFileNode* node = CFileNode::Create();
  node->SetProperties(props);
  parent->AddChild(node);
  return node;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
    std::printf("usage: list_model_bench run [--files N] [--rounds R]\n"
                "  N files (default 1000000) in one folder: fill, sorts, search, rows-added events;\n"
                "  each time the best of R rounds (default 3).\n");
    return 0;
  }
  size_t files = 1000000;
  int rounds = 3;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--files") == 0) files = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  setenv("TZ", "UTC", 1);
  CFileVirtualNodeManager* model = CFileVirtualNodeManager::GetInstance();
  model->CreateRoots("", nvk::time::UnixToFileTime(1780000000));
  Icons icons;
  SetIconCache(&icons);
  NullWindow window;
  CFileListData* list = CFileListData::GetNormal();
  model->SetListModel(list);
  list->SetListWindow(&window);

  auto* root = static_cast<CFileSystemNode*>(CFileSystemNode::Create());
  root->SetFileSystemType(kFsFAT32);
  CFileNode* folder = Entry(root, 0, true);
  std::vector<CFileNode*> nodes;
  nodes.reserve(files);
  for (size_t i = 0; i < files; ++i) nodes.push_back(Entry(folder, i, false));
  model->AddRoot(root, nullptr, nullptr, true);
  model->DrainEvents();
  CBindingNode* shown = nullptr;
  for (CBindingNode* part : *model->GetDirectoryRoot()->GetChildList()) {
    for (CBindingNode* c : *part->GetChildList()) shown = c;
  }
  if (shown == nullptr) return 1;

  // Fill against a vector of the same names.
  std::vector<std::string> names;
  double plainNames = 1e9;
  double fill = 1e9;
  double plainNamesCpu = 1e9;
  double fillCpu = 1e9;
  auto t = Clock::now();
  for (int round = 0; round < rounds; ++round) {
    names = {};
    t = Clock::now();
    double cpu = CpuSeconds();
    names.reserve(files);
    for (CFileNode* c = folder->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) names.emplace_back(c->GetProperties()->GetName());
    plainNames = std::min(plainNames, Seconds(t));
    plainNamesCpu = std::min(plainNamesCpu, CpuSeconds() - cpu);
    // The rows of the round before are let go first, as a new fill does with the old rows.
    list->Reset();
    model->DrainEvents();
    t = Clock::now();
    cpu = CpuSeconds();
    list->GetItemLoader().Start(shown);
    list->GetItemLoader().WaitIdle();
    fill = std::min(fill, Seconds(t));
    fillCpu = std::min(fillCpu, CpuSeconds() - cpu);
    model->DrainEvents();
  }
  std::printf("files=%zu rows=%d fill_s=%.3f names_s=%.3f fill_ratio=%.2f fill_cpu_s=%.3f names_cpu_s=%.3f\n", files,
              list->GetCount(), fill, plainNames, fill / plainNames, fillCpu, plainNamesCpu);

  // Sorts against the names alone.
  double plainSort = 1e9;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::string> copy = names;
    std::reverse(copy.begin(), copy.end());
    t = Clock::now();
    std::sort(copy.begin(), copy.end());
    plainSort = std::min(plainSort, Seconds(t));
  }
  double worst = 0;
  for (int column = 0; column <= 4; ++column) {
    double s = 1e9;
    for (int round = 0; round < rounds; ++round) {
      list->Sort(false, column);
      model->DrainEvents();
      t = Clock::now();
      list->Sort(true, column);
      s = std::min(s, Seconds(t));
      model->DrainEvents();
    }
    worst = std::max(worst, s / plainSort);
    std::printf("sort_column=%d sort_s=%.3f names_sort_s=%.3f sort_ratio=%.2f\n", column, s, plainSort, s / plainSort);
  }
  std::printf("sort_worst_ratio=%.2f\n", worst);

  // A name search against a plain case-insensitive substring scan.
  const std::string text = "file 00123";
  size_t plainHits = 0;
  double plainSearch = 1e9;
  double search = 1e9;
  for (int round = 0; round < rounds; ++round) {
    t = Clock::now();
    plainHits = 0;
    for (const std::string& n : names) {
      auto it = std::search(n.begin(), n.end(), text.begin(), text.end(),
                            [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
      if (it != n.end()) ++plainHits;
    }
    plainSearch = std::min(plainSearch, Seconds(t));
    t = Clock::now();
    model->SearchByName(text);
    search = std::min(search, Seconds(t));
    model->DrainEvents();
  }
  std::printf("search_hits=%d plain_hits=%zu search_s=%.3f plain_search_s=%.3f search_ratio=%.2f\n",
              CFileListData::GetSearch()->GetCount(), plainHits, search, plainSearch, search / plainSearch);
  CFileListData::SetViewMode(false, true);

  // Rows-added events while a feeder adds rows one at a time and a view thread applies them.
  list->Reset();
  model->DrainEvents();
  std::atomic<bool> done{false};
  std::thread view([&] {
    while (!done.load()) {
      if (model->DrainEvents() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    model->DrainEvents();
  });
  t = Clock::now();
  for (CFileNode* n : nodes) list->AddFileNodeNotify(n);
  done.store(true);
  view.join();
  const double feed = Seconds(t);
  std::printf("rows_added=%d rows_added_events=%llu rows_per_s=%.0f events_per_s=%.0f\n", window.rows.load(),
              static_cast<unsigned long long>(window.events.load()), static_cast<double>(files) / feed,
              static_cast<double>(window.events.load()) / feed);

  CFileListData::ClearAllModels();
  model->DrainEvents();
  list->SetListWindow(nullptr);
  model->SetListModel(nullptr);
  model->ReleaseRoots();
  SetIconCache(nullptr);
  std::vector<CFileNode*> stack{root};
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
    CFileNode::DeleteNode(n);
  }
  return 0;
}
