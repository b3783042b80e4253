// Test support for the list model: a recording list window, an icon cache double, a fixture
// that wires both list models to the browser model and cleans them after each test, and a
// hand-built partition of folders and files.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "file_browser/FileListData.h"
#include "tests/file_browser/BrowserTestSupport.h"
#include "tests/model/TreeTestSupport.h"

namespace nvk::test::browser {

// Stands in for the list window and icon cache so that the real list models run without a user
// interface. A folder handed to the normal model goes through its loader, the resulting events are
// applied by draining the browser model, and the window records the calls that follow as values,
// counters and log lines. The fixture installs these doubles after the browser fixture is up and
// detaches them before it goes down. The hand-built partition supplies input nodes and owns them,
// so it must outlast any use of its tree.
class RecordingListWindow : public IListWindow {
 public:
  bool IsIconView() override { return iconView; }
  void SetItemCount(int count) override {
    itemCount = count;
    log.push_back("count " + std::to_string(count));
  }
  void OnRowsAdded(int first, int count) override {
    ++rowsAddedEvents;
    log.push_back("added " + std::to_string(first) + " " + std::to_string(count));
  }
  void OnRowChanged(int row) override { log.push_back("row " + std::to_string(row)); }
  void OnItemChanged(FileList_Item* item) override {
    ++itemChanged;
    log.push_back("item " + item->name);
  }
  void OnListLoaded() override {
    ++loaded;
    log.push_back("loaded");
  }
  void SetHeaderCheck(int state) override {
    header = state;
    log.push_back("header " + std::to_string(state));
  }
  void SetHasItems(bool has) override { hasItems = has; }
  void ClearSortMark() override { ++sortMarksCleared; }
  void SetReady(bool r) override { ready = r; }
  void ClearRows() override { log.push_back("clear rows"); }
  void Invalidate(bool erase) override { log.push_back(erase ? "invalidate erase" : "invalidate"); }
  // The last row is dropped from the log: a redraw of rows 3 to 7 is logged as "redraw 3".
  void RedrawItems(int first, int) override { log.push_back("redraw " + std::to_string(first)); }
  void RedrawVisible(int count) override { log.push_back("redraw visible " + std::to_string(count)); }
  void SelectRow(int row) override { selected = row; }
  void ClearSelection() override { selected = -1; }
  void SetRedraw(bool) override {}
  void ShowListCheck(bool) override {}

  bool iconView = false;
  // Starts at -1 so that a test can tell "never set" from a count of 0.
  int itemCount = -1;
  int rowsAddedEvents = 0;
  int itemChanged = 0;
  int loaded = 0;
  int header = 0;
  bool hasItems = false;
  int sortMarksCleared = 0;
  bool ready = false;
  // Starts at -2 because ClearSelection stores -1; the two cases stay distinct.
  int selected = -2;
  // Keeps call order, which the counters cannot show: 5 rows added from row 0 give "added 0 5".
  // Selection, sort mark, ready and has-items calls only change their fields and leave no line
  // here.
  std::vector<std::string> log;
};

// Gives every name with a dot a type entry by its extension; folders get one entry.
class TestIconCache : public IIconCache {
 public:
  // The last dot decides, so "a.tar.gz" gets "gz file". The match is case-sensitive: "JPG" and
  // "jpg" become two entries. A name without a dot gets null, which callers must handle.
  const IconEntry* LookupName(std::string_view name) override {
    std::lock_guard<std::mutex> g(lock);
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || noEntries) return nullptr;
    const std::string extension(name.substr(dot + 1));
    // The subscript inserts the empty slot first, so the size read below already counts it and the
    // first extension gets index 1.
    auto& e = entries[extension];
    if (!e) {
      e = std::make_unique<IconEntry>();
      e->index = static_cast<int>(entries.size());
      e->typeText = extension + " file";
    }
    // The entry is held by pointer in the map, so later lookups that add extensions do not move
    // it, and it stays valid as long as the cache.
    return e.get();
  }
  const IconEntry* LookupFolder(CBindingNode*) override { return &folder; }
  // Set to make every name lookup return null; folder lookups still give their entry.
  bool noEntries = false;

 private:
  std::mutex lock;
  std::map<std::string, std::unique_ptr<IconEntry>> entries;
  IconEntry folder{1, "File folder"};
};

