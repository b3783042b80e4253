// A found file's runs and state replaced while other threads read them. During a paused scan a
// recovery reads a FAT, exFAT or NTFS file again for its volume and puts the runs it finds (and,
// on NTFS, the deleted and may-be-overwritten bits) in place, while the browser's preview, an
// export or a save of the results reads the same file: every reader must see the runs whole, as
// they were before or after a replacement, never freed ones.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fat_ext/exfat/ExFatDataRunList.h"
#include "fat_ext/exfat/ExFatFileProperties.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileProperties.h"
#include "ntfs/NTFSFileProperties.h"
#include "tests/model/MemoryRSData.h"

namespace {

using Runs = std::vector<std::pair<int64_t, int64_t>>;
using Bytes = std::vector<uint8_t>;

struct Released {
  void operator()(IFileProperties* p) const {
    if (p != nullptr) p->Release();
  }
};
using PropsPtr = std::unique_ptr<IFileProperties, Released>;

Runs RunsOf(IDataRunList* list) {
  Runs out;
  if (list == nullptr) return out;
  for (CDataRun* r = list->GetFirstRun(); r != nullptr; r = list->GetNextRun())
    out.emplace_back(r->start, r->length);
  return out;
}

Bytes PairsOf(const CPackedDataRuns* packed) {
  if (packed == nullptr || packed->GetMappingPairs() == nullptr) return {};
  return Bytes(packed->GetMappingPairs(),
               packed->GetMappingPairs() + packed->GetMappingPairsSize());
}

// One kind of file whose runs a searcher replaces: how to make its properties, a list of the
// kind's runs, and the replacing call the searcher makes.
struct Kind {
  const char* name;
  std::function<IFileProperties*()> make;
  std::function<IDataRunList*(const Runs&)> list;
  std::function<void(IFileProperties*, IDataRunList*)> replace;
  std::function<std::unique_ptr<CPackedDataRuns>(IFileProperties*)> copy;
};

template <typename List>
IDataRunList* ListOf(const Runs& runs) {
  auto* list = new List();
  for (const auto& [start, length] : runs) list->AddRun(CDataRun{start, length});
  return list;
}

std::vector<Kind> Kinds() {
  return {
      {"FAT", [] { return CreateFATFileProperties(); }, ListOf<CFATDataRunList>,
       [](IFileProperties* p, IDataRunList* l) {
         static_cast<CFATFileProperties*>(p)->SetDataRuns(l);
       },
       [](IFileProperties* p) { return static_cast<CFATFileProperties*>(p)->CopyPackedRuns(); }},
      {"exFAT", [] { return CreateExFatFileProperties(); }, ListOf<CExFatDataRunList>,
       [](IFileProperties* p, IDataRunList* l) {
         static_cast<CExFatFileProperties*>(p)->SetDataRuns(l);
       },
       [](IFileProperties* p) { return static_cast<CExFatFileProperties*>(p)->CopyPackedRuns(); }},
      {"NTFS", [] { return CreateNTFSFileProperties(); }, ListOf<CNoneResidentNTFSDataRunList>,
       [](IFileProperties* p, IDataRunList* l) {
         static_cast<CNTFSFileProperties*>(p)->SetDataRuns(l);
       },
       [](IFileProperties* p) { return static_cast<CNTFSFileProperties*>(p)->CopyPackedRuns(); }},
  };
}

// A one-run file (its pairs kept inside the packed object) and a fragmented one (pairs in a buffer
// of their own, freed with the object): a reader left with either after its replacement reads
// freed memory.
const Runs kWhole = {{1000, 64}};
const Runs kFragmented = {{10, 3},     {200, 7}, {4000, 1},    {90000, 12},
                          {123456, 5}, {7, 2},   {3000000, 40}};

constexpr int kReplacements = 20000;
constexpr int kReads = 20000;

TEST(FilePropertiesThreads, RunsAndStateReplacedWhileOthersReadThem) {
  for (const Kind& kind : Kinds()) {
    SCOPED_TRACE(kind.name);
    PropsPtr props(kind.make());
    props->SetName("picture.jpg");
    props->SetState(kStateDeleted);
    // What each form of the runs looks like to every reader.
    kind.replace(props.get(), kind.list(kFragmented));
    const Bytes fragmentedPairs = PairsOf(kind.copy(props.get()).get());
    kind.replace(props.get(), kind.list(kWhole));
    const Bytes wholePairs = PairsOf(kind.copy(props.get()).get());
    ASSERT_FALSE(fragmentedPairs.empty());
    ASSERT_NE(fragmentedPairs, wholePairs);

    std::atomic<int> waiting{3};
    auto together = [&waiting] {
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
    };
    std::atomic<int> badRuns{0}, badPairs{0}, badSaves{0}, badStates{0};

    // The searcher reading the file again: new runs each time, and on NTFS the bits it judges.
    std::thread replacer([&] {
      together();
      for (int i = 0; i < kReplacements; ++i) {
        kind.replace(props.get(), kind.list(i % 2 == 0 ? kFragmented : kWhole));
        const uint8_t state = props->GetState();
        props->SetState(static_cast<uint8_t>(i % 2 == 0 ? state | kStateMayBeOverwritten
                                                        : state & ~kStateMayBeOverwritten));
      }
    });
    // The recovery writer and the browser's readers: the runs unpacked and the state.
    std::thread unpacker([&] {
      together();
      for (int i = 0; i < kReads; ++i) {
        std::unique_ptr<IDataRunList> list(props->GetDataRunList());
        const Runs runs = RunsOf(list.get());
        if (runs != kWhole && runs != kFragmented) ++badRuns;
        if ((props->GetState() & ~kStateMayBeOverwritten) != kStateDeleted) ++badStates;
      }
    });
    // A copy of the packed runs, and the save of the results written and read back.
    std::thread saver([&] {
      together();
      for (int i = 0; i < kReads; ++i) {
        const Bytes pairs = PairsOf(kind.copy(props.get()).get());
        if (pairs != wholePairs && pairs != fragmentedPairs) ++badPairs;
        nvk::test::MemoryRSData out;
        props->Save(&out);
        nvk::test::MemoryRSData in = out.Reader();
        PropsPtr loaded(kind.make());
        loaded->Load(&in);
        const Bytes saved = PairsOf(kind.copy(loaded.get()).get());
        if (saved != wholePairs && saved != fragmentedPairs) ++badSaves;
      }
    });
    replacer.join();
    unpacker.join();
    saver.join();
    EXPECT_EQ(badRuns.load(), 0);
    EXPECT_EQ(badPairs.load(), 0);
    EXPECT_EQ(badSaves.load(), 0);
    EXPECT_EQ(badStates.load(), 0);
    // The last replacement (an odd one) holds.
    std::unique_ptr<IDataRunList> last(props->GetDataRunList());
    EXPECT_EQ(RunsOf(last.get()), kWhole);
    EXPECT_EQ(props->GetState(), kStateDeleted);
  }
}

}  // namespace
