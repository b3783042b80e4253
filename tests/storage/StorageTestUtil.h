// Helpers shared by the storage tests: image files of known content and a reader that puts
// scripted faults between a disk device and its medium.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "platform/DiskAccess.h"
#include "storage/StorageDevice.h"

namespace nvk::test {

inline std::vector<uint8_t> RandomImageBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937_64 rng(seed);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = rng();
    std::memcpy(v.data() + i, &x, 8);
  }
  for (; i < n; ++i) v[i] = static_cast<uint8_t>(rng());
  return v;
}

// Reads the whole device in requests of `step` sectors and returns the bytes.
inline std::vector<uint8_t> ReadWholeDevice(IStorageDevice& dev, int64_t step) {
  const uint32_t ss = dev.GetSectorSize();
  const int64_t total = static_cast<int64_t>(dev.GetTotalSectors());
  std::vector<uint8_t> out(static_cast<size_t>(total) * ss);
  for (int64_t s = 0; s < total; s += step) {
    const int64_t n = std::min(step, total - s);
    EXPECT_TRUE(dev.ReadSectors(out.data() + s * ss, s, n)) << "sector " << s;
  }
  return out;
}

inline void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  std::vector<uint8_t> v(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size()));
  return v;
}

inline std::vector<uint8_t> MakeImage(const std::string& path, size_t n, uint32_t seed) {
  auto bytes = RandomImageBytes(n, seed);
  WriteFile(path, bytes);
  return bytes;
}

// Sets the skip-unreadable-sectors switch for the life of the object. A program that links the
// scan options has the switch follow them (installed before main); the object takes the switch
// back into its own hands, so the test sees the value it set whatever else the program holds.
class SkipSwitch {
 public:
  explicit SkipSwitch(bool on) {
    nvk::storage::SetSkipUnreadableSectorsSource(nullptr);
    m_old = nvk::storage::GetSkipUnreadableSectors();
    nvk::storage::SetSkipUnreadableSectors(on);
  }
  ~SkipSwitch() { nvk::storage::SetSkipUnreadableSectors(m_old); }
  SkipSwitch(const SkipSwitch&) = delete;
  SkipSwitch& operator=(const SkipSwitch&) = delete;

 private:
  bool m_old = false;
};

// Content and modification time of a file, to show that reading never changed it.
struct FileStamp {
  std::vector<uint8_t> bytes;
  struct timespec mtime{};
  static FileStamp Of(const std::string& path) {
    FileStamp s;
    s.bytes = ReadWholeFile(path);
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) s.mtime = st.st_mtim;
    return s;
  }
  bool operator==(const FileStamp& o) const {
    return bytes == o.bytes && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
  }
};

// Wraps a real reader and answers some reads with scripted faults. Sector numbers are in units
// of sectorSize bytes; a read fails when it touches a faulty sector.
class FaultyReader : public nvk::platform::IDiskReader {
 public:
  FaultyReader(std::unique_ptr<nvk::platform::IDiskReader> inner, uint32_t sectorSize)
      : m_inner(std::move(inner)), m_sectorSize(sectorSize) {}

  // EIO for reads touching sector s: always (calls < 0) or for the next `calls` such reads.
  void FailSector(int64_t s, int calls = -1) { m_eio[s] = calls; }
  // The next n reads answer -err (ENOMEDIUM, ENODEV...); n < 0: all of them.
  void NotReadyFor(int n, int err = ENOMEDIUM) {
    m_notReadyLeft = n;
    m_notReadyErr = err;
  }
  // Every read returns at most this many bytes (a short read), 0 = no limit.
  void ShortReadsOf(size_t n) { m_shortLimit = n; }
  // Every other read is interrupted (EINTR) before it starts.
  void Interrupt(bool on) { m_interrupt = on; }

  int64_t ReadAt(void* buffer, size_t bytes, uint64_t offset) override {
    return Read(buffer, bytes, offset, false);
  }
  int64_t ReadAtDirect(void* buffer, size_t bytes, uint64_t offset) override {
    return Read(buffer, bytes, offset, true);
  }
  bool Reopen() override {
    ++reopens;
    return m_inner->Reopen();
  }
  void Close() override { m_inner->Close(); }
  bool IsOpen() const override { return m_inner->IsOpen(); }

  // Every read that reached the medium, as (first sector, sector count).
  std::vector<std::pair<int64_t, int64_t>> calls;
  int reopens = 0;
  int directCalls = 0;

  bool Touched(int64_t sector) const {
    for (auto [f, n] : calls)
      if (sector >= f && sector < f + n) return true;
    return false;
  }

