// The rows of a browser tree without a display: insertion with missing ancestors, order by node
// kind, pruning, check refresh, the choice of the row a scan's end opens, the check-click rules,
// and a chain of folders 100,000 deep.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "file_browser/FileTreeRows.h"
#include "tests/file_browser/ListTestSupport.h"

using namespace FileSelCtrl;

namespace {

// Test node whose virtual answers come from public fields, so a test sets the state first and then
// watches what the rows make of it. The base class supplies the reference count, which starts at
// one; that first reference belongs to whoever made the node.
class RowsFakeNode : public CBindingNode {
 public:
  RowsFakeNode(CBindingNode* p, std::string l, int nodeKind = 0, int treeKind = kTreeTypes)
      : CBindingNode(p, treeKind), label(std::move(l)), insertKind(nodeKind) {}
  std::string GetDisplayName() override { return label; }
  int GetNodeKind() override { return insertKind; }
  bool IsEmpty() override { return empty; }
  bool HasOwnIcon() override { return ownIcon; }
  int GetCheck() override { return check; }
  // Logs the call and returns the preset value without storing it and without looking at children.
  // The field check changes only through OnCheckChanged or by the test's own hand, so a new value
  // there after a refresh proves that the rows reported the result back to the node.
  int ComputeCheck() override {
    if (computeLog != nullptr) computeLog->push_back(label);
    return computed;
  }
  void OnCheckChanged(int s, bool, bool) override { check = s; }
  CFileNode* GetBoundNode() override { return bound; }
  // A node shows either one bound node or a list of roots: once bound is set the list is withheld,
  // even if roots is filled.
  const std::vector<CFileNode*>* GetFileSystemNodes() override { return bound == nullptr ? &roots : nullptr; }

  std::string label;
  int insertKind;
  bool empty = false, ownIcon = false;
  int check = kUnchecked, computed = kUnchecked;
  std::vector<std::string>* computeLog = nullptr;
  CFileNode* bound = nullptr;
  std::vector<CFileNode*> roots;
};

// Records the announcements as short strings, so that a test can compare both their content and
// their order. The End calls leave no trace.
class RowsRecordingSink : public ITreeRowsSink {
 public:
  // Takes the row's text and not the node's label, so a log entry shows what the row displayed at
  // the moment of the call. A row without a node is the invisible root.
  static std::string Name(TreeRow* r) { return r == nullptr || r->node == nullptr ? "<root>" : r->text; }
  void BeginInsert(TreeRow* parent, int index) override {
    log.push_back("ins " + Name(parent) + " " + std::to_string(index));
  }
  void EndInsert() override {}
  void BeginRemove(TreeRow* parent, int first, int last) override {
    log.push_back("rm " + Name(parent) + " " + std::to_string(first) + "-" + std::to_string(last));
  }
  void EndRemove() override {}
  void RowChanged(TreeRow* row) override { log.push_back("chg " + Name(row)); }
  std::vector<std::string> log;
};

// Owns the fakes; each is released once at the end (the rows hold references of their own).
class RowsNodePool {
 public:
  ~RowsNodePool() {
    // Parents are made before their children, so walking backwards releases children first.
    for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) (*it)->Release();
  }
  RowsFakeNode* Make(CBindingNode* parent, const std::string& label, int nodeKind = 0, int treeKind = kTreeTypes) {
    nodes.push_back(new RowsFakeNode(parent, label, nodeKind, treeKind));
    return nodes.back();
  }
  std::vector<RowsFakeNode*> nodes;
};

// Returns the displayed texts in sibling order, which lets one comparison check order, count and
// labels together.
std::vector<std::string> ChildTexts(TreeRow* r) {
  std::vector<std::string> out;
  for (TreeRow* c : r->children) out.push_back(c->text);
  return out;
}

