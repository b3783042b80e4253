#include "fat_ext/fat/FatFolderAnalyzer.h"

#include "fat_ext/fat/FATDirEntry.h"

BOOL CFatFolderAnalyzer::Analyze(const uint8_t* pBuffer, CFatFolderAnalyzeCB* pCallback, uint32_t dwUser) {
  dwKind = kFolderNone;
  nEntryCount = 0;
  dwDotCluster = 0;
  dwDotDotCluster = 0;
  dwHighestCluster = 0;
  if (pBuffer == nullptr) return 0;

  bool rejected = false;
  bool dot = false;
  bool dotDot = false;
  int32_t longStart = -1;
  int64_t lastLiveCluster = -1;
  const uint32_t entries = dwBufferLength / 32;
  CFATDirEntry entry(pBuffer);
  for (uint32_t index = 0; index < entries; ++index) {
    const uint8_t* bytes = pBuffer + static_cast<size_t>(index) * 32;
    entry.Attach(bytes);
    if (!entry.IsValid(true)) {
      // A directory's used entries end in zeros; anything else that fails spoils the cluster,
      // and so does a failure before anything showed it to be a directory.
      if (nEntryCount == 0 && !(dot && dotDot)) {
        rejected = true;
      } else if (!IsEmptyDirEntry(bytes)) {
        rejected = true;
      }
      break;
    }
    if (entry.IsLongNameEntry()) {
      if (longStart == -1) longStart = static_cast<int32_t>(index);
      continue;
    }
    if (entry.IsVolumeLabel()) longStart = -1;
    const uint32_t cluster = entry.GetFirstCluster();
    if (cluster > dwHighestCluster) dwHighestCluster = cluster;
    if (index == 0 && entry.IsDotEntry()) {
      dwDotCluster = cluster;
      longStart = -1;
      dot = true;
      continue;
    }
    if (index == 1 && entry.IsDotDotEntry()) {
      dwDotDotCluster = cluster;
      longStart = -1;
      dotDot = true;
      continue;
    }
    // A long-name run never belongs to an entry that points back at the parent.
    if (dotDot && longStart != -1 && cluster == dwDotDotCluster) longStart = -1;
    if (pCallback != nullptr) pCallback->OnEntry(this, entry, longStart, index, dot && dotDot, dwUser);
    if (!entry.IsDeleted()) {
      // Two live entries in a row on one cluster (two empty files, say) is not how a directory
      // is written.
      if (static_cast<int64_t>(cluster) == lastLiveCluster) {
        rejected = true;
        break;
      }
      lastLiveCluster = cluster;
    }
    ++nEntryCount;
    longStart = -1;
  }

  if (dot && dotDot) {
    dwKind = kFolderFirst;
  } else if (nEntryCount == 0 || rejected) {
    dwKind = kFolderNone;
    nEntryCount = 0;
    dwHighestCluster = 0;
    dwDotCluster = 0;
    dwDotDotCluster = 0;
  } else {
    dwKind = kFolderLater;
    dwDotCluster = 0;
    dwDotDotCluster = 0;
  }
  return dwKind != kFolderNone ? 1 : 0;
}
