// An analyser's failure while the tree is built counts as no match; running out of memory does
// not: it leaves the build for the crash handler.
#include <gtest/gtest.h>

#include <list>
#include <stdexcept>
#include <vector>

#include "model/nodes/FileNode.h"
#include "model/scan/RawFileInfo.h"
#include "model/scan/ScanOptions.h"
#include "raw/RawAnalyser.h"
#include "raw/RawFileTreeBuilder.h"
#include "storage/AllocMemory.h"
#include "tests/model/ScanFakes.h"

namespace {

class ThrowingEndAnalyser : public IRawFileAnalyser {
 public:
  ThrowingEndAnalyser(bool outOfMemory) : IRawFileAnalyser(31), outOfMemory(outOfMemory) {}
  BOOL MatchHeader(const uint8_t*, CRawFileInfo*) override { return 0; }
  BOOL FindEnd(CRawFileInfo*, IStorageDevice*) override {
    if (outOfMemory) throw AllocFailedException(size_t{1} << 30);
    throw std::runtime_error("damaged");
  }
  std::string GetNamePrefix() override { return "T"; }
  bool outOfMemory;
};

// Owns the nodes it is given, as a real tree would.
class OwningRawBuilder : public nvk::test::NullBuilder {
 public:
  OwningRawBuilder() : NullBuilder(1) {}
  ~OwningRawBuilder() override {
    for (CFileNode* n : nodes) DeleteFileNode(n);
  }
  BOOL AddRawNode(CFileNode* node, CSearchedPartitionInfo*) override {
    nodes.push_back(node);
    return 1;
  }
  std::vector<CFileNode*> nodes;
};

TEST(RawTreeBuilderMemory, OutOfMemoryInAnAnalyserIsNotASkippedMatch) {
  for (bool outOfMemory : {false, true}) {
    ThrowingEndAnalyser analyser(outOfMemory);
    std::list<CRawFileInfo*> hits;
    CRawFileInfo hit;
    hit.SetStart(10);
    hit.SetSize(0);
    hit.SetTypeId(31);
    hit.SetAnalyserId(31);
    hit.SetAnalyser(&analyser);
    hits.push_back(&hit);
    ListIterator<CRawFileInfo*> it(&hits);
    OwningRawBuilder builder;
    CRawFileTreeBuilder raw;
    if (outOfMemory) {
      EXPECT_THROW(raw.Build(nullptr, &it, &builder, nullptr, nullptr), AllocFailedException);
    } else {
      raw.Build(nullptr, &it, &builder, nullptr, nullptr);
      EXPECT_EQ(raw.GetCounts().noEnd, 1u);
    }
  }
}

}  // namespace
