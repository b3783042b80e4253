// The callback interface that the screens implement for the recovery writer.
#pragma once

#include <cstdint>

// Progress of a recovery. Each operation returns 0 to go on and -1 once the user has cancelled.
// The writer never calls OnStart: the export dialog calls it itself with the totals.
class IFileRecoverCallback {
 public:
  virtual int32_t OnStart(uint32_t nFileCount, uint64_t u64TotalBytes) = 0;
  virtual int32_t OnFilesDone(uint32_t nCount) = 0;
  virtual int32_t OnBytesDone(uint64_t u64Bytes) = 0;
  virtual int32_t OnFileEnd(uint32_t nValue) = 0;
  virtual int32_t OnFileStart(const char* pszName) = 0;
  virtual int32_t QueryCancel() = 0;

 protected:
  // Never deleted through the interface.
  ~IFileRecoverCallback() = default;
};
