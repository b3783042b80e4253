// The scan-result file: a checked 132-byte header, then blocks, each a 36-byte header (the format
// GUID, the block's tag, the stored length) followed by its stored data. CRSDataEx stores block
// data as pieces of at most 4096 plain bytes, zlib-compressed when that makes them smaller.
//
// A file loaded from outside is untrusted: every stored length is checked against what the file
// really holds, memory is never sized from a stored field (the buffers are fixed), and damage
// ends in CRSException 5 (data ended early or a piece does not decode).
#pragma once

#include <cstdint>
#include <memory>

#include "model/store/RSData.h"
#include "storage/PlainFile.h"

class CZlibCompressor;
class czlibdecompressor;

// {D208F26C-078C-4E34-9D71-D91F535F7B57}: the result trees.
inline constexpr GUID kRSNodeTreeTag = {0xD208F26C, 0x078C, 0x4E34, {0x9D, 0x71, 0xD9, 0x1F, 0x53, 0x5F, 0x7B, 0x57}};
// {6EAE44F1-5CA7-49F8-BD8D-7126D446AACA}: the list of scanned devices.
inline constexpr GUID kRSDeviceListTag = {0x6EAE44F1, 0x5CA7, 0x49F8, {0xBD, 0x8D, 0x71, 0x26, 0xD4, 0x46, 0xAA, 0xCA}};
// {B072A676-0548-468B-BA9E-91093A63B517}: stored disk descriptions.
inline constexpr GUID kRSDiskDescriptionTag = {0xB072A676, 0x0548, 0x468B, {0xBA, 0x9E, 0x91, 0x09, 0x3A, 0x63, 0xB5, 0x17}};
// {94F5F416-4317-4567-AE44-15B3214ED998}: disk-image records.
inline constexpr GUID kRSDiskImageTag = {0x94F5F416, 0x4317, 0x4567, {0xAE, 0x44, 0x15, 0xB3, 0x21, 0x4E, 0xD9, 0x98}};

inline constexpr uint32_t kRSFixedWord = 8000;
inline constexpr uint16_t kRSCrcPolynomial = 0x8005;

#pragma pack(push, 1)
struct RSBlockHeader {
  GUID formatGuid;
  GUID tag;
  uint32_t storedLength;
};
#pragma pack(pop)
static_assert(sizeof(RSBlockHeader) == 36, "RSBlockHeader must be 36 bytes");

// Block data stored as they are.
class CRSData : public IRSData {
 public:
  static constexpr uint32_t kModeRead = 0;
  static constexpr uint32_t kModeWrite = 1;
  static constexpr uint32_t kBufferSize = 524288;
  static constexpr uint32_t kFileHeaderSize = sizeof(RSFileHeader);
  static constexpr uint64_t kNoBlock = UINT64_MAX;

  explicit CRSData(uint32_t mode);
  ~CRSData() override;
  CRSData(const CRSData&) = delete;
  CRSData& operator=(const CRSData&) = delete;

  bool CheckHeader() override;
  bool Open(const char* path, bool bCreate) override;
  // A new file for writing that nothing, a link included, has the name of: the form a safe save
  // writes its temporary file with. False when the name is taken or the file cannot be made.
  bool OpenNew(const char* path);
  bool Close() override;
  bool WriteHeader(const RSFileHeader* header) override;
  bool ReadHeader(RSFileHeader* out) override;
  uint32_t GetHeaderValue() override;
  bool SetHeaderValue(uint32_t value) override;
  bool SetName(const char* name) override;
  bool GetName(char* buffer, int32_t size) override;
  bool BeginBlock(const GUID* tag) override;
  bool EndBlock() override;
  uint32_t GetBlockLength() override;
  bool Read(void* buffer, uint32_t count) override;
  bool Write(const void* data, uint32_t count) override;
  // Writes what the buffer holds into the open block and empties it; a failed write leaves
  // error 6 pending and returns false.
  virtual bool Flush();

 protected:
  bool IsBlockOpen() const { return m_u64BlockOffset != kNoBlock; }
  void RequireMode(uint32_t mode) const;
  void RequireOpenBlock() const;
  // Throws the pending error, clearing it.
  void ThrowPending();
  // Moves the unread buffered bytes to the front and reads more of the block, never past its
  // stored length. Returns the bytes now buffered and unread.
  uint32_t RefillBuffer();
  // Appends stored bytes to the open block in the file; grows the stored length. False (with
  // error 6 pending) when the write fails or the block would outgrow a 32-bit length.
  bool AppendStored(const void* data, uint32_t count);
  // Clears the buffer, the header, the block and the read position.
  virtual void ForgetBlock();
  bool ReadExact(void* buffer, uint32_t count);

  const uint32_t m_nMode;
  CPlainFile m_file;
  std::unique_ptr<uint8_t[]> m_pBuffer;
  uint32_t m_nBufferCount = 0;  // bytes in the buffer
  uint32_t m_nBufferPos = 0;    // read mode: bytes of the buffer already used
  RSBlockHeader m_blockHeader{};
  // File offsets are kept in 64 bits: a file may outgrow 4 GiB even though each block's length
  // is 32-bit.
  uint64_t m_u64BlockOffset = kNoBlock;
  uint32_t m_nReadPos = 0;  // bytes of stored data read from the file
  uint32_t m_nPendingError = 0;
  bool m_bErrorPending = false;
};

// Block data in pieces of at most 4096 plain bytes, each zlib-compressed at level 5 when that
// makes it smaller. Reading demands that a compressed piece is one complete zlib stream of at
// most 4096 bytes; anything else is damage (5), never delivered as data.
class CRSDataEx : public CRSData {
 public:
  static constexpr uint32_t kPieceSize = 4096;
  static constexpr uint32_t kCompressArea = 8190;
  static constexpr int32_t kLevel = 5;

  explicit CRSDataEx(uint32_t mode);
  ~CRSDataEx() override;

  bool Read(void* buffer, uint32_t count) override;
  bool Write(const void* data, uint32_t count) override;
  bool Flush() override;

 protected:
  void ForgetBlock() override;

 private:
  // Compresses one piece into out; the compressed length, or 0 when compressing failed.
  uint32_t CompressPiece(const uint8_t* piece, uint32_t length, uint8_t* out);
  // Decodes the next stored piece into the piece buffer; throws 5 when the block ends inside a
  // piece or a compressed piece is not a complete stream of at most 4096 bytes. False at the
  // end of the block's data.
  bool DecodeNextPiece();

  std::unique_ptr<CZlibCompressor> m_pCompressor;
  std::unique_ptr<czlibdecompressor> m_pDecompressor;
  std::unique_ptr<uint8_t[]> m_pPiece;
  // Pieces of one flush, gathered so that a flush is one write.
  std::unique_ptr<uint8_t[]> m_pStaging;
  uint32_t m_nPieceLength = 0;
  uint32_t m_nPiecePos = 0;
};

// Process-wide stores, one per direction, made on first use and destroyed at exit.
CRSDataEx* GetSharedReader();
CRSDataEx* GetSharedWriter();
