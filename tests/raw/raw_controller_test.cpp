// The carving controller and its ring of recent chunks, driven chunk by chunk as the complete
// scan drives it, over small in-memory images.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "model/scan/RawResultStore.h"
#include "model/scan/ScanOptions.h"
#include "model/scan/ScannerRecord.h"
#include "raw/RawBlockReader.h"
#include "raw/RawSearchController.h"
#include "tests/fixtures/Content.h"
#include "tests/raw/RawTestKit.h"

namespace {

using namespace nvk::test::carve;

constexpr uint32_t kChunk = 8;

// Accepts every sector it is asked about, setting only the type.
class AcceptAllAnalyser : public IRawFileAnalyser {
 public:
  AcceptAllAnalyser() : IRawFileAnalyser(28) {}
  BOOL MatchHeader(const uint8_t*, CRawFileInfo* info) override {
    ++calls;
    info->SetTypeId(28);
    return 1;
  }
  int calls = 0;
};

// A second class that accepts the header format too.
class SecondHeaderAnalyser : public HeaderTestAnalyser {
 public:
  BOOL MatchHeader(const uint8_t* p, CRawFileInfo* info) override {
    ++calls;
    return HeaderTestAnalyser::MatchHeader(p, info);
  }
  int calls = 0;
};

// Sets the stop flag when it meets a sector that begins with "STOP".
class StopAnalyser : public IRawFileAnalyser {
 public:
  StopAnalyser() : IRawFileAnalyser(29) {}
  BOOL MatchHeader(const uint8_t* p, CRawFileInfo*) override {
    if (std::memcmp(p, "STOP", 4) == 0) GetScanOptions()->bStopCarving = 1;
    return 0;
  }
};

struct Image {
  explicit Image(uint64_t sectors, uint32_t ss = 512) : bytes(sectors * ss, 0), ss(ss) {}
  void Put(uint64_t sector, const std::string& b) {
    std::memcpy(bytes.data() + sector * ss, b.data(), b.size());
  }
  std::vector<uint8_t> bytes;
  uint32_t ss;
};

struct HitRow {
  uint64_t start;
  uint32_t type;
  uint64_t size;
  std::string prefix;
  bool operator==(const HitRow&) const = default;
};

void PrintTo(const HitRow& r, std::ostream* os) {
  *os << "{" << r.start << ", " << r.type << ", " << r.size << ", '" << r.prefix << "'}";
}

std::vector<HitRow> Rows(CRawResultStore& store) {
  std::vector<HitRow> out;
  ListIterator<CRawFileInfo*>* it = store.GetIterator();
  for (it->First(); !it->IsDone(); it->Next()) {
    CRawFileInfo* h = it->CurrentItem();
    out.push_back({h->GetStart(), h->GetTypeId(), h->GetSize(), h->GetNamePrefix()});
  }
  return out;
}

// Drives a controller over the device as the complete controller does, with a callback after
// each chunk.
struct Drive {
  Drive(IStorageDevice* device, uint32_t chunk = kChunk) {
    controller.SetStorageDevice(device);
    controller.SetSectorsPerRead(chunk);
    controller.SetTreeBuilder(nullptr);
    controller.BeginSearch();
    controller.SetRawResultStore(&store);
    this->chunk = chunk;
    total = device->GetTotalSectors();
  }
  void Chunk(uint64_t c) {
    const uint64_t first = c * chunk;
    controller.AnalyzeSectors(first, std::min<uint64_t>(chunk, total - first));
  }
  void All() {
    for (uint64_t c = 0; c * chunk < total; ++c) Chunk(c);
    controller.EndSearch();
  }
  CRAWSearchController controller;
  CRawResultStore store;
  uint32_t chunk;
  uint64_t total;
};

class RawController : public ::testing::Test {
 protected:
  void SetUp() override {
    GetScanOptions()->bStopCarving = 0;
    WalkingTestAnalyser::Finds() = 0;
  }
  void TearDown() override {
    GetScanOptions()->bStopCarving = 0;
    nvk::raw::SetCarvingLoop(nvk::raw::CarvingLoop::kDispatch);
  }
};

TEST_F(RawController, SlotsAnswerAsASearcherThatFindsNoPartition) {
  std::unique_ptr<ICompleteFileSystemSearchController> c(CreateRAWSearchController());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->GetKind(), kSearcherRAW);
  std::vector<CSearchedPartitionInfo*> parts;
  c->GetSearchedPartitions(&parts);
  EXPECT_TRUE(parts.empty());
  EXPECT_EQ(c->OwnsNode(nullptr, nullptr), 1);
  EXPECT_EQ(c->LoadFileProperties(nullptr, nullptr), 1);
  // Never begun: chunks are ignored.
  EXPECT_EQ(c->AnalyzeSectors(0, 8), 1u);
}

