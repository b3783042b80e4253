// The browser model under a large feed: found entries through the scan driver's proxy into the
// browser (with a thread draining the view events), against the same feed into a sink that only
// counts; then a root click and a commit against a plain walk of the result tree, and the memory
// the browser adds per entry. Prints key=value lines.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fat_ext/fat/FATFileProperties.h"
#include "file_browser/FileSelCtrl.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/scan/FileSelTree.h"
#include "platform/ProgramDir.h"

namespace {

using namespace FileSelCtrl;

class CountingSink : public IFileSelTree {
 public:
  int SetRootName(const char*) override { return 1; }
  int AddNodes(std::vector<CFileNode*>*, uint32_t) override { return 1; }
  int AddRoot(CFileNode*, BOOL) override { return 1; }
  int RemoveRoot(CFileNode*) override { return 1; }
  void UpdateNode(CFileNode*) override {}
  int AddNodesEx(std::vector<CFileNode*>* nodes, std::vector<CFileNode*>* accepted, uint32_t) override {
    for (CFileNode* n : *nodes) {
      if (n->GetProperties() != nullptr) ++count;
      accepted->push_back(n);
    }
    return 1;
  }
  int AddRootEx(CFileNode*, Visitor, void*, BOOL) override { return 1; }
  void AddPathFilter(const std::string&) override {}
  uint64_t count = 0;
};

CFileNode* Entry(CFileNode* parent, size_t index, bool dir) {
  auto* props = static_cast<CFATFileProperties*>(CreateFATFileProperties());
  char name[24];
  static const char* const kExt[] = {"JPG", "TXT", "MP3", "DOC", "DAT", "AVI"};
  std::snprintf(name, sizeof(name), dir ? "D%07zu" : "F%07zu.%s", index, kExt[index % 6]);
  props->SetName(name);
  props->SetSize(4096);
  props->SetAttributes(dir ? 0x10 : 0x20);
  CFileNode* node = CFileNode::Create();
  node->SetProperties(props);
  parent->AddChild(node);
  return node;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long PeakKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Feeds the entries in batches, as the scan driver's proxy hands a deleted-file scan's nodes on.
double Feed(IFileSelTree* target, CFileSystemNode* root, const std::vector<CFileNode*>& entries) {
  const auto start = std::chrono::steady_clock::now();
  target->AddRootEx(root, nullptr, nullptr, 0);
  std::vector<CFileNode*> batch, accepted;
  for (size_t i = 0; i < entries.size(); i += 64) {
    batch.assign(entries.begin() + static_cast<std::ptrdiff_t>(i),
                 entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + 64)));
    accepted.clear();
    target->AddNodesEx(&batch, &accepted, 0);
  }
  return Seconds(start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "feed") != 0) {
    std::printf("usage: browser_model_bench feed [--entries N]\n"
                "Feeds N found entries (default 1000000; folders of 1000 files) in the scan\n"
                "driver's batches into the browser model and into a counting sink; prints key=value.\n");
    return 0;
  }
  size_t total = 1000000;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--entries") == 0) total = std::strtoull(argv[++i], nullptr, 10);
  }
  CFileSystemNode* root = CFileSystemNode::Create();
  root->SetFileSystemType(kFsFAT32);
  std::vector<CFileNode*> entries;
  entries.reserve(total);
  CFileNode* folder = nullptr;
  for (size_t i = 0; i < total; ++i) {
    if (i % 1001 == 0) {
      folder = Entry(root, i, true);
      entries.push_back(folder);
    } else {
      entries.push_back(Entry(folder, i, false));
    }
  }
  CountingSink sink;
  const double plainFeed = Feed(&sink, root, entries);

  CFileVirtualNodeManager* model = CFileVirtualNodeManager::GetInstance();
  model->CreateRoots(GetModuleDir() + "Resource/FileType.xml");
  std::atomic<bool> stop{false};
  std::thread ui([&] {
    model->SetUiThread(std::this_thread::get_id());
    while (!stop.load()) {
      model->DrainEvents();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    model->DrainEvents();
  });
  const long before = PeakKiB();
  const double browserFeed = Feed(CFileSelCtrl::GetInstance(), root, entries);
  const long after = PeakKiB();

  auto start = std::chrono::steady_clock::now();
  size_t selected = 0;
  for (CFileNode* n : entries) selected += n->GetSelectState() == 0 ? 1 : 0;
  std::vector<CFileNode*> stack{root};
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    n->SetSelectState(kSelected);
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
  }
  const double plainWalk = Seconds(start);
  start = std::chrono::steady_clock::now();
  model->Click(model->GetDirectoryRoot(), kUnchecked);
  const double click = Seconds(start);
  start = std::chrono::steady_clock::now();
  model->Commit();
  const double commit = Seconds(start);
  stop = true;
  ui.join();
  model->SetUiThread(std::thread::id());

  size_t groups = 0;
  for (CFileVirtualNode* c : model->GetTypeRoot()->Children()) groups += c->Children().size() + 1;
  std::printf("entries=%zu files=%llu folders=%zu groups=%zu events=%llu selected_before=%zu\n", total,
              static_cast<unsigned long long>(model->GetTypeRoot()->GetEntryCount()),
              model->GetDirectoryRoot()->GetChildList()->size(), groups,
              static_cast<unsigned long long>(model->GetAppliedInsertions()), selected);
  std::printf("feed_plain_s=%.3f place_s=%.3f feed_ratio=%.2f\n", plainFeed, browserFeed,
              plainFeed > 0 ? browserFeed / plainFeed : 0.0);
  std::printf("bytes_per_entry=%.1f\n", static_cast<double>(after - before) * 1024.0 / static_cast<double>(total));
  std::printf("walk_s=%.3f click_s=%.3f commit_s=%.3f click_ratio=%.2f commit_ratio=%.2f\n", plainWalk, click, commit,
              plainWalk > 0 ? click / plainWalk : 0.0, plainWalk > 0 ? commit / plainWalk : 0.0);
  CFileSelCtrl::GetInstance()->RemoveRoot(root);
  model->ReleaseRoots();
  for (CFileNode* n : entries) CFileNode::DeleteNode(n);
  CFileNode::DeleteNode(root);
  return 0;
}