 private:
  int64_t Read(void* buffer, size_t bytes, uint64_t offset, bool direct) {
    if (m_interrupt && (m_tick++ % 2) == 0) return -EINTR;
    if (m_notReadyLeft != 0) {
      if (m_notReadyLeft > 0) --m_notReadyLeft;
      return -m_notReadyErr;
    }
    const int64_t first = static_cast<int64_t>(offset / m_sectorSize);
    const int64_t end = static_cast<int64_t>((offset + bytes + m_sectorSize - 1) / m_sectorSize);
    calls.push_back({first, end - first});
    if (direct) ++directCalls;
    for (auto it = m_eio.lower_bound(first); it != m_eio.end() && it->first < end; ++it) {
      if (it->second == 0) continue;
      if (it->second > 0) --it->second;
      return -EIO;
    }
    if (m_shortLimit && bytes > m_shortLimit) bytes = m_shortLimit;
    return direct ? m_inner->ReadAtDirect(buffer, bytes, offset)
                  : m_inner->ReadAt(buffer, bytes, offset);
  }

  std::unique_ptr<nvk::platform::IDiskReader> m_inner;
  uint32_t m_sectorSize;
  std::map<int64_t, int> m_eio;
  int m_notReadyLeft = 0;
  int m_notReadyErr = ENOMEDIUM;
  size_t m_shortLimit = 0;
  bool m_interrupt = false;
  uint64_t m_tick = 0;
};

}  // namespace nvk::test

#include <mutex>

#include "storage/StorageDevice.h"

namespace nvk::test {

// The byte content of every sector of a CountingDevice: made from the sector number, so a
// device of any size needs no storage and any delivered sector can be checked.
inline void FillSector(uint8_t* out, int64_t sector, uint32_t size) {
  for (uint32_t w = 0; w < size / 8; ++w) {
    const uint64_t v = static_cast<uint64_t>(sector) * 0x9E3779B97F4A7C15ull + w;
    std::memcpy(out + 8 * w, &v, 8);
  }
}

inline bool SectorIs(const uint8_t* got, int64_t sector, uint32_t size) {
  std::vector<uint8_t> want(size);
  FillSector(want.data(), sector, size);
  return std::memcmp(got, want.data(), size) == 0;
}

// A device whose content is made from sector numbers; it records every read that reaches it
// and fails reads that touch chosen sectors. Safe to read from several threads.
class CountingDevice : public IStorageDevice {
 public:
  CountingDevice(uint64_t totalSectors, uint32_t sectorSize)
      : m_total(totalSectors), m_size(sectorSize) {}

  BOOL ReadSectors(void* buffer, int64_t first, int64_t count) override {
    return ReadSectorsWithReport(buffer, first, count, nullptr);
  }
  BOOL ReadSectorsWithReport(void* buffer, int64_t first, int64_t count,
                             CZeroFillReport* report) override {
    if (report) report->Clear();
    {
      std::lock_guard<std::mutex> g(m_lock);
      m_calls.push_back({first, count});
    }
    if (first < 0 || count < 0) return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    BOOL ok = 1;
    for (int64_t i = 0; i < count; ++i) {
      const int64_t s = first + i;
      if (static_cast<uint64_t>(s) >= m_total || m_failing.count(s)) {
        std::memset(out + i * m_size, 0, m_size);
        if (static_cast<uint64_t>(s) < m_total && m_zeroFillFailures && report) {
          report->Add(s, s + 1);
        } else {
          ok = 0;
        }
        continue;
      }
      FillSector(out + i * m_size, s, m_size);
    }
    return ok;
  }
  uint64_t GetTotalSectors() override { return m_total; }
  uint32_t GetSectorSize() override { return m_size; }
  BOOL Open() override { return 1; }
  BOOL Close() override { return 1; }

  // Failing sectors: the read fails with them zeroed, or (zero-fill mode, like a disk with
  // skipping on) succeeds and reports them.
  void Fail(int64_t sector) { m_failing.insert(sector); }
  void SetZeroFillFailures(bool on) { m_zeroFillFailures = on; }

  std::vector<std::pair<int64_t, int64_t>> TakeCalls() {
    std::lock_guard<std::mutex> g(m_lock);
    auto c = std::move(m_calls);
    m_calls.clear();
    return c;
  }

 private:
  uint64_t m_total;
  uint32_t m_size;
  std::set<int64_t> m_failing;
  bool m_zeroFillFailures = false;
  std::mutex m_lock;
  std::vector<std::pair<int64_t, int64_t>> m_calls;
};

}  // namespace nvk::test
