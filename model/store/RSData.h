// The block stream of a scan-result file: the interface through which nodes, file properties,
// run lists and partition records save and load themselves, and the exception it throws.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/WinTypes.h"  // GUID

// The checked header at the start of a scan-result file; 132 bytes, all numbers little-endian.
#pragma pack(push, 1)
struct RSFileHeader {
  GUID formatGuid;
  uint32_t fixedWord;
  uint32_t headerCrc;
  uint32_t headerValue;
  uint32_t nameLength;
  char name[100];

  // The format GUID, everything else cleared.
  RSFileHeader();
};
#pragma pack(pop)
static_assert(sizeof(RSFileHeader) == 132, "RSFileHeader must be 132 bytes");

// {1BB3F4EA-4305-4AB6-B4B8-244A33D913BB}: marks the file header and every block header.
inline constexpr GUID kRSFormatGuid = {0x1BB3F4EA, 0x4305, 0x4AB6, {0xB4, 0xB8, 0x24, 0x4A, 0x33, 0xD9, 0x13, 0xBB}};

inline RSFileHeader::RSFileHeader() : formatGuid(kRSFormatGuid), fixedWord(0), headerCrc(0), headerValue(0), nameLength(0), name{} {}

// Codes carried by CRSException.
enum : uint32_t {
  RSE_CANCELLED = 0,        // cancelled (saving or loading, through the position callback)
  RSE_CANCELLED_LOAD = 1,   // cancelled while loading, through the cancel query
  RSE_BAD_HEADER_VALUE = 2, // header value above 4 or name length above 100
  RSE_WRONG_MODE = 3,       // an operation of the other direction
  RSE_DATA_ENDED = 5,       // the block's data end early, or a piece is cut off or damaged
  RSE_WRITE_FAILED = 6,     // a header, flush or final flush could not be written
  RSE_BLOCK_NOT_FOUND = 7,  // no block with the wanted tag
  RSE_NO_OPEN_BLOCK = 8,    // Read, Write or GetBlockLength without an open block
};

class IRSException {
 public:
  virtual uint32_t GetCode() = 0;

 protected:
  // No virtual destructor: the exception is thrown by value and caught by reference.
  ~IRSException() = default;
};

class CRSException : public IRSException {
 public:
  explicit CRSException(uint32_t code) : m_nCode(code) {}
  uint32_t GetCode() override { return m_nCode; }

 private:
  uint32_t m_nCode;
};

// The block stream of a scan-result file. Every failure other than those of Open and the header
// operations is thrown as a CRSException; callers rely on the exceptions, not on the results of
// Read and Write.
class IRSData {
 public:
  virtual ~IRSData() = default;
  virtual bool CheckHeader() = 0;
  virtual bool Open(const char* path, bool bCreate) = 0;
  virtual bool Close() = 0;
  virtual bool WriteHeader(const RSFileHeader* header) = 0;
  virtual bool ReadHeader(RSFileHeader* out) = 0;
  virtual uint32_t GetHeaderValue() = 0;
  virtual bool SetHeaderValue(uint32_t value) = 0;
  virtual bool SetName(const char* name) = 0;
  virtual bool GetName(char* buffer, int32_t size) = 0;
  virtual bool BeginBlock(const GUID* tag) = 0;
  virtual bool EndBlock() = 0;
  virtual uint32_t GetBlockLength() = 0;
  virtual bool Read(void* buffer, uint32_t count) = 0;
  virtual bool Write(const void* data, uint32_t count) = 0;
};
