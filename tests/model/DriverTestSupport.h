// Test support for the scan driver: a browser tree that records what it holds, and a scan
// controller that reports a small result tree, walks a few "chunks" through the progress sink
// and checks at its release that the browser no longer holds any of its roots.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TreeTestSupport.h"
#include "model/scan/FileSelTree.h"
#include "model/scan/RecoveryGraph.h"

namespace nvk::test {

class FakeBrowser : public IFileSelTree {
 public:
  int SetRootName(const char* name) override {
    std::lock_guard<std::mutex> g(lock_);
    rootName = name != nullptr ? name : "";
    return 1;
  }
  int AddNodes(std::vector<CFileNode*>*, uint32_t) override { return 1; }
  int AddRoot(CFileNode* root, BOOL) override {
    std::lock_guard<std::mutex> g(lock_);
    roots.insert(root);
    return 1;
  }
  int RemoveRoot(CFileNode* root) override {
    std::lock_guard<std::mutex> g(lock_);
    roots.erase(root);
    ++removes;
    return 1;
  }
  void UpdateNode(CFileNode*) override { updates.fetch_add(1); }
  // Accepts every node whose name does not start with "hidden".
  int AddNodesEx(std::vector<CFileNode*>* nodes, std::vector<CFileNode*>* accepted, uint32_t) override {
    for (CFileNode* n : *nodes) {
      const char* name = n->GetProperties() != nullptr ? n->GetProperties()->GetName() : nullptr;
      if (name == nullptr || std::string(name).rfind("hidden", 0) != 0) accepted->push_back(n);
    }
    return 1;
  }
  int AddRootEx(CFileNode* root, Visitor visitor, void* context, BOOL walk) override {
    {
      std::lock_guard<std::mutex> g(lock_);
      roots.insert(root);
    }
    if (!walk) return 1;
    // Depth-first, the visitor after each node.
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      visited.fetch_add(1);
      if (!visitor(n, context)) break;
      std::vector<CFileNode*> children;
      for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) children.push_back(c);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
    }
    return 1;
  }
  void AddPathFilter(const std::string& path) override {
    std::lock_guard<std::mutex> g(lock_);
    filters.push_back(path);
  }

  bool Holds(CFileNode* root) {
    std::lock_guard<std::mutex> g(lock_);
    return roots.count(root) != 0;
  }
  size_t RootCount() {
    std::lock_guard<std::mutex> g(lock_);
    return roots.size();
  }
  std::vector<std::string> Filters() {
    std::lock_guard<std::mutex> g(lock_);
    return filters;
  }

  std::atomic<int> visited{0};
  std::atomic<int> updates{0};
  int removes = 0;
  std::string rootName;

 private:
  std::mutex lock_;
  std::set<CFileNode*> roots;
  std::vector<std::string> filters;
};

// What every fake controller of one test shares.
struct ControllerEnv {
  FakeBrowser* browser = nullptr;
  std::atomic<int> alive{0};
  std::atomic<int> made{0};
  // Releases that found the browser still holding one of the controller's roots, or that came
  // while the controller was still running or being asked where a file lies.
  std::atomic<int> violations{0};
  std::atomic<int> runs{0};
  // Runs in progress: more than one at a time is a violation (one worker at a time).
  std::atomic<int> running{0};
  BOOL initResult = 1;
  uint32_t runResult = 0;
  int chunks = 4;
  int filesPerRoot = 3;
  uint64_t fileSize = 1000;
  // Microseconds a chunk takes at most (random).
  int chunkMicros = 200;
  std::mutex logLock;
  std::vector<std::string> log;
  void Add(std::string s) {
    std::lock_guard<std::mutex> g(logLock);
    log.push_back(std::move(s));
  }
};

class FakeScanController : public IRecoveryController {
 public:
  FakeScanController(ControllerEnv* env, uint32_t kind) : env_(env), kind_(kind) {
    env_->alive.fetch_add(1);
    env_->made.fetch_add(1);
  }
  ~FakeScanController() override {
    if (busy_.load() != 0) env_->violations.fetch_add(1);
    for (CFileSystemNode* root : roots_) {
      if (env_->browser != nullptr && env_->browser->Holds(root)) env_->violations.fetch_add(1);
      // The builder would tell its tree; the driver's proxy forwards only while attached.
      if (tree_ != nullptr) tree_->RemoveRoot(root);
      std::vector<CFileNode*> children;
      for (CFileNode* c = root->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) children.push_back(c);
      for (CFileNode* c : children) DeleteFileNode(c);
      DeleteFileSystemNode(root);
    }
    env_->alive.fetch_sub(1);
  }
  uint32_t GetKind() override { return kind_; }
  BOOL Init(IRecoveryFilter* filter) override { return filter != nullptr ? env_->initResult : 0; }
  uint32_t Run(IStorageDevice*, IProgress* progress, IDirectoryTree* tree, const char* name,
               uint32_t reason) override {
    busy_.fetch_add(1);
    if (env_->running.fetch_add(1) != 0) env_->violations.fetch_add(1);
    env_->runs.fetch_add(1);
    env_->Add(std::string("Run(") + (name != nullptr ? name : "") + "," + std::to_string(reason) + ")");
    tree_ = tree;
    CFileSystemNode* root = CFileSystemNode::Create();
    root->SetFileSystemType(kind_ == 1 ? kFsNTFS : kFsFAT32);
    for (int i = 0; i < env_->filesPerRoot; ++i) {
      CFileNode* f = MakeFile(i + 10, 5, "f" + std::to_string(i), env_->fileSize);
      root->AddChild(f);
      tree->OnFileFound(f);
    }
    roots_.push_back(root);
    std::mt19937 rng(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this)));
    uint32_t rc = env_->runResult;
    for (int c = 0; c < env_->chunks; ++c) {
      if (progress->WaitIfPaused() == 0 || cancel_.load()) break;
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % (env_->chunkMicros + 1)));
      chunk_.store(c);
    }
    if (!cancel_.load()) tree->AddRoot(root, 1);
    CScanProgress end;
    end.nStage = 4;
    end.u64Total = 1;
    end.u64Done = 1;
    progress->OnProgress(&end);
    env_->running.fetch_sub(1);
    busy_.fetch_sub(1);
    return rc;
  }
  void Release() override { delete this; }
  void SetPartition(uint32_t, const char*) override {}
  BOOL GetFileLocation(CFileNode* node, int64_t* start, uint32_t* spc) override {
    busy_.fetch_add(2);
    const BOOL rc = node != nullptr ? node->GetFileSystemInfo(start, spc) : 0;
    busy_.fetch_sub(2);
    return rc;
  }
  void Cancel() override { cancel_.store(true); }

 private:
  ControllerEnv* env_;
  uint32_t kind_;
  std::atomic<bool> cancel_{false};
  std::atomic<int> busy_{0};
  std::atomic<int> chunk_{0};
  IDirectoryTree* tree_ = nullptr;
  std::vector<CFileSystemNode*> roots_;
};

inline LocationRecord MakeLocation(IStorageDevice* device, const char* label, char letter, int32_t type) {
  LocationRecord r;
  r.device = device;
  r.fileSystemType = type;
  r.driveLetter = letter;
  std::snprintf(r.label, sizeof(r.label), "%s", label);
  return r;
}

}  // namespace nvk::test
