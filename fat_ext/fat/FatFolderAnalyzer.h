// Tells whether a buffer of directory entries is a FAT directory cluster, and which kind: the
// first cluster of a directory (it begins with "." and ".."), a later cluster, or neither. The
// complete search runs it on sectors it cannot otherwise place.
#pragma once

#include <cstdint>

#include "model/nodes/Types.h"

class CFATDirEntry;
class CFatFolderAnalyzer;

enum : uint32_t {
  kFolderNone = 0,       // not a directory cluster
  kFolderLater = 1,      // a later cluster of some directory
  kFolderFirst = 2,      // the first cluster of a directory
};

// Receives every short entry the analysis counts (the "." and ".." at the head excepted).
class CFatFolderAnalyzeCB {
 public:
  virtual ~CFatFolderAnalyzeCB() = default;
  // nLongNameIndex: entry index of the first long-name entry of the run directly before this
  // entry, -1 when there is none. bDotsSeen: the buffer began with "." and "..".
  virtual void OnEntry(CFatFolderAnalyzer* pRecord, const CFATDirEntry& entry, int32_t nLongNameIndex,
                       uint32_t dwEntryIndex, bool bDotsSeen, uint32_t dwUser) = 0;
};

class CFatFolderAnalyzer {
 public:
  // dwBufferLength: bytes that Analyze reads; whole entries only are examined.
  explicit CFatFolderAnalyzer(uint32_t dwBufferLength) : dwBufferLength(dwBufferLength) {}

  // The caller's buffer must hold dwBufferLength bytes. True when the kind is not kFolderNone.
  BOOL Analyze(const uint8_t* pBuffer, CFatFolderAnalyzeCB* pCallback, uint32_t dwUser);

  uint32_t GetKind() const { return dwKind; }
  int32_t GetEntryCount() const { return nEntryCount; }
  uint32_t GetDotCluster() const { return dwDotCluster; }
  uint32_t GetDotDotCluster() const { return dwDotDotCluster; }
  uint32_t GetHighestCluster() const { return dwHighestCluster; }
  uint32_t GetBufferLength() const { return dwBufferLength; }

 private:
  uint32_t dwKind = kFolderNone;
  int32_t nEntryCount = 0;
  uint32_t dwDotCluster = 0;
  uint32_t dwDotDotCluster = 0;
  uint32_t dwHighestCluster = 0;
  uint32_t dwBufferLength;
};
