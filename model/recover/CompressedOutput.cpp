// NTFS-compressed files: the run list cut into units of 16 clusters, and LZNT1 decoding. Every
// unit yields exactly its share of the file, whatever its data look like, so that damage in one
// unit never moves the bytes of the next.
#include <algorithm>
#include <cstring>
#include <vector>

#include "model/recover/Callbacks.h"
#include "model/nodes/DataRun.h"
#include "model/recover/NtfsOutputLayouts.h"
#include "model/recover/RecoveryWriter.h"
#include "platform/TargetFiles.h"
#include "storage/StorageDevice.h"

int32_t DecodeLznt1Chunk(uint8_t* out, int32_t capacity, const uint8_t* chunk, int32_t inputLength) {
  if (out == nullptr || chunk == nullptr || capacity < 1 || inputLength < 2) return 0;
  const uint32_t header = chunk[0] | (static_cast<uint32_t>(chunk[1]) << 8);
  int32_t end = static_cast<int32_t>(header & 0x0FFF) + 3;
  end = std::min(end, inputLength);
  if ((header & 0x8000) == 0) {
    const int32_t n = std::min(end - 2, capacity);
    std::memcpy(out, chunk + 2, static_cast<size_t>(n));
    return n;
  }
  int32_t in = 2;
  int32_t pos = 0;
  while (in < end && pos < capacity) {
    const uint8_t flags = chunk[in++];
    for (int bit = 0; bit < 8 && in < end && pos < capacity; ++bit) {
      if ((flags & (1u << bit)) == 0) {
        out[pos++] = chunk[in++];
        continue;
      }
      if (in + 1 >= end) return pos;  // a token cut by the end of the chunk
      const uint32_t token = chunk[in] | (static_cast<uint32_t>(chunk[in + 1]) << 8);
      in += 2;
      // The split between offset and length moves with the output position: the offset needs
      // enough bits to reach back to the start of the chunk.
      int32_t split = 0;
      for (int32_t v = pos - 1; v >= 16 && split < 12; v >>= 1) ++split;
      const int32_t offset = static_cast<int32_t>(token >> (12 - split));
      const int32_t length = static_cast<int32_t>(token & (0x0FFFu >> split)) + 3;
      for (int32_t i = 0; i < length && pos < capacity; ++i) {
        const int32_t src = pos - offset - 1;
        out[pos] = src >= 0 ? out[src] : 0;
        ++pos;
      }
    }
  }
  return pos;
}

void DecodeLznt1Unit(const uint8_t* in, size_t inLength, uint8_t* out, size_t unitBytes) {
  if (out == nullptr) return;
  std::memset(out, 0, unitBytes);
  if (in == nullptr) return;
  size_t pos = 0;
  for (size_t slot = 0; slot < unitBytes; slot += kLznt1ChunkBytes) {
    if (inLength < 2 || pos > inLength - 2) break;
    const uint32_t header = in[pos] | (static_cast<uint32_t>(in[pos + 1]) << 8);
    if (header == 0) break;  // the end of the unit's data: the rest is zeros
    const size_t chunkLength = (header & 0x0FFF) + 3;
    const size_t available = std::min(chunkLength, inLength - pos);
    const size_t capacity = std::min<size_t>(kLznt1ChunkBytes, unitBytes - slot);
    DecodeLznt1Chunk(out + slot, static_cast<int32_t>(capacity), in + pos,
                     static_cast<int32_t>(available));
    if (available < chunkLength) break;
    pos += chunkLength;
  }
}

bool CRecoveryWriter::SplitIntoUnits(IDataRunList* pRuns, std::vector<CompressionUnitRecord>& out) {
  return SplitIntoUnitsLimited(pRuns, out, UINT64_MAX);
}