TEST(TreeRows, MissingAncestorsAreInsertedFromTheTop) {
  // Locals are destroyed in reverse order, so the rows go first, while the sink they point to and
  // the nodes they refer to still exist. Keep the pool and the sink declared ahead of the rows.
  RowsNodePool pool;
  RowsRecordingSink sink;
  CFileTreeRows rows(kTreeTypes, &sink);
  RowsFakeNode* top = pool.Make(nullptr, "Top");
  RowsFakeNode* grand = pool.Make(top, "Grand");
  RowsFakeNode* parent = pool.Make(grand, "Parent");
  RowsFakeNode* node = pool.Make(parent, "Node");
  ASSERT_NE(rows.InsertAtRoot(top), nullptr);
  // Inserting the top alone leaves the tree clean; the insertion of a node further down is what
  // sets the flag, as checked below.
  EXPECT_FALSE(rows.dirty);
  sink.log.clear();
  // Only the deepest node is announced. InsertNode has to climb to Top, the nearest ancestor with
  // a row, and then add Grand, Parent and Node in that order. Each index is 0 because each parent
  // had no children yet.
  TreeRow* made = rows.InsertNode(node);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(sink.log, (std::vector<std::string>{"ins Top 0", "ins Grand 0", "ins Parent 0"}));
  EXPECT_TRUE(rows.dirty);
  // Top and the three new rows; the invisible root is not counted.
  EXPECT_EQ(rows.RowCount(), 4u);
  // Each node knows its row, each row holds its node and one reference on it.
  for (RowsFakeNode* n : {top, grand, parent, node}) {
    TreeRow* r = CFileTreeRows::RowOf(n);
    ASSERT_NE(r, nullptr) << n->label;
    EXPECT_EQ(r->node, n);
    // One reference is the pool's, the other the row's.
    EXPECT_EQ(n->GetRefCount(), 2) << n->label;
    EXPECT_EQ(r->text, n->label);
    EXPECT_EQ(r->check, kUnchecked);
  }
  EXPECT_EQ(made->parent, CFileTreeRows::RowOf(parent));
  // A second announcement of a node with a row adds nothing.
  sink.log.clear();
  EXPECT_EQ(rows.InsertNode(node), made);
  EXPECT_EQ(rows.InsertChildNode(node, parent), made);
  EXPECT_TRUE(sink.log.empty());
  // A child of a node without a row gets none.
  RowsFakeNode* stray = pool.Make(nullptr, "Stray");
  RowsFakeNode* orphan = pool.Make(stray, "Orphan");
  // Unlike InsertNode, InsertChildNode does not create the missing parent row. It returns null and
  // leaves the node without a link to a row.
  EXPECT_EQ(rows.InsertChildNode(orphan, stray), nullptr);
  EXPECT_EQ(orphan->GetTreeItem(), nullptr);

  // Removing the rows must also clear each node's link to its row and give back the row's
  // reference, which leaves the pool's single one.
  rows.DeleteAll();
  for (RowsFakeNode* n : {top, grand, parent, node}) {
    EXPECT_EQ(n->GetTreeItem(), nullptr);
    EXPECT_EQ(n->GetRefCount(), 1);
  }
  EXPECT_EQ(rows.RowCount(), 0u);
}

// Each case feeds siblings in arrival order and compares the final order. Traced for the mixed
// case: end; b goes before it; front goes to index 0; A sorts between front and b; c lands between
// b and end; last is appended. The two labels that differ only in case, Alpha and alpha, end up in
// arrival order.
TEST(TreeRows, SiblingOrderFollowsTheNodeKind) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, int>> arrivals;  // label, node kind
    std::vector<std::string> order;
  } cases[] = {
      {"kind 0 without case", {{"beta", 0}, {"Alpha", 0}, {"gamma", 0}, {"ALPHA2", 0}, {"alpha", 0}},
       {"Alpha", "alpha", "ALPHA2", "beta", "gamma"}},
      {"kind 1 in front, latest first", {{"one", 1}, {"two", 1}, {"three", 1}}, {"three", "two", "one"}},
      {"other kinds at the end in arrival order", {{"z", 2}, {"a", 2}, {"m", 5}}, {"z", "a", "m"}},
      {"mixed", {{"end", 2}, {"b", 0}, {"front", 1}, {"A", 0}, {"c", 0}, {"last", 2}},
       {"front", "A", "b", "c", "end", "last"}},
      {"bytes above ASCII after letters", {{"\xc3\xa9t\xc3\xa9", 0}, {"zebra", 0}, {"Apple", 0}},
       {"Apple", "zebra", "\xc3\xa9t\xc3\xa9"}},
  };
  // A new pool and new rows for each case, so no siblings carry over. The rows work without a
  // sink.
  for (const Case& c : cases) {
    RowsNodePool pool;
    CFileTreeRows rows(kTreeTypes, nullptr);
    RowsFakeNode* top = pool.Make(nullptr, "Top");
    TreeRow* topRow = rows.InsertAtRoot(top);
    for (const auto& [label, kind] : c.arrivals) ASSERT_NE(rows.InsertChildNode(pool.Make(top, label, kind), top), nullptr);
    EXPECT_EQ(ChildTexts(topRow), c.order) << c.what;
    // The rows find their own index, however the inserts moved them.
    for (int i = 0; i < static_cast<int>(topRow->children.size()); ++i)
      EXPECT_EQ(CFileTreeRows::IndexOf(topRow->children[static_cast<size_t>(i)]), i) << c.what;
  }
}

