// The analyser registry: which classes each type id appends, as one table, through the same
// makers the program installs (each class stood in by a probe that knows its row).
#include <gtest/gtest.h>

#include <array>
#include <map>
#include <string>
#include <vector>

#include "model/scan/CarvedHeaderTest.h"
#include "raw/AnalyserRegistry.h"
#include "raw/RawAnalyser.h"
#include "tests/raw/RawTestKit.h"

namespace {

using nvk::raw::AnalyserTable;
using nvk::raw::kAnalyserClasses;

// Checks which analyser classes a type id selects, without running an analyser on real data. Each
// factory is replaced by one that makes a probe carrying only its row in the analyser table, so a
// list filled by Rebuild or AddAll can be read back as class names through Names. The fixture
// swaps the process-wide makers for the probes before each test and puts the old ones back
// afterwards. The tests outside the fixture use the registered factories or the test kit's own
// formats instead.
class RowProbe : public IRawFileAnalyser {
 public:
  explicit RowProbe(size_t row) : IRawFileAnalyser(AnalyserTable()[row].ownId), row(row) {}
  BOOL MatchHeader(const uint8_t*, CRawFileInfo*) override { return 0; }
  size_t row;
};

template <size_t N>
IRawFileAnalyser* MakeProbe() {
  // A factory is called without arguments, so the row has to be part of the function itself, hence
  // the template argument.
  return new RowProbe(N);
}

template <size_t... I>
std::array<nvk::raw::AnalyserFactory, kAnalyserClasses> ProbeFactories(std::index_sequence<I...>) {
  // Entry i makes the probe of row i: indices 0, 1, 2 expand to MakeProbe<0>, MakeProbe<1>,
  // MakeProbe<2>.
  return {&MakeProbe<I>...};
}

std::vector<std::string> Names(CRawAnalyserList& list) {
  std::vector<std::string> out;
  // The cast is unchecked, so the list may hold nothing but RowProbe objects; call this only while
  // the fixture's factories are installed.
  for (IRawFileAnalyser* a : list.GetList()) out.push_back(AnalyserTable()[static_cast<RowProbe*>(a)->row].className);
  return out;
}

class RegistryProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    // The previous makers are handed back only by this call, so they are kept before the probes go
    // in.
    old = nvk::raw::SetAnalyserMakers({});
    nvk::raw::InstallAnalyserFactories(ProbeFactories(std::make_index_sequence<kAnalyserClasses>()));
  }
  void TearDown() override { nvk::raw::SetAnalyserMakers(std::move(old)); }
  nvk::raw::AnalyserMakers old;
};

TEST_F(RegistryProbes, TypeIdsSelectTheirClassesInOrder) {
  struct Case {
    std::vector<int> ids;
    std::vector<std::string> classes;
  };
  // Ids 20 and 26 select nothing, while ids outside 1 to 73 (0, 74, 1000, -5) fall to the custom
  // analyser. The pair {33, 1} shows that the order of the request counts, since File3DSAnalyser
  // stands first in the table but comes second here.
  const std::vector<Case> cases = {
      {{21}, {"FileOLEAnalyser", "FileLowDocAnalyser"}},
      {{31}, {"FileHTMAnalyser", "FileUnicodeHTMAnalyser"}},
      {{57}, {"FileOLEAnalyser", "FileWPDAnalyser"}},
      {{64}, {"FileOLEAnalyser", "FileWPDAnalyser"}},
      {{65}, {"FileOLEAnalyser", "FileWPDAnalyser"}},
      {{18}, {"FileICOAnalyser"}},
      {{32}, {"FileICOAnalyser"}},
      {{3}, {"FileOLEAnalyser"}},
      {{72}, {"FileMDBAnalyser"}},
      {{73}, {"FileTIFAnalyser"}},
      {{11}, {"FileRIFFAnalyser"}},
      {{5}, {"FilePDFAnalyser"}},
      {{70}, {"FileZIPAnalyser"}},
      {{20}, {}},
      {{26}, {}},
      {{20, 26}, {}},
      {{0}, {"CustomFileAnalyser"}},
      {{74}, {"CustomFileAnalyser"}},
      {{1000}, {"CustomFileAnalyser"}},
      {{-5}, {"CustomFileAnalyser"}},
      {{33, 1}, {"FileJPGAnalyser", "File3DSAnalyser"}},
      {{}, {}},
  };
  CRawAnalyserList list;
  for (const Case& c : cases) {
    // The one list serves all cases, so Rebuild must also drop what the case before left; the
    // empty selection at the end checks that after {33, 1}.
    list.Rebuild(c.ids);
    EXPECT_EQ(Names(list), c.classes) << (c.ids.empty() ? -1 : c.ids.front());
  }
}

