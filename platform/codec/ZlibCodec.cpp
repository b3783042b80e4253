// zlib streams (RFC 1950, with header and Adler-32 trailer) through the installed library.
#include <zlib.h>

#include "platform/codec/Compressor.h"

struct ZlibStream {
  z_stream s{};
  int level = 0;
};

namespace {
// The answer when the stream record is missing (an operation before Init).
constexpr int32_t kNoStream = Z_MEM_ERROR;
}

CZlibCompressor::~CZlibCompressor() { End(); }

int32_t CZlibCompressor::Init(int32_t level, uint32_t /*dictionarySize*/) {
  End();
  m_pStream = new ZlibStream;
  m_pStream->level = level;
  const int rc = deflateInit(&m_pStream->s, level);
  if (rc != Z_OK) {
    delete m_pStream;
    m_pStream = nullptr;
  }
  return rc;
}

int32_t CZlibCompressor::Reset() {
  if (!m_pStream) return kNoStream;
  return deflateReset(&m_pStream->s);
}

int32_t CZlibCompressor::End() {
  if (!m_pStream) return Z_OK;
  const int rc = deflateEnd(&m_pStream->s);
  delete m_pStream;
  m_pStream = nullptr;
  // A stream ended before it finished answers Z_DATA_ERROR; its memory is freed all the same.
  return rc;
}

int32_t CZlibCompressor::Compress(BOOL finish) {
  if (!m_pStream) return kNoStream;
  return deflate(&m_pStream->s, finish ? Z_FINISH : Z_NO_FLUSH);
}

void CZlibCompressor::SetInput(const void* data, uint32_t length) {
  if (!m_pStream) return;
  m_pStream->s.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  m_pStream->s.avail_in = length;
}

void CZlibCompressor::SetOutput(void* buffer, uint32_t room) {
  if (!m_pStream) return;
  m_pStream->s.next_out = static_cast<Bytef*>(buffer);
  m_pStream->s.avail_out = room;
}

uint8_t* CZlibCompressor::GetNextOut() { return m_pStream ? m_pStream->s.next_out : nullptr; }
uint32_t CZlibCompressor::GetAvailIn() { return m_pStream ? m_pStream->s.avail_in : 0; }
uint32_t CZlibCompressor::GetAvailOut() { return m_pStream ? m_pStream->s.avail_out : 0; }

const char* CZlibCompressor::GetErrorText(int32_t code) {
  switch (code) {
    case -2: return "invalid stream - bad call";
    case -3: return "data error";
    case -4: return "not enough memory";
    case -5: return "buffer error - bad call";
    case -6: return "version error";
    default: return "unknown error";
  }
}

czlibdecompressor::czlibdecompressor() : m_pStream(new ZlibStream) {}

czlibdecompressor::~czlibdecompressor() {
  End();
  delete m_pStream;
}

int32_t czlibdecompressor::Init() {
  End();
  m_pStream->s = z_stream{};
  const int rc = inflateInit(&m_pStream->s);
  m_bActive = (rc == Z_OK);
  return rc;
}

int32_t czlibdecompressor::Reset() {
  if (!m_bActive) return Init();
  return inflateReset(&m_pStream->s);
}

void czlibdecompressor::SetInput(const void* data, uint32_t length) {
  m_pStream->s.next_in = static_cast<Bytef*>(const_cast<void*>(data));
  m_pStream->s.avail_in = length;
}

void czlibdecompressor::SetOutput(void* buffer, uint32_t room) {
  m_pStream->s.next_out = static_cast<Bytef*>(buffer);
  m_pStream->s.avail_out = room;
}

uint32_t czlibdecompressor::GetAvailOut() { return m_pStream->s.avail_out; }
uint32_t czlibdecompressor::GetAvailIn() { return m_pStream->s.avail_in; }

int32_t czlibdecompressor::Decompress() {
  if (!m_bActive) return Z_STREAM_ERROR;
  return inflate(&m_pStream->s, Z_NO_FLUSH);
}

int32_t czlibdecompressor::End() {
  if (!m_bActive) return Z_OK;
  m_bActive = false;
  return inflateEnd(&m_pStream->s);
}