TEST(TreeRows, PruningAndRelabelling) {
  RowsNodePool pool;
  RowsRecordingSink sink;
  // Group trees: empty groups go at every level; groups with their own icon are relabelled.
  CFileTreeRows rows(kTreeDates, &sink);
  RowsFakeNode* top = pool.Make(nullptr, "Dates", 0, kTreeDates);
  // Kind 2 keeps the years and months in arrival order, so 2020 and Jan are each at index 0 of
  // their parent, which the expected log relies on.
  RowsFakeNode* y2020 = pool.Make(top, "2020", 2, kTreeDates);
  RowsFakeNode* y2021 = pool.Make(top, "2021", 2, kTreeDates);
  RowsFakeNode* jan = pool.Make(y2021, "Jan", 2, kTreeDates);
  RowsFakeNode* feb = pool.Make(y2021, "Feb", 2, kTreeDates);
  rows.InsertAtRoot(top);
  for (RowsFakeNode* n : {y2020, y2021, jan, feb}) rows.InsertNode(n);
  y2020->empty = true;
  jan->empty = true;
  y2021->ownIcon = true;
  y2021->label = "2021 (5)";
  feb->label = "Feb (5)";  // no own icon: keeps its old label
  top->label = "Dates (5)";
  sink.log.clear();
  rows.RelabelTopChildren();
  // The order shows the walk. Dates still has its old text when 2020 is removed, so the top is
  // relabelled last. 2021 already has its new text when Jan is removed, so a group is relabelled
  // before its own children are handled. The top changes although it has no icon of its own, and
  // Feb causes no entry.
  EXPECT_EQ(sink.log, (std::vector<std::string>{"rm Dates 0-0", "chg 2021 (5)", "rm 2021 (5) 0-0", "chg Dates (5)"}));
  EXPECT_EQ(y2020->GetTreeItem(), nullptr);
  EXPECT_EQ(jan->GetTreeItem(), nullptr);
  // The pruned row gave its reference back; the node itself lives on in the pool.
  EXPECT_EQ(y2020->GetRefCount(), 1);
  EXPECT_EQ(ChildTexts(rows.Top()), (std::vector<std::string>{"2021 (5)"}));
  EXPECT_EQ(ChildTexts(CFileTreeRows::RowOf(y2021)), (std::vector<std::string>{"Feb"}));

  // The folder tree stops below a partition: its folders are not relabelled.
  CFileTreeRows folders(kTreeFolders, nullptr);
  RowsFakeNode* root = pool.Make(nullptr, "Root", 0, kTreeFolders);
  RowsFakeNode* part = pool.Make(root, "Part", 2, kTreeFolders);
  RowsFakeNode* dir = pool.Make(part, "Dir", 1, kTreeFolders);
  RowsFakeNode* sub = pool.Make(dir, "Sub", 1, kTreeFolders);
  folders.InsertAtRoot(root);
  // Announcing Sub also brings the rows for Part and Dir.
  folders.InsertNode(sub);
  part->ownIcon = true;
  part->label = "Part 1";
  dir->label = "Dir renamed";
  sub->empty = true;
  folders.RelabelTopChildren();
  EXPECT_EQ(CFileTreeRows::RowOf(part)->text, "Part 1");
  EXPECT_EQ(CFileTreeRows::RowOf(dir)->text, "Dir");
  // Sub is marked empty and would be pruned in a group tree; here it keeps its row because the
  // walk does not go below Part.
  EXPECT_NE(sub->GetTreeItem(), nullptr);
}

