/*
 * Builds run lists, stores them, and converts them to and from packed mapping pairs. Scanners fill
 * a list through its kind's own add or set method, which may merge neighbouring runs, and
 * everything ends in one shared append. Packing walks the list with its built-in iterator and
 * writes each start as a difference from the previous one; unpacking reverses this. The packed
 * form does not record the list kind: unpacking gives a resident NTFS list when a resident size is
 * present and a non-resident NTFS list otherwise.
 */
#include "model/nodes/DataRun.h"

#include <cstring>
#include <vector>

#include "base/ByteReader.h"
#include "model/store/RSData.h"
#include "model/store/StreamIO.h"


// The first run is a member of the list, so only the later ones were allocated and need deleting.
IDataRunList::~IDataRunList() {
  for (CDataRun* run : laterRuns) delete run;
}

// Keeps laterRuns one shorter than count once the list has a run, which RunAt relies on when it
// maps index i to laterRuns[i - 1].
void IDataRunList::AppendRun(const CDataRun& run) {
  if (count == 0) {
    firstRun = run;
  } else {
    laterRuns.push_back(new CDataRun(run));
  }
  ++count;
}

// Rewinds the iterator. There is one position per list, so two nested walks over the same list
// disturb each other.
CDataRun* IDataRunList::GetFirstRun() {
  if (count == 0) return nullptr;
  position = 0;
  return &firstRun;
}

// With two runs, the first call moves position to 1 and returns the second run, the next moves it
// to 2 and returns null. Further calls leave it there.
CDataRun* IDataRunList::GetNextRun() {
  if (position >= count) return nullptr;
  ++position;
  return position >= count ? nullptr : RunAt(position);
}

int IDataRunList::IsAtEnd() { return position >= count ? 1 : 0; }

void IDataRunList::Save(IRSData* pData) {
  nvk::rs::Write<uint32_t>(pData, static_cast<uint32_t>(count));
  for (size_t i = 0; i < count; ++i) {
    const CDataRun* run = RunAt(i);
    nvk::rs::Write<int64_t>(pData, run->start);
    nvk::rs::Write<int64_t>(pData, run->length);
  }
}

// Adds to whatever the list already holds, so a reload needs a fresh list.
void IDataRunList::Load(IRSData* pData) {
  const uint32_t count = nvk::rs::Read<uint32_t>(pData);
  for (uint32_t i = 0; i < count; ++i) {
    CDataRun run;
    run.start = nvk::rs::Read<int64_t>(pData);
    run.length = nvk::rs::Read<int64_t>(pData);
    AppendRun(run);
  }
}

void CFATDataRunList::AddRun(const CDataRun& run) {
  CDataRun* last = LastRun();
  // The sign test keeps marker starts out of the merge: a hole at -1 with length 6 would otherwise
  // seem to end at 5 and swallow a run starting there. A last run {10, 4} followed by {14, 2}
  // becomes {10, 6}. The sums are unsigned because signed overflow is undefined.
  if (last != nullptr && last->start >= 0 &&
      static_cast<uint64_t>(last->start) + static_cast<uint64_t>(last->length) ==
          static_cast<uint64_t>(run.start)) {
    last->length = static_cast<int64_t>(static_cast<uint64_t>(last->length) +
                                        static_cast<uint64_t>(run.length));
    return;
  }
  AppendRun(run);
}

void CResidentNTFSDataRunList::SetRun(int64_t start, int64_t length, uint32_t size) {
  AppendRun(CDataRun{start, length});
  residentSize = size;
}

// Load has to read in this same order, runs first and resident size after them.
void CResidentNTFSDataRunList::Save(IRSData* pData) {
  IDataRunList::Save(pData);
  nvk::rs::Write<uint32_t>(pData, residentSize);
}

void CResidentNTFSDataRunList::Load(IRSData* pData) {
  IDataRunList::Load(pData);
  residentSize = nvk::rs::Read<uint32_t>(pData);
}

void CNoneResidentNTFSDataRunList::AddRun(const CDataRun& run) { AppendRun(run); }

