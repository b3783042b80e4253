/*
 * Writes and reads tagged blocks that follow a CRC-checked file header. CRSData gathers written
 * bytes in one buffer, appends them to the file when it fills or the block ends, and puts the
 * final length into the block's header last; reading finds a block by its tag and refills the same
 * buffer. CRSDataEx stores the buffered bytes as small pieces, each zlib-compressed if that saves
 * space, and decodes them one at a time. Block data go to and come from the current file position,
 * so the header methods, which move it, must not run while a block is open.
 */
#include "model/store/RSFile.h"

#include <algorithm>
#include <cstring>

#include "base/ByteReader.h"
#include "model/store/Crc.h"
#include "platform/codec/Compressor.h"

namespace {

constexpr uint32_t kMaxNameLength = 100;
constexpr uint32_t kMaxStoredLength = UINT32_MAX;
constexpr uint16_t kCompressedFlag = 0x8000;
constexpr uint16_t kLengthMask = 0x0FFF;
constexpr uint32_t kPieceHeaderSize = 2;
constexpr uint32_t kMaxStoredPiece = kPieceHeaderSize + 4096;
// Sizes the staging area of CRSDataEx::Flush; kBufferSize must stay a multiple of kPieceSize, or a
// last short piece would have no room counted for it.
constexpr uint32_t kPiecesPerFlush = CRSData::kBufferSize / CRSDataEx::kPieceSize;

// The CRC covers the whole header with its own CRC field taken as 0, so the same sum results
// before and after the CRC is stored.
uint16_t HeaderCrc(const RSFileHeader& header) {
  RSFileHeader copy = header;
  copy.headerCrc = 0;
  return ComputeCrc16(&copy, sizeof(copy), kRSCrcPolynomial);
}

}  // namespace

// ---- CRSData ---------------------------------------------------------------------------------

CRSData::CRSData(uint32_t mode) : m_nMode(mode), m_pBuffer(new uint8_t[kBufferSize]) {}

// Neither the destructor nor Close writes buffered bytes, so a writer must call EndBlock first.
CRSData::~CRSData() { m_file.Close(); }

void CRSData::RequireMode(uint32_t mode) const {
  if (m_nMode != mode) throw CRSException(RSE_WRONG_MODE);
}

void CRSData::RequireOpenBlock() const {
  if (!IsBlockOpen()) throw CRSException(RSE_NO_OPEN_BLOCK);
}

void CRSData::ThrowPending() {
  if (!m_bErrorPending) return;
  const uint32_t code = m_nPendingError;
  m_bErrorPending = false;
  m_nPendingError = 0;
  throw CRSException(code);
}