bool CRecoveryWriter::SplitIntoUnitsLimited(IDataRunList* pRuns,
                                            std::vector<CompressionUnitRecord>& out,
                                            uint64_t maxClusters) {
  out.clear();
  if (pRuns == nullptr) return true;
  std::vector<CompressionUnitRecord> pending;
  uint32_t left = kClustersPerUnit;
  uint64_t listed = 0;  // clusters put into records so far
  for (CDataRun* run = pRuns->GetFirstRun(); run != nullptr && listed < maxClusters;
       run = pRuns->GetNextRun()) {
    if (callback != nullptr && callback->QueryCancel() == -1) return false;
    if (run->length <= 0) continue;
    const bool sparse = run->start == -1;
    // Clusters past the file's end are never written: do not list them.
    uint64_t length = std::min<uint64_t>(static_cast<uint64_t>(run->length), maxClusters - listed);
    uint64_t len = length;
    // A stretch without a place keeps that mark in every piece of it; a stretch past the
    // volume's cut counts its clusters down from its start.
    const bool placeless = run->start == kRunUnknownPlace;
    const bool pastCut = IsPastCutRun(run->start);
    auto firstOf = [&](uint64_t remaining) -> int64_t {
      if (sparse) return -1;
      if (placeless) return kRunUnknownPlace;
      const auto offset = static_cast<int64_t>(length - remaining);
      if (pastCut) {
        int64_t first = 0;
        return __builtin_sub_overflow(run->start, offset, &first) || !IsPastCutRun(first)
                   ? kRunUnknownPlace
                   : first;
      }
      return run->start + offset;  // starts checked >= 0
    };
    while (len >= left) {
      CompressionUnitRecord completing{firstOf(len), left, 0};
      completing.unitKind = sparse ? (left == kClustersPerUnit ? 2u : 1u) : 0u;
      for (auto& piece : pending) piece.unitKind = completing.unitKind;
      out.insert(out.end(), pending.begin(), pending.end());
      pending.clear();
      out.push_back(completing);
      len -= left;
      listed += left;
      left = kClustersPerUnit;
    }
    if (len > 0) {
      pending.push_back(CompressionUnitRecord{firstOf(len), static_cast<uint32_t>(len), 0});
      left -= static_cast<uint32_t>(len);
      listed += len;
    }
  }
  out.insert(out.end(), pending.begin(), pending.end());
  return true;
}