// Each pair is a header byte, the length field and the offset field, both little-endian. The bytes
// 11 05 0A 11 03 FC 00 give a run of 5 at 10, then a run of 3 at 6, since FC is -4 relative to 10.
int CNoneResidentNTFSDataRunList::DecodeMappingPairs(const uint8_t* pairs, int size) {
  if (pairs == nullptr || size <= 0) return 1;
  const size_t limit = static_cast<size_t>(size);
  size_t p = 0;
  // Starts are summed in u64 so that hostile offsets wrap instead of overflowing.
  uint64_t previousStart = 0;
  while (p < limit && pairs[p] != 0) {
    const uint32_t lengthBytes = pairs[p] & 0x0F;
    const uint32_t offsetBytes = pairs[p] >> 4;
    if (lengthBytes > 8 || offsetBytes > 8) return 0;
    // The loop condition guarantees p < limit, so the subtraction cannot wrap; both fields must
    // lie wholly inside the array before they are read.
    if (limit - p - 1 < lengthBytes + offsetBytes) return 0;
    const uint8_t* field = pairs + p + 1;
    uint64_t length = 0;
    for (uint32_t i = 0; i < lengthBytes; ++i) length |= static_cast<uint64_t>(field[i]) << (8 * i);
    field += lengthBytes;
    uint64_t offset = 0;
    for (uint32_t i = 0; i < offsetBytes; ++i) offset |= static_cast<uint64_t>(field[i]) << (8 * i);
    // Offsets are signed, so a set top bit is extended upwards. Eight bytes already fill the
    // value, and a shift by 64 would be undefined. Lengths are not extended: a single FF means
    // 255.
    if (offsetBytes > 0 && offsetBytes < 8 && (field[offsetBytes - 1] & 0x80) != 0) {
      offset |= ~uint64_t{0} << (8 * offsetBytes);
    }
    CDataRun run;
    run.length = static_cast<int64_t>(length);
    // No offset field means a hole. previousStart is left alone, so the next offset counts from
    // the last run that had a place, just as Pack writes it.
    if (offsetBytes == 0) {
      run.start = -1;
    } else {
      previousStart += offset;
      run.start = static_cast<int64_t>(previousStart);
    }
    AppendRun(run);
    p += 1 + lengthBytes + offsetBytes;
  }
  return 1;
}

void CRAWDataRunList::SetRun(int64_t start, int64_t length) { AppendRun(CDataRun{start, length}); }

// A run {100, 8} followed by {108, 4} becomes {100, 12}, and holes {0, 3} and {0, 2} become {0,
// 5}.
void CExt2DataRunList::AddRun(const CDataRun& run) {
  CDataRun* last = LastRun();
  if (last != nullptr) {
    // A hole (start 0) never continues into blocks: a hole of n blocks followed by block n is
    // two runs, or block n's data would be read as zeros.
    const bool continues = last->start != 0 && run.start != 0 &&
                           static_cast<uint64_t>(last->start) + static_cast<uint64_t>(last->length) ==
                               static_cast<uint64_t>(run.start);
    const bool holes = last->start == 0 && run.start == 0;
    if (continues || holes) {
      last->length = static_cast<int64_t>(static_cast<uint64_t>(last->length) +
                                          static_cast<uint64_t>(run.length));
      return;
    }
  }
  AppendRun(run);
}

// One byte holds -128 to 127, so 127 needs 1 and 128 needs 2. The loop ends at 7 because the bound
// for 8 bytes would not fit in int64_t.
uint32_t MinimalSignedWidth(int64_t v) {
  for (uint32_t n = 1; n < 8; ++n) {
    const int64_t bound = int64_t{1} << (8 * n - 1);
    if (v >= 0 ? v < bound : v >= -bound) return n;
  }
  return 8;
}

namespace {

// The pair bytes while they are packed: on the stack for the usual few runs.
class CPairBytes {
 public:
  // Room for n more bytes, to be filled by the caller.
  uint8_t* Extend(size_t n) {
    // Once the bytes have moved to the vector they stay there. The returned pointer is good only
    // until the next call, since growing the vector can move its contents.
    if (spilled.empty() && used + n <= sizeof(local)) {
      uint8_t* at = local + used;
      used += n;
      return at;
    }
    if (spilled.empty()) spilled.assign(local, local + used);
    spilled.resize(used + n);
    uint8_t* at = spilled.data() + used;
    used += n;
    return at;
  }
  const uint8_t* Data() const { return spilled.empty() ? local : spilled.data(); }
  size_t Size() const { return used; }
  bool Empty() const { return used == 0; }

 private:
  uint8_t local[256];
  std::vector<uint8_t> spilled;
  size_t used = 0;
};

}  // namespace