// The ring serves what it holds in device order across its wrap, and sends everything else
// whole to the device.
TEST_F(RawController, RingReadsAcrossTheWrapAndPassesTheRestOn) {
  Image img(64);
  for (uint64_t s = 0; s < 64; ++s) std::memset(img.bytes.data() + s * 512, static_cast<int>(s + 1), 512);
  CMemoryStorageDevice dev(img.bytes, 512);
  CBufferStorageDevice ring;
  std::vector<uint8_t> out(16 * 512);
  EXPECT_EQ(ring.ReadSectors(out.data(), 0, 1), 0);  // before Init
  ASSERT_TRUE(ring.Init(&dev, 0, 512, 2, 3));
  for (uint64_t c = 0; c < 5; ++c) {
    EXPECT_EQ(ring.IsFull(), c >= 3);
    ring.Append(img.bytes.data() + c * 2 * 512);
  }
  // Chunks 2, 3, 4 held: sectors 4 to 9.
  EXPECT_TRUE(ring.IsFull());
  EXPECT_EQ(ring.GetFirstSector(), 4u);
  const uint64_t reads = dev.ReadCalls();
  struct Case {
    int64_t first, count;
    bool fromRing;
  };
  for (const Case& c : {Case{4, 6, true}, Case{5, 4, true}, Case{9, 1, true}, Case{3, 2, false},
                        Case{9, 2, false}, Case{10, 1, false}, Case{0, 1, false}}) {
    SCOPED_TRACE(c.first);
    const uint64_t before = dev.ReadCalls();
    std::fill(out.begin(), out.end(), 0);
    ASSERT_EQ(ring.ReadSectors(out.data(), c.first, c.count), 1);
    EXPECT_EQ(std::memcmp(out.data(), img.bytes.data() + c.first * 512, c.count * 512), 0);
    EXPECT_EQ(dev.ReadCalls() - before, c.fromRing ? 0u : 1u);
  }
  EXPECT_GT(dev.ReadCalls(), reads);
  // Counts the device refuses: none, huge, past every sector number.
  for (auto [first, count] : {std::pair<int64_t, int64_t>{5, 0}, {5, -1}, {5, INT64_MAX}, {INT64_MAX, 2}, {-1, 1}}) {
    EXPECT_EQ(ring.ReadSectors(out.data(), first, count), 0) << first << " " << count;
  }
}

