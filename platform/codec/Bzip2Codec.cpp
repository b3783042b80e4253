// bzip2 streams through the installed library.
#include <bzlib.h>

#include "platform/codec/Compressor.h"

struct Bzip2Stream {
  bz_stream s{};
};

namespace {
constexpr int kVerbosity = 0;
// This is also the library's own default.
constexpr int kWorkFactor = 30;
// The answer when the stream record is missing (an operation before Init).
constexpr int32_t kNoStream = BZ_MEM_ERROR;
}  // namespace

CBzip2Compressor::~CBzip2Compressor() { End(); }

// Ends a stream still open, so one object can serve block after block. The level is bzip2's block
// size, 1 to 9; the library refuses others with a parameter error. After a failure no stream
// record is kept, and the other operations treat the object as not initialised.
int32_t CBzip2Compressor::Init(int32_t level, uint32_t /*dictionarySize*/) {
  End();
  m_pStream = new Bzip2Stream;
  m_nLastResult = 0;
  const int rc = BZ2_bzCompressInit(&m_pStream->s, level, kVerbosity, kWorkFactor);
  if (rc != BZ_OK) {
    delete m_pStream;
    m_pStream = nullptr;
  }
  return rc;
}

int32_t CBzip2Compressor::End() {
  if (!m_pStream) return BZ_OK;
  const int rc = BZ2_bzCompressEnd(&m_pStream->s);
  delete m_pStream;
  m_pStream = nullptr;
  return rc;
}

int32_t CBzip2Compressor::Compress(BOOL finish) {
  if (!m_pStream) return kNoStream;
  // The library answers a finish after the end with a sequence error; the callers' loop asks
  // once more, so the end already reached is reported as 1.
  if (finish && m_nLastResult == BZ_STREAM_END) return 1;
  // Remembered for the check above. The library's positive codes all come back as 0, so a finish
  // that needs more room and one that reached the end look alike here; asking to finish again
  // after the end gives 1.
  m_nLastResult = BZ2_bzCompress(&m_pStream->s, finish ? BZ_FINISH : BZ_RUN);
  return m_nLastResult < 0 ? m_nLastResult : 0;
}

void CBzip2Compressor::SetInput(const void* data, uint32_t length) {
  if (!m_pStream) return;
  // The library's field is not const, though it only reads the input. Just the pointer is stored,
  // so the buffer must stay valid until it is consumed.
  m_pStream->s.next_in = static_cast<char*>(const_cast<void*>(data));
  m_pStream->s.avail_in = length;
}

void CBzip2Compressor::SetOutput(void* buffer, uint32_t room) {
  if (!m_pStream) return;
  m_pStream->s.next_out = static_cast<char*>(buffer);
  m_pStream->s.avail_out = room;
}

uint8_t* CBzip2Compressor::GetNextOut() {
  return m_pStream ? reinterpret_cast<uint8_t*>(m_pStream->s.next_out) : nullptr;
}
uint32_t CBzip2Compressor::GetAvailIn() { return m_pStream ? m_pStream->s.avail_in : 0; }
uint32_t CBzip2Compressor::GetAvailOut() { return m_pStream ? m_pStream->s.avail_out : 0; }

const char* CBzip2Compressor::GetErrorText(int32_t code) {
  switch (code) {
    case -1: return "sequence error - bad call";
    case -2: return "parameter error - bad call";
    case -3: return "not enough memory";
    case -9: return "config error";
    default: return "unknown error";
  }
}

// The record lives as long as the object, so the setters need no null check; m_bActive tells
// whether the library holds state in it.
cbzip2decompressor::cbzip2decompressor() : m_pStream(new Bzip2Stream) {}

cbzip2decompressor::~cbzip2decompressor() {
  End();
  delete m_pStream;
}

int32_t cbzip2decompressor::Init() {
  End();
  // Clears the buffer pointers too, so SetInput and SetOutput must come after Init.
  m_pStream->s = bz_stream{};
  const int rc = BZ2_bzDecompressInit(&m_pStream->s, kVerbosity, 0);
  m_bActive = (rc == BZ_OK);
  return rc;
}

void cbzip2decompressor::SetInput(const void* data, uint32_t length) {
  m_pStream->s.next_in = static_cast<char*>(const_cast<void*>(data));
  m_pStream->s.avail_in = length;
}

void cbzip2decompressor::SetOutput(void* buffer, uint32_t room) {
  m_pStream->s.next_out = static_cast<char*>(buffer);
  m_pStream->s.avail_out = room;
}

uint32_t cbzip2decompressor::GetAvailOut() { return m_pStream->s.avail_out; }

int32_t cbzip2decompressor::Decompress() {
  if (!m_bActive) return BZ_SEQUENCE_ERROR;
  // The library's code is passed on unchanged: 0 while running, 4 at the end of the stream,
  // negative on error.
  return BZ2_bzDecompress(&m_pStream->s);
}

int32_t cbzip2decompressor::End() {
  if (!m_bActive) return BZ_OK;
  // With the flag cleared, a second End, such as the destructor's, returns BZ_OK without calling
  // the library.
  m_bActive = false;
  return BZ2_bzDecompressEnd(&m_pStream->s);
}
