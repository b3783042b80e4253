// Callback interfaces that the screens implement for the recovery writer and for saving and
// loading result trees.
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

// Progress and cancel of saving and loading result trees. Step, SetPos, Finish and QueryCancel
// return -1 once the user cancelled, else 0.
class IDIRBuildCallback {
 public:
  virtual ~IDIRBuildCallback() = default;
  virtual void SetTotal(int32_t nTotal) = 0;
  virtual int32_t Step() = 0;
  // The position, kept below the total.
  virtual int32_t SetPos(int32_t nPosition) = 0;
  virtual int32_t Finish() = 0;
  virtual int32_t QueryCancel() = 0;
};
