// NTFS-encrypted files: the ciphertext cannot be turned back into data here, so the file is
// saved as the EFS raw backup stream that its owner's system imports: the $EFS metadata, then
// the data stream in blocks. The stream is written straight into the target in one pass, and is
// itself the recovered file.
#include <algorithm>
#include <cstring>
#include <vector>

#include "model/recover/Callbacks.h"
#include "model/nodes/DataRun.h"
#include "model/recover/NtfsOutputLayouts.h"
#include "model/recover/RecoveryWriter.h"
#include "platform/TargetFiles.h"
#include "storage/StorageDevice.h"

namespace {

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// A four-letter tag in UTF-16LE, no terminator.
void PutTag(uint8_t* p, const char* tag) {
  for (int i = 0; i < 4; ++i) {
    p[2 * i] = static_cast<uint8_t>(tag[i]);
    p[2 * i + 1] = 0;
  }
}

}  // namespace

void BuildEfsFileHeader(uint8_t* out, uint32_t efsStreamLength) {
  std::memset(out, 0, kEfsFileHeaderBytes);
  Put32(out + 0, 0x100);
  PutTag(out + 4, "ROBS");
  Put32(out + 20, 30);  // this stream header: offsets 20 to 49
  PutTag(out + 24, "NTFS");
  Put32(out + 44, 2);  // the stream name's bytes
  Put16(out + 48, 0x1910);
  Put32(out + 50, efsStreamLength + 16);
  PutTag(out + 54, "GURE");
}

void BuildEfsDataStreamHeader(uint8_t* out) {
  std::memset(out, 0, kEfsDataStreamHeaderBytes);
  Put32(out + 0, kEfsDataStreamHeaderBytes);
  PutTag(out + 4, "NTFS");
  Put32(out + 24, 14);
  const char* name = "::$DATA";
  for (int i = 0; i < 7; ++i) {
    out[28 + 2 * i] = static_cast<uint8_t>(name[i]);
    out[29 + 2 * i] = 0;
  }
}

void BuildEfsDataBlockHeader(uint8_t* out, uint32_t dataBytes, uint16_t blockNumber,
                             uint32_t fileBytes) {
  std::memset(out, 0, kEfsDataBlockHeaderBytes);
  Put32(out + 0, dataBytes + static_cast<uint32_t>(kEfsDataBlockHeaderBytes));
  PutTag(out + 4, "GURE");
  Put16(out + 18, blockNumber);
  Put32(out + 24, 496);
  Put32(out + 28, fileBytes);
  Put32(out + 32, fileBytes);
  const uint8_t magic[8] = {0x00, 0x00, 0x10, 0x10, 0x0B, 0x01, 0x01, 0x00};
  std::memcpy(out + 36, magic, sizeof magic);
  Put32(out + 44, dataBytes);
}

int32_t CRecoveryWriter::WriteEncryptedStream(nvk::platform::TargetFile& file, IDataRunList* pRuns,
                                              uint64_t size, const uint8_t* efs,
                                              uint32_t efsLength, Counters& counters) {
  const uint32_t sectorSize = device->GetSectorSize();
  uint8_t head[kEfsDataBlockHeaderBytes];
  BuildEfsFileHeader(head, efsLength);
  if (const int err = file.Write(head, kEfsFileHeaderBytes); err != 0) return Fail(counters, err);
  if (const int err = file.Write(efs, efsLength); err != 0) return Fail(counters, err);
  BuildEfsDataStreamHeader(head);
  if (const int err = file.Write(head, kEfsDataStreamHeaderBytes); err != 0)
    return Fail(counters, err);

  // The ciphertext is stored in whole sectors; all of them go into the stream.
  uint64_t toWrite = size;
  if (const uint64_t rest = size % sectorSize; rest != 0) toWrite += sectorSize - rest;
  std::vector<uint8_t> block(kEfsBlockDataBytes);
  std::vector<uint8_t> flags;
  CDataRun* run = pRuns != nullptr ? pRuns->GetFirstRun() : nullptr;
  uint64_t runSectorsDone = 0;
  uint64_t produced = 0;
  uint16_t blockNumber = 0;
  const uint64_t totalSectors = std::min<uint64_t>(device->GetTotalSectors(), volumeEnd);
  bool beyondDevice = false;
  while (produced < toWrite) {
    if (run == nullptr || beyondDevice) {
      // Nothing more to read (the runs ended or left the volume): no blocks of made-up zeros,
      // however large the size claims to be.
      counters.missing += size > produced ? size - produced : 0;
      break;
    }
    const uint32_t dataBytes =
        static_cast<uint32_t>(std::min<uint64_t>(kEfsBlockDataBytes, toWrite - produced));
    // Fill the block from the runs, sector by stretch; holes and missing runs give zeros.
    std::memset(block.data(), 0, dataBytes);
    uint32_t filled = 0;
    while (filled < dataBytes && run != nullptr) {
      const uint64_t runSectors =
          run->length > 0 ? static_cast<uint64_t>(run->length) * sectorsPerCluster : 0;
      if (runSectors == 0 || runSectors / sectorsPerCluster != static_cast<uint64_t>(run->length) ||
          runSectorsDone >= runSectors) {
        run = pRuns->GetNextRun();
        runSectorsDone = 0;
        continue;
      }
      const uint64_t wanted = (dataBytes - filled) / sectorSize;
      const int64_t count = static_cast<int64_t>(std::min<uint64_t>(wanted, runSectors - runSectorsDone));
      const uint64_t bytes = static_cast<uint64_t>(count) * sectorSize;
      if (run->start != -1) {
        int64_t sector = 0;
        bool addressable = ClusterToSector(run->start, &sector);
        addressable = addressable && !__builtin_add_overflow(sector, static_cast<int64_t>(runSectorsDone), &sector);
        if (!addressable || sector < 0 || static_cast<uint64_t>(sector) >= totalSectors) {
          beyondDevice = true;
          break;
        }
        ReadSectorsCounted(block.data() + filled, sector, count, addressable, flags);
        const uint64_t fileBytesHere =
            produced + filled < size ? std::min<uint64_t>(bytes, size - produced - filled) : 0;
        counters.unreadable += FlaggedBytes(flags, sectorSize, fileBytesHere);
      }
      filled += static_cast<uint32_t>(bytes);
      runSectorsDone += static_cast<uint64_t>(count);
    }
    if (filled < dataBytes && produced + filled < size) {
      const uint64_t gap = std::min<uint64_t>(dataBytes - filled, size - produced - filled);
      counters.missing += gap;
    }
    const uint32_t fileBytes =
        produced < size ? static_cast<uint32_t>(std::min<uint64_t>(dataBytes, size - produced)) : 0;
    BuildEfsDataBlockHeader(head, dataBytes, blockNumber, fileBytes);
    if (const int err = file.Write(head, kEfsDataBlockHeaderBytes); err != 0)
      return Fail(counters, err);
    if (const int err = file.Write(block.data(), dataBytes); err != 0) return Fail(counters, err);
    produced += dataBytes;
    ++blockNumber;
    if ((callback != nullptr && callback->QueryCancel() == -1) || Progress(dataBytes) == -1) {
      counters.reason = "cancelled";
      return kRecoverCancelled;
    }
  }
  return kRecoverDone;
}
