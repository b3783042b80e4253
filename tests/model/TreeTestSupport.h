// Test support for the found-tree, builder and filter tests: a properties object whose every
// field the test sets, nodes made from it, and a count of the properties still alive so that a
// test can tell every node was freed.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "storage/StorageDevice.h"

namespace nvk::test {

class FakeProperties : public IFileProperties {
 public:
  static int& Alive() {
    static int alive = 0;
    return alive;
  }
  // Called with every object about to be destroyed (tests watch roots with it).
  static std::function<void(FakeProperties*)>& DestroyHook() {
    static std::function<void(FakeProperties*)> hook;
    return hook;
  }

  FakeProperties() { ++Alive(); }

  uint32_t GetNameLength() override { return static_cast<uint32_t>(name.size()); }
  void SetName(const char* pszName) override { name = pszName != nullptr ? pszName : ""; }
  const char* GetName() override { return hasName ? name.c_str() : nullptr; }
  uint64_t GetSize() override { return size; }
  uint16_t GetAttributes() override { return attributes; }
  void GetTypeText(std::string* pOut) override { pOut->clear(); }
  void GetCreationTime(FILETIME* pOut) override { *pOut = creationTime; }
  void GetWriteTime(FILETIME* pOut) override { *pOut = creationTime; }
  void GetAccessTime(FILETIME* pOut) override { *pOut = creationTime; }
  uint8_t GetState() override { return state; }
  void SetState(uint8_t value) override { state = value; }
  IDataRunList* GetDataRunList() override {
    if (!hasRuns) return nullptr;
    auto* list = new CNoneResidentNTFSDataRunList();
    for (const CDataRun& r : runs) list->AddRun(r);
    return list;
  }
  uint32_t GetValidFields() override { return kValidFieldsFileSystem; }
  uint8_t GetFlag() override { return flag; }
  uint8_t SetFlag(uint8_t value) override {
    uint8_t old = flag;
    flag = value;
    return old;
  }
  BOOL Save(IRSData*) override { return 1; }
  uint32_t GetKind() override { return kind; }
  BOOL Load(IRSData*) override { return 1; }

  std::string name;
  bool hasName = true;
  uint64_t size = 0;
  uint16_t attributes = 0;
  uint8_t state = 0;
  uint8_t flag = 0;
  FILETIME creationTime = 0;
  uint32_t kind = kPropertiesFAT;
  bool hasRuns = false;
  std::vector<CDataRun> runs;

 protected:
  ~FakeProperties() override {
    if (DestroyHook()) DestroyHook()(this);
    --Alive();
  }
};

// A device that is only asked for its size.
class StubDevice : public IStorageDevice {
 public:
  explicit StubDevice(uint64_t sectors = 1u << 30, uint32_t sectorSize = 512) : sectors_(sectors), size_(sectorSize) {}
  BOOL ReadSectors(void*, int64_t, int64_t) override { return 0; }
  uint64_t GetTotalSectors() override { return sectors_; }
  uint32_t GetSectorSize() override { return size_; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

 private:
  uint64_t sectors_;
  uint32_t size_;
};

struct NodeSpec {
  int64_t id = -1;
  int64_t parentId = -1;
  std::string name;
  bool directory = false;
  bool deleted = false;
  uint64_t size = 0;
  FILETIME creationTime = 0;
};

inline FakeProperties* MakeProperties(const NodeSpec& s) {
  auto* p = new FakeProperties();
  p->name = s.name;
  p->size = s.size;
  p->attributes = s.directory ? kAttrDirectory : kAttrArchive;
  p->state = s.deleted ? kStateDeleted : 0;
  p->creationTime = s.creationTime;
  return p;
}

inline CFileNode* MakeNode(const NodeSpec& s) {
  CFileNode* n = CFileNode::Create();
  n->SetId(s.id);
  n->SetParentId(s.parentId);
  n->SetProperties(MakeProperties(s));
  return n;
}

inline CFileNode* MakeFile(int64_t id, int64_t parentId, const std::string& name, uint64_t size = 1) {
  return MakeNode(NodeSpec{id, parentId, name, false, false, size, 0});
}

inline CFileNode* MakeDir(int64_t id, int64_t parentId, const std::string& name) {
  return MakeNode(NodeSpec{id, parentId, name, true, false, 0, 0});
}

inline FakeProperties* Props(CFileNode* n) { return static_cast<FakeProperties*>(n->GetProperties()); }

inline std::string NameOf(CFileNode* n) {
  if (n == nullptr || n->GetProperties() == nullptr || n->GetProperties()->GetName() == nullptr) return "";
  return n->GetProperties()->GetName();
}

// The path of a node from the tree's root, names joined by '/' (the root's own name left out).
// The walk up is bounded so that a broken link shows as a failed comparison, not a hang.
inline std::string PathOf(CFileNode* n) {
  std::vector<std::string> parts;
  for (int guard = 0; n != nullptr && n->GetParent() != nullptr && guard < 100000; ++guard) {
    parts.push_back(NameOf(n));
    n = n->GetParent();
  }
  std::string path;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) path += "/" + *it;
  return path;
}

// The children of a node, in list order.
inline std::vector<CFileNode*> ChildrenOf(CFileNode* n) {
  std::vector<CFileNode*> out;
  for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) out.push_back(c);
  return out;
}

}  // namespace nvk::test