// Resident bytes of the process, from the kernel's count of its resident pages.
uint64_t ResidentBytes() {
  unsigned long long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  return got == 2 ? resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// A complete scan's ring (20 chunks of 8,192 sectors, 84 MiB with the spare slot) costs nothing
// until chunks arrive: setting it up touches none of it, and each chunk makes its own slot
// resident, not more.
TEST_F(RawController, RingMemoryIsTouchedOnlyByTheChunksItTakes) {
  constexpr uint32_t kScanChunk = 0x2000;
  const uint64_t chunkBytes = uint64_t{kScanChunk} * 512;
  std::vector<uint8_t> chunk(chunkBytes, 0x5A);
  Image img(8);
  CMemoryStorageDevice dev(img.bytes, 512);
  CBufferStorageDevice ring;
  const uint64_t before = ResidentBytes();
  ASSERT_GT(before, 0u);
  ASSERT_TRUE(ring.Init(&dev, 0, 512, kScanChunk, CRAWSearchController::kRingChunks));
  const uint64_t afterInit = ResidentBytes();
  EXPECT_LT(afterInit, before + chunkBytes) << "setting the ring up made " << (afterInit - before) << " bytes resident";
  ring.Append(chunk.data());
  ring.Append(chunk.data());
  const uint64_t afterTwo = ResidentBytes();
  EXPECT_LT(afterTwo, afterInit + 3 * chunkBytes);
  std::vector<uint8_t> out(512);
  ASSERT_EQ(ring.ReadSectors(out.data(), kScanChunk + 7, 1), 1);
  EXPECT_EQ(out[0], 0x5A);
  EXPECT_EQ(out[511], 0x5A);
}

// One table of the controller's cases, each an image of a few chunks.
TEST_F(RawController, SectorTestingCases) {
  // Sector whose first word is zero: never offered, even to an analyser that takes anything.
  {
    Image img(16);
    img.Put(3, std::string("\0\0\0\0NVKH", 8));
    img.Put(5, std::string("\0\0\0\1", 4));
    AcceptAllAnalyser* all = nullptr;
    ScopedAnalysers scoped(
        [&](int, std::list<IRawFileAnalyser*>& l) {
          all = new AcceptAllAnalyser();
          l.push_back(all);
        },
        {1});
    CMemoryStorageDevice dev(img.bytes);
    Drive d(&dev);
    d.All();
    EXPECT_EQ(Rows(d.store), (std::vector<HitRow>{{5, 28, 0, ""}}));
    EXPECT_EQ(all->calls, 1);
  }
  // Two analysers accept: the earlier records the hit, the later is not asked.
  {
    Image img(16);
    img.Put(2, HeaderFormatFile(1, 600));
    SecondHeaderAnalyser* second = nullptr;
    ScopedAnalysers scoped(
        [&](int id, std::list<IRawFileAnalyser*>& l) {
          if (id == 1) l.push_back(new HeaderTestAnalyser());
          if (id == 2) l.push_back(second = new SecondHeaderAnalyser());
        },
        {1, 2});
    CMemoryStorageDevice dev(img.bytes);
    Drive d(&dev);
    d.All();
    ASSERT_EQ(Rows(d.store), (std::vector<HitRow>{{2, kHeaderType, 600, ""}}));
    EXPECT_EQ(d.store.FindBySector(2)->GetAnalyserId(), kHeaderType);
    EXPECT_EQ(d.store.FindBySector(2)->GetAnalyser(), GetRawAnalyserList()->GetList().front());
    EXPECT_EQ(second->calls, 0);
  }
  // A throwing analyser counts as a refusal; the next one is asked.
  {
    Image img(16);
    img.Put(1, "NVKT");
    img.Put(4, HeaderFormatFile(2, 100));
    ScopedAnalysers scoped(
        [&](int id, std::list<IRawFileAnalyser*>& l) {
          if (id == 1) l.push_back(new ThrowingTestAnalyser());
          if (id == 2) l.push_back(new HeaderTestAnalyser());
        },
        {1, 2});
    CMemoryStorageDevice dev(img.bytes);
    Drive d(&dev);
    d.All();
    EXPECT_EQ(Rows(d.store), (std::vector<HitRow>{{4, kHeaderType, 100, ""}}));
  }
  // A refusal's writes: the dispatching loop gives every analyser a clean record; the plain loop
  // passes them on.
  for (auto loop : {nvk::raw::CarvingLoop::kDispatch, nvk::raw::CarvingLoop::kReference}) {
    nvk::raw::SetCarvingLoop(loop);
    Image img(16);
    img.Put(6, "ABCD");
    ScopedAnalysers scoped(
        [&](int id, std::list<IRawFileAnalyser*>& l) {
          if (id == 1) l.push_back(new JunkTestAnalyser());
          if (id == 2) l.push_back(new AcceptAllAnalyser());
        },
        {1, 2});
    CMemoryStorageDevice dev(img.bytes);
    Drive d(&dev);
    d.All();
    if (loop == nvk::raw::CarvingLoop::kDispatch) {
      EXPECT_EQ(Rows(d.store), (std::vector<HitRow>{{6, 28, 0, ""}}));
    } else {
      EXPECT_EQ(Rows(d.store), (std::vector<HitRow>{{6, 28, 777, "junk"}}));
    }
  }
  nvk::raw::SetCarvingLoop(nvk::raw::CarvingLoop::kDispatch);
  // A short last chunk is tested only up to its count.
  {
    Image img(16);
    img.Put(9, HeaderFormatFile(3, 64));
    img.Put(12, HeaderFormatFile(4, 64));
    ScopedAnalysers scoped(MakeTestFormats, {kHeaderType});
    CMemoryStorageDevice dev(img.bytes);
    Drive d(&dev);
    d.Chunk(0);
    d.controller.AnalyzeSectors(8, 3);
    d.controller.EndSearch();
    EXPECT_EQ(Rows(d.store), (std::vector<HitRow>{{9, kHeaderType, 64, ""}}));
  }
  // A count above the chunk size is tested only as far as the chunk buffer holds.
  {
    Image img(64);
    img.Put(3, HeaderFormatFile(5, 64));
    img.Put(20, HeaderFormatFile(6, 64));
    ScopedAnalysers scoped(MakeTestFormats, {kHeaderType});
    CMemoryStorageDevice dev(img.bytes);
    Drive d(&dev);
    d.controller.AnalyzeSectors(0, 40);
    d.controller.EndSearch();
    EXPECT_EQ(Rows(d.store), (std::vector<HitRow>{{3, kHeaderType, 64, ""}}));
  }
  // A stop request in the middle of a chunk keeps the hits before it and still fills the ring.
  {
    Image img(24);
    img.Put(2, HeaderFormatFile(7, 64));
    img.Put(4, "STOP");
    img.Put(6, HeaderFormatFile(8, 64));
    ScopedAnalysers scoped(
        [&](int id, std::list<IRawFileAnalyser*>& l) {
          if (id == 1) l.push_back(new StopAnalyser());
          if (id == 2) l.push_back(new HeaderTestAnalyser());
        },
        {1, 2});
    CMemoryStorageDevice dev(img.bytes);
    Drive d(&dev);
    d.Chunk(0);
    EXPECT_EQ(Rows(d.store), (std::vector<HitRow>{{2, kHeaderType, 64, ""}}));
    EXPECT_EQ(d.controller.GetRing().GetHeldSectors(), kChunk);
    d.Chunk(1);  // still stopped: nothing tested, the ring still takes the chunk
    EXPECT_EQ(d.store.GetCount(), 1u);
    EXPECT_EQ(d.controller.GetRing().GetHeldSectors(), 2 * kChunk);
    GetScanOptions()->bStopCarving = 0;
  }
  // An empty list tests nothing.
  {
    Image img(16);
    img.Put(2, HeaderFormatFile(9, 64));
    ScopedAnalysers scoped(MakeTestFormats, {});
    CMemoryStorageDevice dev(img.bytes);
    Drive d(&dev);
    d.All();
    EXPECT_EQ(d.store.GetCount(), 0u);
  }
}

// A hit whose size its header does not give waits until its chunk is the oldest of a full ring,
// then gets one FindEnd that reads through the ring without touching the device. Chunks of the
// block reader's size, so that every block of the search lies in the ring.
TEST_F(RawController, PendingHitsAreFinishedOnceFromTheRing) {
  const uint32_t chunk = CRawBlockReader::kBlockSectors;
  const uint64_t ring = CRAWSearchController::kRingChunks;
  const uint64_t chunks = ring + 10;
  Image img(chunks * chunk);
  const std::string walked = WalkingFormatFile(11, (2 * chunk + 4) * 512 + 100);  // spans three chunks
  img.Put(3, walked);
  img.Put(chunk * 1 + 1, HeaderFormatFile(12, 700));  // sized at once: never pending
  const std::string late = WalkingFormatFile(13, 1000);
  img.Put((chunks - 2) * chunk + 2, late);  // in the last chunks the ring holds
  ScopedAnalysers scoped(MakeTestFormats, {kHeaderType, kWalkType});
  CMemoryStorageDevice dev(img.bytes);
  Drive d(&dev, chunk);
  for (uint64_t c = 0; c < ring; ++c) d.Chunk(c);
  EXPECT_EQ(WalkingTestAnalyser::Finds(), 0);  // the ring is not full before now
  EXPECT_EQ(d.controller.GetPending().size(), 1u);
  const uint64_t reads = dev.ReadCalls();
  d.Chunk(ring);
  EXPECT_EQ(WalkingTestAnalyser::Finds(), 1);
  EXPECT_EQ(dev.ReadCalls() - reads, 1u);  // the chunk's own read only
  EXPECT_EQ(d.store.FindBySector(3)->GetSize(), walked.size());
  for (uint64_t c = ring + 1; c < chunks; ++c) d.Chunk(c);
  d.controller.EndSearch();
  EXPECT_EQ(WalkingTestAnalyser::Finds(), 1);
  EXPECT_TRUE(d.controller.GetPending().empty());
  EXPECT_EQ(Rows(d.store), (std::vector<HitRow>{{3, kWalkType, walked.size(), ""},
                                                 {chunk + 1, kHeaderType, 700, ""},
                                                 {(chunks - 2) * chunk + 2, kWalkType, 0, ""}}));
}

// An unreadable chunk still takes its place in the ring, as zeros: later ends are read from the
// right bytes.
TEST_F(RawController, UnreadableChunkKeepsTheRingInStep) {
  const uint32_t chunk = CRawBlockReader::kBlockSectors;
  const uint64_t ring = CRAWSearchController::kRingChunks;
  const uint64_t chunks = ring + 6;
  Image img(chunks * chunk);
  img.Put(2 * chunk + 1, HeaderFormatFile(20, 64));  // in the chunk that fails
  const std::string walked = WalkingFormatFile(21, 3 * 512);
  img.Put(4 * chunk - 1, walked);  // ends in chunk 4
  ScopedAnalysers scoped(MakeTestFormats, {kHeaderType, kWalkType});
  CMemoryStorageDevice dev(img.bytes);
  dev.SetFailingSectors({2 * chunk + 4});
  Drive d(&dev, chunk);
  for (uint64_t c = 0; c < chunks; ++c) d.Chunk(c);
  d.controller.EndSearch();
  EXPECT_EQ(Rows(d.store), (std::vector<HitRow>{{4 * chunk - 1, kWalkType, walked.size(), ""}}));
  EXPECT_EQ(WalkingTestAnalyser::Finds(), 1);
  // The ring holds the last chunks in their places.
  EXPECT_EQ(d.controller.GetRing().GetFirstSector(), (chunks - ring) * chunk);
  std::vector<uint8_t> out(512);
  const uint64_t reads = dev.ReadCalls();
  ASSERT_EQ(d.controller.GetRing().ReadSectors(out.data(), (chunks - 2) * chunk, 1), 1);
  EXPECT_EQ(dev.ReadCalls(), reads);
}

// ---- Dispatch against the plain loop ----

class TextAnalyser : public IRawFileAnalyser {
 public:
  // Accepts sectors that begin with "<?xm" (any case of the letters) and takes its size from the
  // first decimal digits after it.
  TextAnalyser() : IRawFileAnalyser(56) {}
  BOOL MatchHeader(const uint8_t* p, CRawFileInfo* info) override {
    if (p[0] != '<' || p[1] != '?' || (p[2] | 0x20) != 'x' || (p[3] | 0x20) != 'm') return 0;
    uint64_t size = 0;
    for (int i = 4; i < 12 && p[i] >= '0' && p[i] <= '9'; ++i) size = size * 10 + (p[i] - '0');
    info->SetTypeId(56);
    info->SetSize(size);
    return 1;
  }
  void DeclareFirstBytes(std::bitset<256>& b) const override {
    b.reset();
    b.set('<');
  }
};

// Accepts one sector in about 300 of any content, by a hash of its first bytes.
class RareAnalyser : public IRawFileAnalyser {
 public:
  RareAnalyser() : IRawFileAnalyser(24) {}
  BOOL MatchHeader(const uint8_t* p, CRawFileInfo* info) override {
    uint32_t h = 2166136261u;
    for (int i = 0; i < 16; ++i) h = (h ^ p[i]) * 16777619u;
    if (h % 301 != 0) return 0;
    info->SetTypeId(24);
    info->SetSize(h % 5000);
    return 1;
  }
};

void MakeMixed(int id, std::list<IRawFileAnalyser*>& l) {
  switch (id) {
    case 9: l.push_back(new HeaderTestAnalyser()); break;
    case 23: l.push_back(new WalkingTestAnalyser()); break;
    case 24: l.push_back(new RareAnalyser()); break;
    case 56: l.push_back(new TextAnalyser()); break;
    case 60: l.push_back(new ThrowingTestAnalyser()); break;
    // A second instance of a class is asked only after the first refused.
    case 61: l.push_back(new HeaderTestAnalyser()); break;
    default: break;
  }
}

std::vector<std::tuple<uint64_t, uint32_t, uint64_t, uint32_t, std::string>> FullRows(CRawResultStore& store) {
  std::vector<std::tuple<uint64_t, uint32_t, uint64_t, uint32_t, std::string>> out;
  ListIterator<CRawFileInfo*>* it = store.GetIterator();
  for (it->First(); !it->IsDone(); it->Next()) {
    CRawFileInfo* h = it->CurrentItem();
    out.emplace_back(h->GetStart(), h->GetTypeId(), h->GetSize(), h->GetAnalyserId(),
                     h->GetNamePrefix() + "|" + h->GetMetadataText());
  }
  return out;
}

std::vector<uint8_t> MixedImage(uint32_t ss, uint64_t sectors) {
  std::string self;
  if (FILE* f = std::fopen("/proc/self/exe", "rb")) {
    self.resize(256 * 1024);
    self.resize(std::fread(self.data(), 1, self.size(), f));
    std::fclose(f);
  }
  std::vector<uint8_t> bytes(sectors * ss);
  FillMixedSectors(bytes.data(), sectors, ss, 77, self, PackedText(256 * 1024));
  return bytes;
}

TEST_F(RawController, DispatchFindsWhatThePlainLoopFinds) {
  const std::vector<uint32_t> ids{9, 23, 24, 56, 60, 61};
  for (uint32_t ss : {512u, 4096u}) {
    SCOPED_TRACE(ss);
    const std::vector<uint8_t> bytes = MixedImage(ss, 3000);
    std::vector<std::tuple<uint64_t, uint32_t, uint64_t, uint32_t, std::string>> results[2];
    for (int mode = 0; mode < 2; ++mode) {
      nvk::raw::SetCarvingLoop(mode == 0 ? nvk::raw::CarvingLoop::kDispatch : nvk::raw::CarvingLoop::kReference);
      ScopedAnalysers scoped(MakeMixed, ids);
      CMemoryStorageDevice dev(bytes, ss);
      Drive d(&dev, 16);
      d.All();
      results[mode] = FullRows(d.store);
    }
    EXPECT_GT(results[0].size(), 50u);
    EXPECT_EQ(results[0], results[1]);
  }
  // Every sample with its first byte set to each value.
  for (int which = 0; which < 3; ++which) {
    const std::string sample = which == 0   ? HeaderFormatFile(5, 900)
                               : which == 1 ? WalkingFormatFile(6, 900)
                                            : std::string("<?xml123 version") + std::string(500, 'a');
    Image img(256 * 4);
    for (int b = 0; b < 256; ++b) {
      std::string s = sample;
      s[0] = static_cast<char>(b);
      img.Put(static_cast<uint64_t>(b) * 4, s);
    }
    std::vector<std::tuple<uint64_t, uint32_t, uint64_t, uint32_t, std::string>> results[2];
    for (int mode = 0; mode < 2; ++mode) {
      nvk::raw::SetCarvingLoop(mode == 0 ? nvk::raw::CarvingLoop::kDispatch : nvk::raw::CarvingLoop::kReference);
      ScopedAnalysers scoped(MakeMixed, ids);
      CMemoryStorageDevice dev(img.bytes);
      Drive d(&dev, 16);
      d.All();
      results[mode] = FullRows(d.store);
    }
    EXPECT_EQ(results[0], results[1]) << which;
  }
}

}  // namespace