bool CRSData::ReadExact(void* buffer, uint32_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  while (got < count) {
    const uint32_t n = m_file.Read(p + got, count - got);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

void CRSData::ForgetBlock() {
  m_nBufferCount = 0;
  m_nBufferPos = 0;
  m_blockHeader = RSBlockHeader{};
  m_u64BlockOffset = kNoBlock;
  m_nReadPos = 0;
}

bool CRSData::Open(const char* path, bool bCreate) {
  if (path == nullptr || *path == '\0') return false;
  ForgetBlock();
  m_bErrorPending = false;
  m_nPendingError = 0;
  const uint32_t mode = (m_nMode == kModeRead) ? 0u : (bCreate ? 3u : 4u);
  return m_file.Open(path, mode) != 0;
}

bool CRSData::OpenNew(const char* path) {
  if (path == nullptr || *path == '\0' || m_nMode != kModeWrite) return false;
  ForgetBlock();
  m_bErrorPending = false;
  m_nPendingError = 0;
  return m_file.CreateExclusive(path) != 0;
}

bool CRSData::Close() {
  ForgetBlock();
  m_file.Close();
  return true;
}

// Reads at the current position, so it must be the first read after Open. It does not check the
// CRC, and a header value of 0, as in a new RSFileHeader, fails.
bool CRSData::CheckHeader() {
  RSFileHeader header;
  if (!ReadExact(&header, sizeof(header))) return false;
  const auto value = static_cast<int32_t>(header.headerValue);
  return header.formatGuid == kRSFormatGuid && value >= 1 && value <= 4;
}

bool CRSData::WriteHeader(const RSFileHeader* header) {
  if (m_nMode != kModeWrite || header == nullptr) return false;
  RSFileHeader copy = *header;
  copy.fixedWord = kRSFixedWord;
  copy.headerCrc = HeaderCrc(copy);
  return m_file.Seek(0) && m_file.Write(&copy, sizeof(copy));
}

bool CRSData::ReadHeader(RSFileHeader* out) {
  if (out == nullptr || !m_file.Seek(0) || !ReadExact(out, sizeof(*out))) return false;
  const uint32_t stored = out->headerCrc;
  out->headerCrc = HeaderCrc(*out);
  return stored == out->headerCrc && out->fixedWord == kRSFixedWord;
}

uint32_t CRSData::GetHeaderValue() {
  RequireMode(kModeRead);
  RSFileHeader header;
  if (!ReadHeader(&header)) return 0;
  if (static_cast<int32_t>(header.headerValue) > 4) throw CRSException(RSE_BAD_HEADER_VALUE);
  return header.headerValue;
}

bool CRSData::SetHeaderValue(uint32_t value) {
  RequireMode(kModeWrite);
  RSFileHeader header;
  // A file without a valid header gets a fresh one here, whereas SetName fails on it, so a new
  // file needs this call or WriteHeader before SetName.
  if (!ReadHeader(&header)) header = RSFileHeader();
  header.headerValue = value;
  return WriteHeader(&header);
}

bool CRSData::SetName(const char* name) {
  RequireMode(kModeWrite);
  RSFileHeader header;
  if (name == nullptr || !ReadHeader(&header)) return false;
  // Cuts the name at 100 bytes and stores no terminator; bytes of a longer earlier name may stay
  // behind it, so nameLength alone marks the end.
  const uint32_t length = static_cast<uint32_t>(strnlen(name, kMaxNameLength));
  std::memcpy(header.name, name, length);
  header.nameLength = length;
  return WriteHeader(&header);
}

bool CRSData::GetName(char* buffer, int32_t size) {
  if (buffer == nullptr || size < 1) return false;
  RequireMode(kModeRead);
  RSFileHeader header;
  if (!ReadHeader(&header)) return false;
  if (header.nameLength > kMaxNameLength) throw CRSException(RSE_BAD_HEADER_VALUE);
  const uint32_t n = std::min<uint32_t>(header.nameLength, static_cast<uint32_t>(size - 1));
  std::memcpy(buffer, header.name, n);
  buffer[n] = '\0';
  return true;
}

bool CRSData::BeginBlock(const GUID* tag) {
  // Finishes the previous block first; a write error of that block is thrown from here.
  EndBlock();
  if (tag == nullptr) throw CRSException(m_nMode == kModeWrite ? RSE_WRITE_FAILED : RSE_BLOCK_NOT_FOUND);
  if (m_nMode == kModeWrite) {
    // The length is 0 for now; EndBlock writes this header again at the remembered offset once the
    // length is known.
    RSBlockHeader header{kRSFormatGuid, *tag, 0};
    m_file.SeekToEnd();
    const uint64_t offset = m_file.GetPosition();
    if (offset == UINT64_MAX || !m_file.Write(&header, sizeof(header))) {
      throw CRSException(RSE_WRITE_FAILED);
    }
    m_blockHeader = header;
    m_u64BlockOffset = offset;
    return true;
  }
  // Walk the block headers from the end of the file header; every step moves forward by at
  // least a header, so the walk ends at the end of the file.
  uint64_t pos = kFileHeaderSize;
  for (;;) {
    RSBlockHeader header;
    if (!m_file.Seek(pos) || !ReadExact(&header, sizeof(header))) {
      ForgetBlock();
      throw CRSException(RSE_BLOCK_NOT_FOUND);
    }
    pos += sizeof(header);
    // Each search starts at the front, so of several blocks with the same tag only the first is
    // found.
    if (header.formatGuid == kRSFormatGuid && header.tag == *tag) {
      m_blockHeader = header;
      m_u64BlockOffset = pos - sizeof(header);
      m_nReadPos = 0;
      m_nBufferCount = 0;
      m_nBufferPos = 0;
      return true;
    }
    pos += header.storedLength;
  }
}

bool CRSData::EndBlock() {
  if (IsBlockOpen() && m_nMode == kModeWrite) {
    // The result of Flush is not used, because CRSDataEx::Flush also returns false for an empty
    // buffer; the pending error decides.
    Flush();
    // The header keeps the final stored length; the file position then stays behind it.
    if (!m_bErrorPending && !(m_file.Seek(m_u64BlockOffset) && m_file.Write(&m_blockHeader, sizeof(m_blockHeader)))) {
      m_bErrorPending = true;
      m_nPendingError = RSE_WRITE_FAILED;
    }
  }
  // The block is forgotten before the throw, so the stream has no open block even when the write
  // failed.
  ForgetBlock();
  ThrowPending();
  return true;
}

uint32_t CRSData::GetBlockLength() {
  RequireOpenBlock();
  return m_blockHeader.storedLength;
}

uint32_t CRSData::RefillBuffer() {
  // Unread bytes move to the front so that a piece split by the buffer's end becomes contiguous:
  // with 3 bytes left, they go to 0 to 2 and new data start at 3. Pointers into the buffer taken
  // earlier are stale after this call.
  if (m_nBufferPos > 0) {
    std::memmove(m_pBuffer.get(), m_pBuffer.get() + m_nBufferPos, m_nBufferCount - m_nBufferPos);
    m_nBufferCount -= m_nBufferPos;
    m_nBufferPos = 0;
  }
  const uint32_t left = m_blockHeader.storedLength - m_nReadPos;
  const uint32_t want = std::min(left, kBufferSize - m_nBufferCount);
  uint32_t got = 0;
  while (got < want) {
    const uint32_t n = m_file.Read(m_pBuffer.get() + m_nBufferCount + got, want - got);
    if (n == 0) break;  // the file ends before the block does
    got += n;
  }
  m_nBufferCount += got;
  m_nReadPos += got;
  return m_nBufferCount;
}

bool CRSData::AppendStored(const void* data, uint32_t count) {
  // The subtraction avoids a 32-bit overflow: at 0xFFFFFFF0 stored bytes, 15 more fit and 16 are
  // refused. A failure is only noted here; ThrowPending throws it later.
  if (count > kMaxStoredLength - m_blockHeader.storedLength || !m_file.Write(data, count)) {
    m_bErrorPending = true;
    m_nPendingError = RSE_WRITE_FAILED;
    return false;
  }
  m_blockHeader.storedLength += count;
  return true;
}

bool CRSData::Flush() {
  if (m_nBufferCount == 0) return true;
  if (!AppendStored(m_pBuffer.get(), m_nBufferCount)) return false;
  m_nBufferCount = 0;
  return true;
}

bool CRSData::Read(void* buffer, uint32_t count) {
  RequireMode(kModeRead);
  RequireOpenBlock();
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    if (m_nBufferPos == m_nBufferCount && RefillBuffer() == 0) throw CRSException(RSE_DATA_ENDED);
    const uint32_t n = std::min(count, m_nBufferCount - m_nBufferPos);
    std::memcpy(out, m_pBuffer.get() + m_nBufferPos, n);
    m_nBufferPos += n;
    out += n;
    count -= n;
  }
  return true;
}

bool CRSData::Write(const void* data, uint32_t count) {
  RequireMode(kModeWrite);
  if (m_bErrorPending) return false;
  RequireOpenBlock();
  const auto* in = static_cast<const uint8_t*>(data);
  while (count > 0) {
    const uint32_t n = std::min(count, kBufferSize - m_nBufferCount);
    std::memcpy(m_pBuffer.get() + m_nBufferCount, in, n);
    m_nBufferCount += n;
    in += n;
    count -= n;
    if (m_nBufferCount == kBufferSize && !Flush()) ThrowPending();
  }
  return true;
}

// ---- CRSDataEx -------------------------------------------------------------------------------

CRSDataEx::CRSDataEx(uint32_t mode) : CRSData(mode), m_pPiece(new uint8_t[kPieceSize]) {}

CRSDataEx::~CRSDataEx() = default;

void CRSDataEx::ForgetBlock() {
  // Dropping the decoded piece as well keeps the next block's Read from returning leftover bytes
  // of this one.
  CRSData::ForgetBlock();
  m_nPieceLength = 0;
  m_nPiecePos = 0;
}

// Makes one complete stream of the piece and returns its length in out, or 0 on failure, which
// Flush answers by storing the piece as it is. The compressor is kept and reset between pieces, so
// each piece can be decoded on its own.
uint32_t CRSDataEx::CompressPiece(const uint8_t* piece, uint32_t length, uint8_t* out) {
  if (!m_pCompressor) {
    m_pCompressor = std::make_unique<CZlibCompressor>();
    if (m_pCompressor->Init(kLevel, 0x800000) != 0) {
      m_pCompressor.reset();
      return 0;
    }
  } else if (m_pCompressor->Reset() != 0) {
    m_pCompressor.reset();
    return 0;
  }
  ICompressor* c = m_pCompressor.get();
  c->SetInput(piece, length);
  c->SetOutput(out, kCompressArea);
  // Goes on until all input is taken, with the output continuing where it stopped; after 17 calls
  // with input still left, it gives up.
  for (int round = 0; c->GetAvailIn() != 0; ++round) {
    if (round > 16 || c->Compress(0) < 0) return 0;
    c->SetOutput(c->GetNextOut(), c->GetAvailOut());
  }
  if (c->Compress(1) != 1) return 0;
  return kCompressArea - c->GetAvailOut();
}

bool CRSDataEx::Flush() {
  if (m_nBufferCount == 0) return false;
  if (!m_pStaging) m_pStaging.reset(new uint8_t[kPiecesPerFlush * kMaxStoredPiece]);
  uint8_t* staged = m_pStaging.get();
  uint32_t stagedLength = 0;
  uint8_t packed[kCompressArea];
  for (uint32_t pos = 0; pos < m_nBufferCount; pos += kPieceSize) {
    const uint32_t length = std::min(kPieceSize, m_nBufferCount - pos);
    const uint8_t* piece = m_pBuffer.get() + pos;
    const uint32_t packedLength = CompressPiece(piece, length, packed);
    uint16_t header;
    const uint8_t* body;
    uint32_t bodyLength;
    // The compressed form is used only if strictly shorter, which keeps the body within the
    // piece's length and so within the staging area. The header holds the body length minus 1 and
    // the flag, low byte first: 1000 compressed bytes give 0x83E7, stored as E7 83; 10 raw bytes
    // give 0x0009.
    if (packedLength > 0 && packedLength < length) {
      header = static_cast<uint16_t>((packedLength - 1) | kCompressedFlag);
      body = packed;
      bodyLength = packedLength;
    } else {
      header = static_cast<uint16_t>(length - 1);
      body = piece;
      bodyLength = length;
    }
    staged[stagedLength] = static_cast<uint8_t>(header & 0xFF);
    staged[stagedLength + 1] = static_cast<uint8_t>(header >> 8);
    std::memcpy(staged + stagedLength + kPieceHeaderSize, body, bodyLength);
    stagedLength += kPieceHeaderSize + bodyLength;
  }
  // On failure the buffer keeps its bytes and error 6 is pending.
  if (!AppendStored(staged, stagedLength)) return false;
  m_nBufferCount = 0;
  return true;
}

bool CRSDataEx::Write(const void* data, uint32_t count) {
  RequireMode(kModeWrite);
  if (m_bErrorPending) return false;
  RequireOpenBlock();
  // Records are written a field at a time: the common case only copies.
  if (count < kBufferSize - m_nBufferCount) {
    // The test is strict so that this path never leaves the buffer full; an exact fit goes to the
    // loop below, which flushes.
    std::memcpy(m_pBuffer.get() + m_nBufferCount, data, count);
    m_nBufferCount += count;
    return false;
  }
  const auto* in = static_cast<const uint8_t*>(data);
  while (count > 0) {
    const uint32_t n = std::min(count, kBufferSize - m_nBufferCount);
    std::memcpy(m_pBuffer.get() + m_nBufferCount, in, n);
    m_nBufferCount += n;
    in += n;
    count -= n;
    if (m_nBufferCount == kBufferSize && !Flush()) ThrowPending();
  }
  return false;
}

bool CRSDataEx::DecodeNextPiece() {
  // At least 3 bytes are wanted, a header and one body byte. Nothing left means the block ended
  // between pieces; a single byte means a piece was cut off.
  if (m_nBufferCount - m_nBufferPos < kPieceHeaderSize + 1) RefillBuffer();
  const uint32_t available = m_nBufferCount - m_nBufferPos;
  if (available == 0) return false;
  if (available < kPieceHeaderSize) throw CRSException(RSE_DATA_ENDED);
  const uint8_t* p = m_pBuffer.get() + m_nBufferPos;
  const uint16_t header = nvk::ByteReader(p, available).U16(0);
  // A header of 0x83E7 gives 0x3E7 + 1 = 1000 body bytes; the 12 bits limit a body to 4096, which
  // m_pPiece must be able to hold.
  const uint32_t bodyLength = (header & kLengthMask) + 1u;
  if (available < kPieceHeaderSize + bodyLength) {
    RefillBuffer();
    if (m_nBufferCount - m_nBufferPos < kPieceHeaderSize + bodyLength) throw CRSException(RSE_DATA_ENDED);
    p = m_pBuffer.get() + m_nBufferPos;
  }
  const uint8_t* body = p + kPieceHeaderSize;
  if (header & kCompressedFlag) {
    if (!m_pDecompressor) m_pDecompressor = std::make_unique<czlibdecompressor>();
    czlibdecompressor* d = m_pDecompressor.get();
    if (d->Reset() != 0) throw CRSException(RSE_DATA_ENDED);
    d->SetInput(body, bodyLength);
    d->SetOutput(m_pPiece.get(), kPieceSize);
    // A piece is one whole zlib stream that inflates to at most 4096 bytes and uses every
    // stored byte; a stream cut short, running on, or followed by stray bytes is damage.
    const int32_t rc = d->Decompress();
    if (rc != 1 || d->GetAvailIn() != 0) throw CRSException(RSE_DATA_ENDED);
    m_nPieceLength = kPieceSize - d->GetAvailOut();
  } else {
    std::memcpy(m_pPiece.get(), body, bodyLength);
    m_nPieceLength = bodyLength;
  }
  m_nPiecePos = 0;
  m_nBufferPos += kPieceHeaderSize + bodyLength;
  return true;
}

bool CRSDataEx::Read(void* buffer, uint32_t count) {
  RequireMode(kModeRead);
  RequireOpenBlock();
  // Records are read a field at a time: the common case only copies from the current piece.
  if (count <= m_nPieceLength - m_nPiecePos) {
    std::memcpy(buffer, m_pPiece.get() + m_nPiecePos, count);
    m_nPiecePos += count;
    return false;
  }
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    if (m_nPiecePos == m_nPieceLength) {
      if (!DecodeNextPiece()) throw CRSException(RSE_DATA_ENDED);
      // Starts over, because a compressed piece may inflate to no bytes.
      continue;
    }
    const uint32_t n = std::min(count, m_nPieceLength - m_nPiecePos);
    std::memcpy(out, m_pPiece.get() + m_nPiecePos, n);
    m_nPiecePos += n;
    out += n;
    count -= n;
  }
  return false;
}

// One reader for the whole process, made on first use and owned here, so callers must not delete
// it. It holds one file and one block at a time, so its users must take turns; the same goes for
// GetSharedWriter.
CRSDataEx* GetSharedReader() {
  static CRSDataEx reader(CRSData::kModeRead);
  return &reader;
}

CRSDataEx* GetSharedWriter() {
  static CRSDataEx writer(CRSData::kModeWrite);
  return &writer;
}