TEST(TreeRows, RefreshSubtreeChildrenFirst) {
  RowsNodePool pool;
  std::vector<std::string> computed;
  CFileTreeRows rows(kTreeTypes, nullptr);
  RowsFakeNode* top = pool.Make(nullptr, "Top");
  RowsFakeNode* a = pool.Make(top, "a");
  RowsFakeNode* a1 = pool.Make(a, "a1");
  RowsFakeNode* b = pool.Make(top, "b");
  for (RowsFakeNode* n : {top, a, a1, b}) n->computeLog = &computed;
  rows.InsertAtRoot(top);
  rows.InsertNode(a1);
  rows.InsertNode(b);
  // Without recompute and clean: the states as the nodes have them, nothing recomputed.
  rows.dirty = false;
  a1->check = kChecked;
  a->check = kPartlyChecked;
  rows.RefreshSubtree(rows.Top(), false, nullptr);
  EXPECT_TRUE(computed.empty());
  EXPECT_EQ(CFileTreeRows::RowOf(a1)->check, kChecked);
  EXPECT_EQ(CFileTreeRows::RowOf(a)->check, kPartlyChecked);
  // Dirty: every node recomputed, children before their parent, and stored.
  rows.dirty = true;
  // The fake does not derive a parent's state from its children, so the order of the log is the
  // only proof that children come first.
  for (RowsFakeNode* n : {top, a, a1, b}) n->computed = kChecked;
  std::vector<std::string> told;
  rows.RefreshSubtree(rows.Top(), false, [&](CBindingNode* n) { told.push_back(n->GetDisplayName()); });
  EXPECT_EQ(computed, (std::vector<std::string>{"a1", "a", "b", "Top"}));
  // The callback hears of every recomputed node, in the same order as the computation.
  EXPECT_EQ(told, computed);
  for (RowsFakeNode* n : {top, a, a1, b}) {
    EXPECT_EQ(n->check, kChecked);
    EXPECT_EQ(CFileTreeRows::RowOf(n)->check, kChecked);
  }
}

TEST(TreeRows, CheckClickRules) {
  // Two partitions that differ in one point: only the first contains a file. The folder tree cases
  // depend on that difference.
  nvk::test::browser::HandPartition full, empty;
  full.File("/x.txt");
  RowsNodePool pool;
  struct Case {
    const char* what;
    int treeKind;
    // With childless set, the child node exists but gets no row. With topHit set, the click lands
    // on the top's row instead of the child's.
    bool ready, onImage, childless, topHit;
    int state;
    CFileNode* bound;                 // the top node's bound result node (folder tree)
    std::vector<CFileNode*> roots;    // else its result roots
    CFileTreeRows::Click::Action action;
    // Compared in every case, so the cases that do not toggle expect 0 here.
    int newState;
  } cases[] = {
      {"not ready", kTreeTypes, false, true, false, false, kUnchecked, nullptr, {}, CFileTreeRows::Click::kPassOn, 0},
      {"beside the image", kTreeTypes, true, false, false, false, kUnchecked, nullptr, {},
       CFileTreeRows::Click::kPassOn, 0},
      {"unchecked", kTreeTypes, true, true, false, false, kUnchecked, nullptr, {}, CFileTreeRows::Click::kToggle,
       kChecked},
      {"partly", kTreeTypes, true, true, false, false, kPartlyChecked, nullptr, {}, CFileTreeRows::Click::kToggle,
       kUnchecked},
      {"checked", kTreeDates, true, true, false, false, kChecked, nullptr, {}, CFileTreeRows::Click::kToggle,
       kUnchecked},
      {"childless group top", kTreeTypes, true, true, true, true, kUnchecked, nullptr, {},
       CFileTreeRows::Click::kSwallow, 0},
      {"group top with a child", kTreeTypes, true, true, false, true, kUnchecked, nullptr, {},
       CFileTreeRows::Click::kToggle, kChecked},
      {"folder top, empty roots", kTreeFolders, true, true, true, true, kUnchecked, nullptr, {empty.root},
       CFileTreeRows::Click::kSwallow, 0},
      {"folder top, a root with files", kTreeFolders, true, true, true, true, kUnchecked, nullptr,
       {empty.root, full.root}, CFileTreeRows::Click::kToggle, kChecked},
      {"folder top bound to an empty node", kTreeFolders, true, true, true, true, kUnchecked, empty.root,
       {full.root}, CFileTreeRows::Click::kSwallow, 0},
      {"folder top bound to a full node", kTreeFolders, true, true, true, true, kUnchecked, full.root, {},
       CFileTreeRows::Click::kToggle, kChecked},
  };
  // Unchecked toggles to checked, while partly checked and checked both toggle to unchecked. For a
  // folder top, files in the result decide instead of child rows: one root with files among
  // several is enough, and a bound node overrides the roots, so an empty bound node swallows the
  // click even with a full root in the list.
  for (const Case& c : cases) {
    CFileTreeRows rows(c.treeKind, nullptr);
    RowsFakeNode* top = pool.Make(nullptr, "Top", 0, c.treeKind);
    top->bound = c.bound;
    top->roots = c.roots;
    rows.InsertAtRoot(top);
    RowsFakeNode* child = pool.Make(top, "Child", 0, c.treeKind);
    if (!c.childless) rows.InsertNode(child);
    RowsFakeNode* hit = c.topHit ? top : child;
    // Set after the insert and without a refresh, so the row's own copy is still unchecked. The
    // expected new states come out only if the click reads the state from the node.
    hit->check = c.state;
    const CFileTreeRows::Click r = rows.CheckClick(CFileTreeRows::RowOf(hit), c.onImage, c.ready);
    EXPECT_EQ(r.action, c.action) << c.what;
    EXPECT_EQ(r.newState, c.newState) << c.what;
  }
  CFileTreeRows rows(kTreeTypes, nullptr);
  // A click that hits no row is passed on, even when it counts as on the image and the tree is
  // ready.
  EXPECT_EQ(rows.CheckClick(nullptr, true, true).action, CFileTreeRows::Click::kPassOn);
}

