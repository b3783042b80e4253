// A scan-result stream held in memory, for the save/load tests of nodes, properties, run lists
// and partition records. Write mode appends every Write to one byte string; read mode hands the
// bytes back and throws CRSException 5 when a Read asks for more than is left. A failure point
// makes the stream throw once that many bytes have passed, to test loads that break half-way.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "model/store/RSData.h"

namespace nvk::test {

class MemoryRSData : public IRSData {
 public:
  // A stream to write into.
  MemoryRSData() = default;
  // A stream to read the given bytes from.
  explicit MemoryRSData(std::vector<uint8_t> bytes) : m_bytes(std::move(bytes)), m_reading(true) {}

  // Reads and writes throw CRSException 5 once the stream has passed this many bytes.
  void FailAfter(size_t bytes) { m_failAfter = bytes; }

  const std::vector<uint8_t>& Bytes() const { return m_bytes; }
  size_t Remaining() const { return m_bytes.size() - m_pos; }
  // The written bytes as a stream to read.
  MemoryRSData Reader() const { return MemoryRSData(m_bytes); }

  bool CheckHeader() override { return true; }
  bool Open(const char*, bool) override { return true; }
  bool Close() override { return true; }
  bool WriteHeader(const RSFileHeader*) override { return true; }
  bool ReadHeader(RSFileHeader*) override { return true; }
  uint32_t GetHeaderValue() override { return 0; }
  bool SetHeaderValue(uint32_t) override { return true; }
  bool SetName(const char*) override { return true; }
  bool GetName(char*, int32_t) override { return true; }
  bool BeginBlock(const GUID*) override { return true; }
  bool EndBlock() override { return true; }
  uint32_t GetBlockLength() override { return static_cast<uint32_t>(m_bytes.size()); }

  bool Read(void* buffer, uint32_t count) override {
    if (!m_reading) throw CRSException(RSE_WRONG_MODE);
    if (count > Remaining() || m_pos + count > m_failAfter) throw CRSException(RSE_DATA_ENDED);
    if (count > 0) std::memcpy(buffer, m_bytes.data() + m_pos, count);
    m_pos += count;
    return true;
  }

  bool Write(const void* data, uint32_t count) override {
    if (m_reading) throw CRSException(RSE_WRONG_MODE);
    if (m_bytes.size() + count > m_failAfter) throw CRSException(RSE_WRITE_FAILED);
    const auto* p = static_cast<const uint8_t*>(data);
    m_bytes.insert(m_bytes.end(), p, p + count);
    return true;
  }

 private:
  std::vector<uint8_t> m_bytes;
  size_t m_pos = 0;
  bool m_reading = false;
  size_t m_failAfter = SIZE_MAX;
};

// Bytes written by a Save-like call.
template <typename F>
std::vector<uint8_t> SavedBytes(F&& save) {
  MemoryRSData out;
  save(&out);
  return out.Bytes();
}

}  // namespace nvk::test
