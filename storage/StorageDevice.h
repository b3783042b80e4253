// The sector-device interface through which every scanner, probe and writer reads storage.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/WinTypes.h"

// A half-open run of sectors [first, end).
struct SectorRange {
  int64_t first = 0;
  int64_t end = 0;
  bool operator==(const SectorRange&) const = default;
};

// The sectors a read delivered as zeros because the medium could not deliver them, in the
// reading device's own sector numbers, ascending and merged. Sectors past a device's end are
// never part of it: those are not damage, only absence.
class CZeroFillReport {
 public:
  void Clear() { m_ranges.clear(); }
  bool Empty() const { return m_ranges.empty(); }
  // Adds [first, end); ranges may come in any order, touching or overlapping ones merge.
  void Add(int64_t first, int64_t end);
  const std::vector<SectorRange>& Ranges() const { return m_ranges; }
  uint64_t SectorCount() const;
  bool Contains(int64_t sector) const;

 private:
  std::vector<SectorRange> m_ranges;
};

// A device of fixed-size sectors addressed by 64-bit sector numbers.
class IStorageDevice {
 public:
  IStorageDevice();
  IStorageDevice(const IStorageDevice&) = delete;
  IStorageDevice& operator=(const IStorageDevice&) = delete;
  virtual ~IStorageDevice();

  // Fills buffer with count sectors from sector first; the buffer holds count x GetSectorSize()
  // bytes. Non-zero when the device delivered the data.
  virtual BOOL ReadSectors(void* buffer, int64_t first, int64_t count) = 0;
  virtual uint64_t GetTotalSectors() = 0;
  virtual uint32_t GetSectorSize() = 0;
  virtual BOOL Open() = 0;
  virtual BOOL Close() = 0;
  // The device this one presents in other units (only the 512-byte view has one).
  virtual IStorageDevice* GetParentDevice() { return nullptr; }
  // A volume's device that runs to the size its file system claims, past the extent its partition
  // table gives it (a volume formatted larger than its partition): the table's extent, in this
  // device's sectors, where another volume may lie past it. 0 when no table gives a shorter one.
  virtual uint64_t GetTabledSectors() { return 0; }

  // ReadSectors that also tells which sectors it zero-filled because they could not be read
  // (report may be null). Devices that can deliver zeros for unreadable sectors override it;
  // devices over another device translate the inner report into their own sectors.
  virtual BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                                     CZeroFillReport* report);
  // The sectors of [first, first + count) that the device already knows it cannot read (and
  // would deliver as zeros when skipping is on). No I/O.
  virtual void GetKnownUnreadable(int64_t first, int64_t count, CZeroFillReport* out);

  // The device itself when its sectors are 512 bytes, else a view of it in 512-byte sectors,
  // made on first use and kept until this device is destroyed. A reference, because the device
  // keeps ownership: the caller uses it and never deletes it. (A view that code constructs
  // itself, CSimulateStorageDevice, belongs to that code.) Safe to call from several threads at
  // once: they all get the one view.
  IStorageDevice& Get512ByteSectorDevice();

 protected:
  uint32_t m_nSectorSize = 0;

 private:
  std::once_flag m_viewOnce;
  std::unique_ptr<IStorageDevice> m_p512View;
};

// Presents a device whose sectors are larger than 512 bytes as a device of 512-byte sectors.
// Keeps the last inner sector it read, so consecutive small reads inside it cost no inner read.
// It never owns its inner device. Reads from several threads are serialised by the view's own
// lock (the held sector is shared state); a reader that wants no waiting makes a view of its own.
class CSimulateStorageDevice : public IStorageDevice {
 public:
  explicit CSimulateStorageDevice(IStorageDevice* inner);
  ~CSimulateStorageDevice() override;

  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override;
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                             CZeroFillReport* report) override;
  void GetKnownUnreadable(int64_t first, int64_t count, CZeroFillReport* out) override;
  uint64_t GetTotalSectors() override;
  uint32_t GetSectorSize() override { return 512; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }
  IStorageDevice* GetParentDevice() override { return m_pInner; }

  // Inner sector held plus one; 0 when nothing is held.
  int64_t GetCachedMark() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_i64CachedMark;
  }

 private:
  BOOL ReadLocked(void* buffer, int64_t first, int64_t count, CZeroFillReport* report);

  mutable std::mutex m_lock;       // guards the held sector and the run buffer
  std::vector<uint8_t> m_pSectorBuf;  // the held inner sector
  IStorageDevice* m_pInner;
  int32_t m_nRatio;
  int64_t m_i64CachedMark = 0;
  bool m_bHeldZeroFilled = false;  // the held inner sector was delivered as zeros
  bool m_bUsable;                  // inner sector size is a positive multiple of 512
  std::vector<uint8_t> m_runBuf;   // inner sectors of one run read
};

// A recursive lock: the disk device's not-ready reopen runs inside its locked read.
class CLock {
 public:
  void Lock() { m_mutex.lock(); }
  void Unlock() { m_mutex.unlock(); }

 private:
  std::recursive_mutex m_mutex;
};

class CAutoLock {
 public:
  explicit CAutoLock(CLock* lock) : m_lock(lock) { m_lock->Lock(); }
  ~CAutoLock() { m_lock->Unlock(); }
  CAutoLock(const CAutoLock&) = delete;
  CAutoLock& operator=(const CAutoLock&) = delete;

 private:
  CLock* m_lock;
};

namespace nvk::storage {

// Whether unreadable sectors are delivered as zeros (on) or fail the read (off); on by default.
// The switch belongs to the scan options, which sit above this layer: they install a source
// that answers from their own field. Without a source, the value set here answers.
bool GetSkipUnreadableSectors();
void SetSkipUnreadableSectors(bool skip);
using SkipSwitchSource = bool (*)();
void SetSkipUnreadableSectorsSource(SkipSwitchSource source);  // null: back to the value set here

// count sectors of size bytes each as a byte count that fits a buffer; false when negative or
// when it would overflow.
bool SectorBytes(int64_t count, uint32_t size, size_t* bytes);

}  // namespace nvk::storage