class ListFixture : public BrowserFixture {
 protected:
  void SetUp() override {
    BrowserFixture::SetUp();
    SetIconCache(&icons);
    model->SetListModel(CFileListData::GetNormal());
  }
  // The models are reached through static accessors, while the window and icon cache are members
  // of the fixture. Rows are cleared and pending events drained first, then the pointers are taken
  // away, and the base teardown comes last because it releases the browser roots.
  void TearDown() override {
    CFileListData::ClearAllModels();
    model->DrainEvents();
    CFileListData::SetViewMode(false, false);
    CFileListData::GetNormal()->SetListWindow(nullptr);
    CFileListData::GetSearch()->SetListWindow(nullptr);
    CFileListData::GetNormal()->SuspendLoading(false);
    model->DrainEvents();
    SetIconCache(nullptr);
    BrowserFixture::TearDown();
  }
  // Fills the normal model with a node's contents through the item loader and applies the
  // events.
  void Show(CBindingNode* node) {
    CFileListData* list = CFileListData::GetNormal();
    // A window that a test has attached itself is kept; the fixture's own is only the default.
    if (list->GetListWindow() == nullptr) list->SetListWindow(&window);
    list->ShowFolder(node);
    // Waiting comes before draining: events from a loader still at work would otherwise miss the
    // drain and the list would look incomplete.
    list->WaitLoadersIdle();
    model->DrainEvents();
  }
  // Shows every folder node below top in the list (at most 200), sorts it on every column both
  // ways and checks and unchecks all: damaged rows must survive each step.
  void FillSortCheckEveryFolder(CBindingNode* top) {
    std::vector<CBindingNode*> stack{top};
    size_t visited = 0;
    // The cap bounds the time spent on a large or damaged tree; folders still on the stack at that
    // point are not visited.
    while (!stack.empty() && visited < 200) {
      CBindingNode* n = stack.back();
      stack.pop_back();
      ++visited;
      model->SetShownNode(n);
      model->DrainEvents();
      Show(n);
      CFileListData* list = CFileListData::GetNormal();
      for (int column = 0; column <= 5; ++column) {
        list->Sort(true, column);
        list->Sort(false, column);
      }
      list->CheckAll(true);
      // A checked row counts 2, so three checked rows sum to 6. An empty list gives 0 here and
      // after unchecking.
      EXPECT_EQ(list->GetCheckSum(), 2 * list->GetCount());
      list->CheckAll(false);
      EXPECT_EQ(list->GetCheckSum(), 0);
      model->DrainEvents();
      if (const auto* kids = n->GetChildList()) stack.insert(stack.end(), kids->begin(), kids->end());
    }
  }
  static std::vector<std::string> Names(CFileListData* list) {
    std::vector<std::string> out;
    for (int i = 0; i < list->GetCount(); ++i) {
      FileList_Item* item = list->GetItem(i);
      out.push_back(item->name);
      // GetItem hands out a reference that must be given back, here after the name has been
      // copied.
      item->Release();
    }
    return out;
  }
  // Returns the first row with the name, or null. The pointer is borrowed: the caller must not
  // release it, nor use it once the list has dropped the row.
  static FileList_Item* Find(CFileListData* list, const std::string& name) {
    for (int i = 0; i < list->GetCount(); ++i) {
      FileList_Item* item = list->GetItem(i);
      item->Release();  // the list keeps its own reference
      if (item->name == name) return item;
    }
    return nullptr;
  }
  TestIconCache icons;
  RecordingListWindow window;
};

// A partition root with folders and files built by name: "/F/x.txt" makes F and x.txt.
struct HandPartition {
  HandPartition() {
    root = CFileSystemNode::Create();
    root->SetFileSystemType(kFsFAT32);
  }
  ~HandPartition() {
    std::vector<CFileNode*> stack{root};
    while (!stack.empty()) {
      CFileNode* n = stack.back();
      stack.pop_back();
      // All children are stacked before their parent is deleted, since the child and sibling links
      // cannot be read from a deleted node.
      for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) stack.push_back(c);
      CFileNode::DeleteNode(n);
    }
  }
  // Makes missing parents by recursion and reuses folders already made. In an empty partition
  // "/A/B" first makes "/A" with id 10 under the root, then B with id 11. The path must start with
  // '/', because the recursion ends at the empty text before the first slash.
  CFileNode* Folder(const std::string& path) {
    if (path.empty() || path == "/") return root;
    auto it = folders.find(path);
    if (it != folders.end()) return it->second;
    const size_t slash = path.rfind('/');
    CFileNode* parent = Folder(path.substr(0, slash));
    CFileNode* n = MakeDir(next++, parent->GetId(), path.substr(slash + 1));
    parent->AddChild(n);
    folders[path] = n;
    return n;
  }
  // Unlike folders, files are not looked up first: the same path twice gives two nodes with one
  // name and different ids.
  CFileNode* File(const std::string& path, uint64_t size = 1, FILETIME time = 0) {
    const size_t slash = path.rfind('/');
    CFileNode* parent = Folder(path.substr(0, slash));
    CFileNode* n = MakeFile(next++, parent->GetId(), path.substr(slash + 1), size);
    Props(n)->creationTime = time;
    parent->AddChild(n);
    return n;
  }
  CFileSystemNode* root;
  std::map<std::string, CFileNode*> folders;
  // Folders and files draw from this one counter, so no two of them share an id.
  int64_t next = 10;
};

}  // namespace nvk::test::browser
