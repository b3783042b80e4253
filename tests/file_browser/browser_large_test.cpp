// Hand-built trees at the sizes a damaged or huge volume gives: a folder chain 100,000 deep and a
// folder of 100,000 files. Placement, a root click, Commit, RemoveRoot, Reset and destruction
// run on a thread with a 1 MiB stack, so any recursion over the depth would overflow it.
#include <gtest/gtest.h>

#include <pthread.h>

#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/model/TreeTestSupport.h"

namespace nvk::test::browser {
namespace {

// Starts the body on its own thread and joins it before returning, so the body may capture the
// caller's locals by reference.
void RunOnSmallStack(const std::function<void()>& body) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  // The thread entry takes a single void pointer, so a heap copy of the callable is passed and the
  // thread deletes it after the call.
  auto* heap = new std::function<void()>(body);
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* p) -> void* {
                  auto* f = static_cast<std::function<void()>*>(p);
                  (*f)();
                  delete f;
                  return nullptr;
                },
                heap),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

// Keeps the pending nodes in a vector, because recursion would go as deep as the folder chain. A
// node's children are pushed before it is deleted, while its child link can still be read.
void FreeTree(CFileNode* root) {
  std::vector<CFileNode*> stack{root};
  while (!stack.empty()) {
    CFileNode* n = stack.back();
    stack.pop_back();
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
    CFileNode::DeleteNode(n);
  }
}

class BrowserLarge : public BrowserFixture {};

TEST_F(BrowserLarge, DeepChainAndWideFolderOnASmallStack) {
  constexpr int kCount = 100000;
  for (bool walked : {true, false}) {
    SCOPED_TRACE(walked ? "walked root" : "flat root");
    CFileSystemNode* root = CFileSystemNode::Create();
    root->SetFileSystemType(kFsFAT32);
    CFileNode* at = root;
    std::vector<CFileNode*> feed;
    for (int i = 0; i < kCount; ++i) {
      // Ids do not overlap: the chain takes 1 to 100000, the bottom file 100001, the wide folder
      // 100002 and its files 100003 to 200002.
      CFileNode* d = MakeDir(i + 1, at->GetId(), "d");
      at->AddChild(d);
      feed.push_back(d);
      at = d;
    }
    CFileNode* deepFile = MakeFile(kCount + 1, at->GetId(), "bottom.txt");
    at->AddChild(deepFile);
    feed.push_back(deepFile);
    CFileNode* wide = MakeDir(kCount + 2, 0, "wide");
    root->AddChild(wide);
    // The wide folder goes to the front and its files to the end, so every folder in the feed
    // precedes its own entries.
    feed.insert(feed.begin(), wide);
    for (int i = 0; i < kCount; ++i) {
      CFileNode* f = MakeFile(kCount + 3 + i, wide->GetId(), "");
      wide->AddChild(f);
      feed.push_back(f);
    }
    RunOnSmallStack([&] {
      if (walked) {
        model->AddRoot(root, nullptr, nullptr, true);
      } else {
        model->AddRoot(root, nullptr, nullptr, false);
        std::vector<CFileNode*> accepted;
        CFileSelCtrl::GetInstance()->AddNodesEx(&feed, &accepted, 0);
        EXPECT_EQ(accepted.size(), feed.size());
      }
      model->Click(model->GetDirectoryRoot(), kChecked);
      EXPECT_EQ(deepFile->GetSelectState(), kSelected);
      model->Commit();
      EXPECT_EQ(root->GetSelectState(), kSelected);
      // Folders add nothing to this count: 100000 files in the wide folder plus bottom.txt give
      // 100001.
      EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), kCount + 1);
      model->Click(model->GetDirectoryRoot(), kUnchecked);
      EXPECT_EQ(deepFile->GetSelectState(), kNotSelected);
      // In the flat pass the root is still in place when Reset runs, so Reset alone has to empty
      // both trees.
      if (walked) model->RemoveRoot(root);
      CFileSelCtrl::GetInstance()->Reset();
      EXPECT_EQ(model->GetTypeRoot()->GetEntryCount(), 0);
      EXPECT_EQ(model->GetDirectoryRoot()->GetChildList()->size(), 0u);
      model->DrainEvents();
    });
    // The result nodes outlive Reset and are freed here, once the model has let go of them.
    FreeTree(root);
  }
}

}  // namespace
}  // namespace nvk::test::browser