TEST_F(RegistryProbes, TheCompleteScansSelectionAndTheFullList) {
  CRawAnalyserList list;
  std::vector<int> ids;
  for (int id = 1; id <= 73; ++id) ids.push_back(id);
  list.Rebuild(ids);
  // Rebuild adds a class again for each id that selects it. The eight repeated classes below make
  // up 37 of the 76 and the other 39 appear once, which gives 47 distinct classes.
  EXPECT_EQ(list.GetList().size(), 76u);
  std::map<std::string, int> count;
  for (const std::string& n : Names(list)) ++count[n];
  const std::map<std::string, int> many = {{"FileOLEAnalyser", 14}, {"FileRIFFAnalyser", 8}, {"FileZIPAnalyser", 4},
                                           {"FileWPDAnalyser", 3},  {"FileICOAnalyser", 2},  {"FileMDBAnalyser", 2},
                                           {"FilePDFAnalyser", 2},  {"FileTIFAnalyser", 2}};
  for (const auto& [name, n] : count) {
    // This loop sees only classes that turned up, so one that vanished altogether is caught by the
    // size check further down.
    EXPECT_EQ(n, many.count(name) != 0 ? many.at(name) : 1) << name;
  }
  EXPECT_EQ(count.count("CustomFileAnalyser"), 0u);
  EXPECT_EQ(count.size(), kAnalyserClasses - 1);  // every class but the custom one
  // The first instances in list order.
  const std::vector<std::string> names = Names(list);
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 8),
            (std::vector<std::string>{"File3DSAnalyser", "File3GPAnalyser", "FileOLEAnalyser", "FileRIFFAnalyser",
                                      "FilePDFAnalyser", "FileASFAnalyser", "FileAUAnalyser", "FileRIFFAnalyser"}));
  // An own-id lookup of 31 finds the ASCII HTML analyser first.
  for (IRawFileAnalyser* a : list.GetList()) {
    // FileUnicodeHTMAnalyser has the own id 31 as well, so list order decides which one such a
    // lookup meets; the break keeps the check to the first.
    if (a->GetTypeId() == 31) {
      EXPECT_STREQ(AnalyserTable()[static_cast<RowProbe*>(a)->row].className, "FileHTMAnalyser");
      break;
    }
  }
  list.DeleteAll();
  list.AddAll();
  // Unlike the selection by ids, AddAll gives one analyser per row, the custom one included.
  EXPECT_EQ(list.GetList().size(), kAnalyserClasses);
  EXPECT_EQ(Names(list).front(), "File3DSAnalyser");
  EXPECT_EQ(Names(list).back(), "CustomFileAnalyser");
}

// Without factories (the analyser families not built yet) every class is absent and listed.
TEST(AnalyserRegistry, ClassesNotBuiltAreAbsentAndListed) {
  const std::vector<std::string> missing = nvk::raw::MissingAnalyserClasses();
  size_t withoutFactory = 0;
  for (const nvk::raw::AnalyserRow& row : AnalyserTable()) withoutFactory += row.make == nullptr ? 1 : 0;
  EXPECT_EQ(missing.size(), withoutFactory);
  nvk::raw::AnalyserMakers old = nvk::raw::SetAnalyserMakers({});
  // The makers were just emptied, so what AddAll finds below comes from this registration alone.
  nvk::raw::RegisterRawAnalysers();
  CRawAnalyserList list;
  list.AddAll();
  EXPECT_EQ(list.GetList().size(), kAnalyserClasses - withoutFactory);
  list.DeleteAll();
  nvk::raw::SetAnalyserMakers(std::move(old));
  // The table's own ids.
  EXPECT_EQ(AnalyserTable()[nvk::raw::kCustomAnalyserRow].ownId, -1);
  // The row is addressed by position: a row inserted before it shifts the index, and both checks
  // must then move with it.
  EXPECT_EQ(AnalyserTable()[43].ownId, 31);
  EXPECT_STREQ(AnalyserTable()[43].className, "FileUnicodeHTMAnalyser");
}

}  // namespace

namespace {

// The header test the carver lends to the FAT revision asks the list as it was when made.
TEST(CarvedHeaderTestLent, AsksTheListsAnalysers) {
  using namespace nvk::test::carve;
  ScopedAnalysers scoped(MakeTestFormats, {kHeaderType, kWalkType});
  // The scoped list has to be in place first, because the test object works with the analysers
  // listed when it is made.
  std::unique_ptr<ICarvedHeaderTest> test = MakeCarvedHeaderTest();
  ASSERT_NE(test, nullptr);
  EXPECT_EQ(test->Count(), 2u);
  std::vector<uint8_t> cluster(4097, 0);
  EXPECT_FALSE(test->Matches(cluster.data(), cluster.size()));
  const std::string walked = WalkingFormatFile(1, 3000);
  std::memcpy(cluster.data(), walked.data(), walked.size());
  EXPECT_TRUE(test->Matches(cluster.data(), cluster.size()));
  // Only the four magic bytes change. They still begin with the same byte as both formats' magics,
  // so the refusal has to come from comparing the whole magic.
  std::memcpy(cluster.data(), "NVKT", 4);  // nobody's
  EXPECT_FALSE(test->Matches(cluster.data(), cluster.size()));
  EXPECT_FALSE(test->Matches(nullptr, 512));
}

}  // namespace
