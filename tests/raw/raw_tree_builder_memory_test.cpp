// An analyser's failure while the tree is built counts as no match; running out of memory does
// not: it leaves the build for the crash handler.
#include <gtest/gtest.h>

#include <list>
#include <stdexcept>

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
    nvk::test::NullBuilder builder(1);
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
