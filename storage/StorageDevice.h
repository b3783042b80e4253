// The sector-device interface through which every scanner, probe and writer reads storage.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

using BOOL = uint32_t;

// A device of fixed-size sectors addressed by 64-bit sector numbers.
class IStorageDevice {
 public:
  IStorageDevice() = default;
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

  // The device itself when its sectors are 512 bytes, else a view of it in 512-byte sectors,
  // made on first use and owned by this device: the caller never deletes it.
  IStorageDevice* Get512ByteSectorDevice();

 protected:
  uint32_t m_nSectorSize = 0;

 private:
  std::unique_ptr<IStorageDevice> m_p512View;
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