int32_t CRecoveryWriter::WriteCompressedFile(nvk::platform::TargetFile& file, IDataRunList* pRuns,
                                             uint64_t size, Counters& counters) {
  const uint32_t sectorSize = device->GetSectorSize();
  const uint32_t clusterBytes = sectorSize * sectorsPerCluster;  // at most 4096, checked by caller
  const size_t unitBytes = static_cast<size_t>(clusterBytes) * kClustersPerUnit;
  const uint64_t clustersNeeded = size / clusterBytes + 1;
  std::vector<CompressionUnitRecord> records;
  if (!SplitIntoUnitsLimited(pRuns, records, clustersNeeded + kClustersPerUnit)) {
    counters.reason = "cancelled";
    return kRecoverCancelled;
  }
  std::vector<uint8_t> input(unitBytes);
  std::vector<uint8_t> output(unitBytes);
  std::vector<uint8_t> flags;
  uint64_t left = size;
  size_t i = 0;
  while (i < records.size() && left > 0) {
    // One unit: the records whose clusters add up to 16 (fewer for a trailing partial unit).
    size_t j = i;
    uint32_t clusters = 0;
    while (j < records.size() && clusters < kClustersPerUnit) clusters += records[j++].clusterCount;
    const uint32_t kind = records[j - 1].unitKind;
    const uint64_t unitOut = std::min<uint64_t>(static_cast<uint64_t>(clusters) * clusterBytes, left);
    // A unit with a piece whose place is not known (its clusters lie past the volume's cut, in
    // another volume, or its record is lost) cannot be decoded: it is written as zeros, as a hole
    // is, and counted missing; the next unit keeps its place.
    if (std::any_of(
            records.begin() + static_cast<long>(i), records.begin() + static_cast<long>(j),
            [](const CompressionUnitRecord& r) { return r.firstCluster == kRunUnknownPlace; })) {
      if (const int err = file.SkipHole(unitOut); err != 0) return Fail(counters, err);
      counters.missing += unitOut;
      if (Progress(unitOut) == -1) {
        counters.reason = "cancelled";
        return kRecoverCancelled;
      }
      left -= unitOut;
      i = j;
      continue;
    }
    // A unit whose data start outside the volume ends the file, as a plain run there does; a
    // piece past the volume's cut, where the next volume leaves its clusters free, is read up to
    // the device's end, and the unit counts missing whatever it decodes to: nothing proves those
    // bytes the file's.
    const uint64_t end = std::min<uint64_t>(device->GetTotalSectors(), volumeEnd);
    bool pastCutUnit = false;
    for (size_t k = i; k < j && kind != 2; ++k) {
      const int64_t first = records[k].firstCluster;
      if (first == -1) continue;
      const bool past = IsPastCutRun(first);
      pastCutUnit |= past;
      int64_t sector = 0;
      if (!ClusterToSector(past ? PastCutCluster(first) : first, &sector) ||
          static_cast<uint64_t>(sector) >= (past ? device->GetTotalSectors() : end)) {
        counters.missing += left;
        return kRecoverDone;
      }
    }
    // Reads the piece k into buffer; whether any of its bytes could not be read.
    auto readPiece = [&](size_t k, uint8_t* buffer, uint64_t bytes) {
      const int64_t first = records[k].firstCluster;
      const bool past = IsPastCutRun(first);
      int64_t sector = 0;
      const bool addressable = ClusterToSector(past ? PastCutCluster(first) : first, &sector);
      const int64_t count = static_cast<int64_t>(records[k].clusterCount) * sectorsPerCluster;
      ReadSectorsCounted(buffer, sector, count, addressable, flags, past);
      return FlaggedBytes(flags, sectorSize, bytes);
    };
    if (kind == 2) {
      if (const int err = file.SkipHole(unitOut); err != 0) return Fail(counters, err);
    } else if (kind == 0) {
      uint64_t unitLeft = unitOut;
      for (size_t k = i; k < j && unitLeft > 0; ++k) {
        const uint64_t bytes =
            std::min<uint64_t>(static_cast<uint64_t>(records[k].clusterCount) * clusterBytes, unitLeft);
        if (records[k].firstCluster == -1) {
          if (const int err = file.SkipHole(bytes); err != 0) return Fail(counters, err);
        } else {
          const uint64_t lost = readPiece(k, input.data(), bytes);
          if (IsPastCutRun(records[k].firstCluster))
            counters.missing += bytes;
          else
            counters.unreadable += lost;
          // Nothing of the piece could be read (outside the device): keep it a hole.
          const int err = lost == bytes ? file.SkipHole(bytes)
                                        : file.Write(input.data(), static_cast<size_t>(bytes));
          if (err != 0) return Fail(counters, err);
        }
        unitLeft -= bytes;
      }
    } else {
      // Gather the allocated pieces (the sparse tail is the space compression saved).
      size_t gathered = 0;
      bool damaged = false;
      for (size_t k = i; k < j; ++k) {
        if (records[k].firstCluster == -1) continue;
        const size_t bytes = static_cast<size_t>(records[k].clusterCount) * clusterBytes;
        if (gathered + bytes > input.size()) break;
        if (readPiece(k, input.data() + gathered, bytes) != 0) damaged = true;
        gathered += bytes;
      }
      DecodeLznt1Unit(input.data(), gathered, output.data(), unitBytes);
      if (pastCutUnit)
        counters.missing += unitOut;
      else if (damaged)
        counters.unreadable += unitOut;
      // A unit that decodes to nothing but zeros (unreadable, or damaged data) stays a hole.
      const bool allZero = std::all_of(output.begin(), output.begin() + static_cast<long>(unitOut),
                                       [](uint8_t b) { return b == 0; });
      const int err = allZero ? file.SkipHole(unitOut)
                              : file.Write(output.data(), static_cast<size_t>(unitOut));
      if (err != 0) return Fail(counters, err);
    }
    if (Progress(unitOut) == -1) {
      counters.reason = "cancelled";
      return kRecoverCancelled;
    }
    left -= unitOut;
    i = j;
  }
  counters.missing += left;
  return kRecoverDone;
}