TEST(TreeRows, RowToOpenAfterTheScan) {
  nvk::test::browser::HandPartition part;
  CFileNode* folder = part.Folder("/Dir");
  RowsNodePool pool;
  // Group trees: the first child; none without children.
  CFileTreeRows types(kTreeTypes, nullptr);
  RowsFakeNode* typeTop = pool.Make(nullptr, "Types");
  types.InsertAtRoot(typeTop);
  // A top without children is not offered as a substitute in a group tree.
  EXPECT_EQ(types.ChooseRowToOpen(), nullptr);
  RowsFakeNode* first = pool.Make(typeTop, "A");
  types.InsertNode(first);
  types.InsertNode(pool.Make(typeTop, "B"));
  EXPECT_EQ(types.ChooseRowToOpen(), CFileTreeRows::RowOf(first));
  // Folder tree: the first child when it shows a partition, else the top.
  for (const bool partition : {true, false}) {
    CFileTreeRows folders(kTreeFolders, nullptr);
    RowsFakeNode* top = pool.Make(nullptr, "Root", 0, kTreeFolders);
    folders.InsertAtRoot(top);
    RowsFakeNode* kid = pool.Make(top, "Kid", 2, kTreeFolders);
    // The node kind is 2 in both rounds, so the choice can rest only on what the node is bound to.
    // The cast gives both branches of the conditional the same pointer type.
    kid->bound = partition ? static_cast<CFileNode*>(part.root) : folder;
    folders.InsertNode(kid);
    EXPECT_EQ(folders.ChooseRowToOpen(), partition ? CFileTreeRows::RowOf(kid) : folders.Top());
  }
}

// Guards the tree walks against recursion: one stack frame per level could exhaust the stack at
// this depth. Insertion, refresh, relabelling and deletion all run on the same chain.
TEST(TreeRows, ChainOfAHundredThousandFolders) {
  constexpr int kDepth = 100000;
  RowsNodePool pool;
  pool.nodes.reserve(kDepth + 1);
  CFileTreeRows rows(kTreeFolders, nullptr);
  RowsFakeNode* top = pool.Make(nullptr, "Root", 0, kTreeFolders);
  CBindingNode* at = top;
  for (int i = 0; i < kDepth; ++i) at = pool.Make(at, "d" + std::to_string(i), 1, kTreeFolders);
  rows.InsertAtRoot(top);
  // One announcement of the deepest folder brings the whole chain, from the top down.
  TreeRow* leaf = rows.InsertNode(at);
  ASSERT_NE(leaf, nullptr);
  EXPECT_EQ(rows.RowCount(), static_cast<size_t>(kDepth + 1));
  int depth = 0;
  // Counts the steps from the leaf up to the top, whose parent is the invisible root. The top
  // itself adds no step, so the result is one less than the row count.
  for (TreeRow* r = leaf; r->parent != rows.Invisible(); r = r->parent) ++depth;
  EXPECT_EQ(depth, kDepth);
  for (RowsFakeNode* n : pool.nodes) n->computed = kChecked;
  rows.RefreshSubtree(rows.Top(), true, nullptr);
  EXPECT_EQ(leaf->check, kChecked);
  EXPECT_EQ(rows.Top()->check, kChecked);
  rows.RelabelTopChildren();
  // Index 0 in the pool is the top, so index 1 is d0, the head of the chain. Deleting its row
  // takes all 100,000 folder rows and leaves only the top.
  rows.DeleteRow(CFileTreeRows::RowOf(pool.nodes[1]));
  EXPECT_EQ(rows.RowCount(), 1u);
  // The deepest node has lost its link and the row's reference, so the deletion reached the end of
  // the chain.
  EXPECT_EQ(at->GetTreeItem(), nullptr);
  EXPECT_EQ(at->GetRefCount(), 1);
}

}  // namespace