// Runs {10, 5}, {-1, 3} and {8, 2} become 11 05 0A, 01 03, 11 02 FE and the closing 00. The length
// field is at least one byte wide, so no header can be mistaken for the terminator. The walk moves
// the list's own iterator.
CPackedDataRuns* CPackedDataRuns::Pack(IDataRunList* pList) {
  if (pList == nullptr) return nullptr;
  CPairBytes bytes;
  int64_t previousStart = 0;
  for (CDataRun* run = pList->GetFirstRun(); run != nullptr && !pList->IsAtEnd();
       run = pList->GetNextRun()) {
    const int64_t delta =
        static_cast<int64_t>(static_cast<uint64_t>(run->start) - static_cast<uint64_t>(previousStart));
    uint32_t offsetBytes = MinimalSignedWidth(delta);
    const uint32_t lengthBytes = MinimalSignedWidth(run->length);
    // Only -1 loses its offset field. A start equal to the previous one still gets a one-byte zero
    // offset, which keeps it distinct from a hole.
    if (run->start == -1) {
      offsetBytes = 0;
    } else {
      previousStart = run->start;
    }
    uint8_t* out = bytes.Extend(1 + lengthBytes + offsetBytes);
    *out++ = static_cast<uint8_t>((offsetBytes << 4) | (lengthBytes & 0x0F));
    const uint64_t length = static_cast<uint64_t>(run->length);
    for (uint32_t i = 0; i < lengthBytes; ++i) *out++ = static_cast<uint8_t>(length >> (8 * i));
    const uint64_t offset = static_cast<uint64_t>(delta);
    for (uint32_t i = 0; i < offsetBytes; ++i) *out++ = static_cast<uint8_t>(offset >> (8 * i));
  }
  if (bytes.Empty()) return nullptr;
  *bytes.Extend(1) = 0;
  const uint16_t resident =
      pList->GetKind() == kRunListResidentNTFS ? static_cast<uint16_t>(pList->GetResidentSize()) : 0;
  return FromBytes(bytes.Data(), static_cast<uint32_t>(bytes.Size()), resident);
}

CPackedDataRuns* CPackedDataRuns::FromBytes(const uint8_t* bytes, uint32_t count,
                                            uint16_t resident) {
  auto* packed = new CPackedDataRuns();
  packed->residentSize = resident;
  if (count > 0 && bytes != nullptr) {
    uint8_t* to = packed->inlinePairs;
    // One header, two 8-byte fields and the terminator make 18, so a single run always fits in the
    // object.
    if (count > kInlinePairBytes) {
      packed->heapPairs.reset(new uint8_t[count]);
      to = packed->heapPairs.get();
    }
    std::memcpy(to, bytes, count);
    packed->pairBytes = count;
  }
  return packed;
}

IDataRunList* CPackedDataRuns::Unpack() const {
  const uint8_t* pairs = GetMappingPairs();
  if (pairs == nullptr) return nullptr;
  // Pair counts beyond int range cannot come from Pack or Load; refuse rather than truncate.
  if (pairBytes > 0x7FFFFFFFu) return nullptr;
  auto* decoded = new CNoneResidentNTFSDataRunList();
  if (!decoded->DecodeMappingPairs(pairs, static_cast<int>(pairBytes))) {
    delete decoded;
    return nullptr;
  }
  if (residentSize == 0) return decoded;
  // A resident value has a single run, so only the first is taken. It points into the decoded
  // list, which may be deleted only after SetRun has copied it.
  CDataRun* first = decoded->GetFirstRun();
  if (first == nullptr) {
    delete decoded;
    return nullptr;
  }
  auto* resident = new CResidentNTFSDataRunList();
  resident->SetRun(first->start, first->length, residentSize);
  delete decoded;
  return resident;
}

void CPackedDataRuns::Save(IRSData* pData) const {
  if (pData == nullptr) return;
  nvk::rs::Write<uint32_t>(pData, pairBytes);
  if (pairBytes > 0) pData->Write(GetMappingPairs(), pairBytes);
  const uint8_t b[2] = {static_cast<uint8_t>(residentSize), static_cast<uint8_t>(residentSize >> 8)};
  pData->Write(b, 2);
}

// A null p still writes six zero bytes, a count and a resident size, so the reader finds a record
// for every file. Load turns them into an object without pairs, for which Unpack returns null.
void CPackedDataRuns::SaveOrEmpty(const CPackedDataRuns* p, IRSData* pData) {
  if (p != nullptr) {
    p->Save(pData);
    return;
  }
  CPackedDataRuns empty;
  empty.Save(pData);
}

CPackedDataRuns* CPackedDataRuns::Load(IRSData* pData) {
  if (pData == nullptr) return nullptr;
  try {
    const uint32_t count = nvk::rs::Read<uint32_t>(pData);
    // The bytes are read in pieces, growing the buffer only as they really arrive, so a
    // hostile count ends in the stream's "data ended" failure, not in a huge allocation.
    std::vector<uint8_t> bytes;
    constexpr uint32_t kPiece = 4096;
    uint32_t done = 0;
    while (done < count) {
      // A count of 10000 is read as 4096, 4096 and 1808 bytes.
      const uint32_t piece = count - done < kPiece ? count - done : kPiece;
      bytes.resize(done + piece);
      pData->Read(bytes.data() + done, piece);
      done += piece;
    }
    uint8_t b[2];
    pData->Read(b, 2);
    const uint16_t resident = nvk::ByteReader(b, sizeof b).U16(0);
    return FromBytes(bytes.data(), count, resident);
  } catch (IRSException&) {
    // Only the store's own failures mean "no runs here"; anything else (memory above all) is
    // not a run-less file and goes to the caller.
    return nullptr;
  }
}
