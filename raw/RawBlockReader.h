// The pieces analysers build their end searches from: random access to a carved file's bytes
// through one process-wide block buffer, the search for a fixed end marker, and the walk over
// the top-level boxes of an ISO base media file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "model/nodes/Types.h"

class CRawFileInfo;
class IStorageDevice;

// Reads a carved file by byte offset, 128 sectors a block plus the first sector of the next
// block, so that a record of up to one sector that begins in a block's last sector is read
// whole. All readers share one buffer: a reader notices by itself (a fill counter) when another
// one refilled it and reads its block again.
class CRawBlockReader {
 public:
  static constexpr uint32_t kBlockSectors = 128;

  CRawBlockReader(IStorageDevice* pDevice, uint64_t u64StartSector);

  // The byte at offset from the file's first byte, or null when it cannot be read (device end,
  // failing read, offset beyond what the device can address, or the scan was stopped). Valid
  // until the next read of any reader.
  const uint8_t* GetAt(uint64_t offset);
  // GetAt and the number of bytes read from the device that follow it in the buffer (the byte
  // itself included): the rest of the block, the overlap sector, less at the device end.
  const uint8_t* GetSpan(uint64_t offset, size_t* validBytes);
  uint64_t GetBlockSize() const { return blockSize; }
  IStorageDevice* GetDevice() const { return device; }
  uint64_t GetStartSector() const { return startSector; }
  // Forgets the cached block: the next GetAt reads.
  void Reset() { cachedBlock = ~uint64_t{0}; }

  // Calls of the device's ReadSectors since start (for tests and the bench).
  static uint64_t DeviceReads();

 private:
  bool Fill(uint64_t block);

  IStorageDevice* device;
  uint64_t startSector;
  uint64_t cachedBlock = ~uint64_t{0};
  uint64_t cachedFill = 0;
  // Where the cached block's bytes are: the shared buffer, or the carver's ring when the block
  // lies there whole (no copy).
  const uint8_t* base = nullptr;
  bool inRing = false;
  uint64_t blockSize;
  uint32_t sectorSize;
  // Bytes of the cached block that came from the device (the overlap sector included).
  size_t validInBuffer = 0;
};

class CEndMarker {
 public:
  CEndMarker() = default;
  // Sets the pattern (1 to 64 bytes) and the farthest start offset searched (0: the scan
  // options' size limit).
  CEndMarker(const void* pattern, uint32_t length, uint64_t maxLength);

  uint8_t pattern[64] = {};
  uint32_t length = 0;
  uint64_t maxLength = 0;
  // The first start offset searched (a search for a record after the file's first bytes).
  uint64_t from = 0;
};

class CEndMarkerFinder {
 public:
  // Sets the hit's size to the marker's end offset (compared without ASCII case) and returns 1;
  // without a marker within the limit, the size is limit + 1 and the end unconfirmed. 0, size
  // untouched, when the data ends before the marker or the limit (device end, unreadable block,
  // Stop) or the marker is empty. Inside an EndMarkerMemoScope a search goes on from where an
  // earlier one of the same marker stopped, so a scan reads each stretch once per marker.
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice, const CEndMarker* pMarker);
};

class CMP4BoxWalker {
 public:
  // Boxes after the first that one walk adds up at most. A fragmented movie is a "moof" +
  // "mdat" pair per fragment: a recording cut every second holds 3,600 boxes an hour. The count
  // only bounds the work on boxes of a few bytes; the size bound stops every real walk first.
  static constexpr int kMaxBoxes = 1000000;
  // Adds up the top-level boxes from the hit's start: the first box whatever its type, then
  // boxes of the seven known types ("mdat", "moov", "free", "moof", "mfra", "uuid", "sidx" at
  // offset 4 or 12), at most kMaxBoxes. A box that would pass ten times the size limit ends the walk
  // with the size cut to that bound. A walk that met no "moov" box leaves the end unconfirmed.
  // 0, size untouched, when the first box cannot be read or sized.
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice);
  // Big-endian 32-bit size at p; true when positive as a signed number.
  static BOOL ReadBoxSize(const uint8_t* p, int32_t* size);
  // Big-endian 64-bit size at p; true when positive as a signed number.
  static BOOL ReadLargeSize(const uint8_t* p, int64_t* size);
};
