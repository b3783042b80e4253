// LZMA streams through the SDK's C encoder and decoder: five property bytes, the range-coded
// data ending with the end marker, and no size field.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <system_error>

#include "platform/ThreadStart.h"
#include "platform/codec/Compressor.h"

extern "C" {
#include <lzma/LzmaDec.h>
#include <lzma/LzmaEnc.h>
}

namespace {

void* SdkAlloc(void* /*self*/, size_t size) { return size == 0 ? nullptr : std::malloc(size); }
void SdkFree(void* /*self*/, void* address) { std::free(address); }
ISzAlloc g_sdkAlloc = {SdkAlloc, SdkFree};

// The SDK documents 4 KiB as the smallest dictionary its encoder is built for.
constexpr uint32_t kMinDictionary = 1u << 12;
constexpr int kFastBytes = 64;
constexpr int kAlgorithm = 2;

// Results of the compressor (GetErrorText names them).
constexpr int32_t kBadCall = -1;
constexpr int32_t kInitFailed = -2;
constexpr int32_t kThreadError = -3;
constexpr int32_t kIoError = -4;
constexpr int32_t kNoMemory = -5;

}  // namespace

struct CLZMACompressor::StreamGlue {
  struct In {
    ISeqInStream vt;  // first: the SDK hands this address back to the callback
    CLZMACompressor* owner;
  } in;
  struct Out {
    ISeqOutStream vt;
    CLZMACompressor* owner;
  } out;
};

CLZMACompressor::CLZMACompressor()
    : m_pEncoder(LzmaEnc_Create(&g_sdkAlloc)), m_pGlue(new StreamGlue) {
  m_pGlue->in.vt.Read = GlueRead;
  m_pGlue->in.owner = this;
  m_pGlue->out.vt.Write = GlueWrite;
  m_pGlue->out.owner = this;
}

CLZMACompressor::~CLZMACompressor() {
  End();
  if (m_pEncoder) LzmaEnc_Destroy(m_pEncoder, &g_sdkAlloc, &g_sdkAlloc);
  delete m_pGlue;
}

int32_t CLZMACompressor::Init(int32_t /*level*/, uint32_t dictionarySize) {
  End();
  m_nResult = 0;
  m_bFinish = false;
  m_bDone = false;
  if (!m_pEncoder) {
    m_bDone = true;
    return kInitFailed;
  }
  CLzmaEncProps props;
  LzmaEncProps_Init(&props);
  props.algo = kAlgorithm;
  props.dictSize = std::max(dictionarySize, kMinDictionary);
  props.fb = kFastBytes;
  props.writeEndMark = 1;
  props.numThreads = 1;
  if (LzmaEnc_SetProps(m_pEncoder, &props) != SZ_OK) {
    m_bDone = true;
    return kInitFailed;
  }
  return 0;
}

int32_t CLZMACompressor::Compress(BOOL finish) {
  std::unique_lock<std::mutex> guard(m_lock);
  if (m_bDone) return finish ? 0 : kBadCall;
  m_bFinish = finish != 0;
  if (!m_worker.joinable()) {
    try {
      m_worker = nvk::platform::StartThread(&CLZMACompressor::WorkerMain, this);
    } catch (const std::system_error&) {
      m_bDone = true;
      return kInitFailed;
    }
  } else {
    m_bResumed = true;
    m_wake.notify_all();
  }
  m_wake.wait(guard, [this] { return m_bYielded || m_bWorkerEnded; });
  if (!m_bYielded) {
    // The worker ended without handing control back.
    m_bDone = true;
    m_bResumed = true;
    m_wake.notify_all();
    return kThreadError;
  }
  m_bYielded = false;
  return m_bDone ? m_nResult : 0;
}

void CLZMACompressor::WorkerMain() {
  SRes rc = SZ_OK;
  bool failed = false;
  try {
    Byte props[LZMA_PROPS_SIZE];
    SizeT propsSize = sizeof(props);
    rc = LzmaEnc_WriteProperties(m_pEncoder, props, &propsSize);
    if (rc == SZ_OK && WriteOutput(props, propsSize) != propsSize) rc = SZ_ERROR_WRITE;
    if (rc == SZ_OK) {
      rc = LzmaEnc_Encode(m_pEncoder, &m_pGlue->out.vt, &m_pGlue->in.vt, nullptr, &g_sdkAlloc,
                          &g_sdkAlloc);
    }
  } catch (const std::bad_alloc&) {
    // Out of memory (the program's allocation failure is a bad_alloc) is not a failed stream: it
    // leaves the thread for the crash handler.
    throw;
  } catch (...) {
    failed = true;
  }
  std::lock_guard<std::mutex> guard(m_lock);
  if (failed) {
    if (m_nResult == 0) m_nResult = kIoError;
  } else if (rc == SZ_OK) {
    m_nResult = 1;
  } else if (m_nResult == 0) {
    m_nResult = (rc == SZ_ERROR_MEM) ? kNoMemory : kIoError;
  }
  m_bDone = true;
  m_bYielded = true;
  m_bWorkerEnded = true;
  m_wake.notify_all();
}

bool CLZMACompressor::YieldToCaller() {
  std::unique_lock<std::mutex> guard(m_lock);
  // Once the stream is being torn down nobody resumes the worker: the encoder may call back
  // several times before it notices the failure.
  if (m_bDone) return false;
  m_bYielded = true;
  m_wake.notify_all();
  m_wake.wait(guard, [this] { return m_bResumed; });
  m_bResumed = false;
  return !m_bDone;
}

int CLZMACompressor::ReadInput(void* buffer, size_t* size) {
  const size_t wanted = *size;
  *size = 0;
  if (wanted == 0) return SZ_OK;
  for (bool yielded = false;; yielded = true) {
    const size_t n = std::min<size_t>(wanted, m_nIn);
    if (n > 0) {
      std::memcpy(buffer, m_pIn, n);
      m_pIn += n;
      m_nIn -= static_cast<uint32_t>(n);
      *size = n;
      return SZ_OK;
    }
    // An empty answer tells the encoder that the data have ended.
    if (m_bFinish) return SZ_OK;
    if (yielded || !YieldToCaller()) return SZ_ERROR_READ;
  }
}

size_t CLZMACompressor::WriteOutput(const void* data, size_t size) {
  const auto* from = static_cast<const uint8_t*>(data);
  size_t written = 0;
  for (bool yielded = false;; yielded = true) {
    const size_t n = std::min<size_t>(size - written, m_nOut);
    if (n > 0) {
      std::memcpy(m_pOut, from + written, n);
      m_pOut += n;
      m_nOut -= static_cast<uint32_t>(n);
      written += n;
      yielded = false;
    }
    if (written == size) return written;
    // A short count makes the encoder stop with a write error.
    if (yielded || !YieldToCaller()) return written;
  }
}

int32_t CLZMACompressor::End() {
  if (m_worker.joinable()) {
    {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_bDone) {
        m_nIn = 0;
        m_nOut = 0;
        m_bDone = true;
        m_bResumed = true;
        m_wake.notify_all();
      }
    }
    m_worker.join();
  }
  m_bDone = true;
  m_bYielded = false;
  m_bResumed = false;
  m_bWorkerEnded = false;
  m_pIn = nullptr;
  m_nIn = 0;
  m_pOut = nullptr;
  m_nOut = 0;
  return 0;
}

void CLZMACompressor::SetInput(const void* data, uint32_t length) {
  m_pIn = static_cast<const uint8_t*>(data);
  m_nIn = data ? length : 0;
}

void CLZMACompressor::SetOutput(void* buffer, uint32_t room) {
  m_pOut = static_cast<uint8_t*>(buffer);
  m_nOut = buffer ? room : 0;
}

uint8_t* CLZMACompressor::GetNextOut() { return m_pOut; }
uint32_t CLZMACompressor::GetAvailIn() { return m_nIn; }
uint32_t CLZMACompressor::GetAvailOut() { return m_nOut; }

const char* CLZMACompressor::GetErrorText(int32_t code) {
  switch (code) {
    case -1: return "bad call";
    case -2: return "initialization failed";
    case -3: return "thread synchronization error";
    case -4: return "input/output error";
    case -5: return "not enough memory";
    default: return "unknown error";
  }
}

int CLZMACompressor::GlueRead(void* self, void* buffer, size_t* size) {
  return static_cast<StreamGlue::In*>(self)->owner->ReadInput(buffer, size);
}

size_t CLZMACompressor::GlueWrite(void* self, const void* data, size_t size) {
  return static_cast<StreamGlue::Out*>(self)->owner->WriteOutput(data, size);
}

// ---------------------------------------------------------------------------------------------

struct clzmadecompressor::State {
  CLzmaDec dec;
  Byte props[LZMA_PROPS_SIZE] = {};
  unsigned propsHeld = 0;
  bool initialised = false;  // Init was called
  bool decoding = false;     // properties read, decoder set up on the output area
  bool finished = false;
  bool failed = false;
  bool overflowed = false;  // the area filled up before the end marker
  const Byte* in = nullptr;
  uint32_t inLeft = 0;
  Byte* out = nullptr;
  uint32_t room = 0;
};

namespace {
constexpr int32_t kLzmaNeedMore = 0;
constexpr int32_t kLzmaEnd = 1;
constexpr int32_t kLzmaDataError = -1;
}  // namespace

clzmadecompressor::clzmadecompressor() : m_pState(new State) { LzmaDec_Construct(&m_pState->dec); }

clzmadecompressor::~clzmadecompressor() {
  LzmaDec_FreeProbs(&m_pState->dec, &g_sdkAlloc);
  delete m_pState;
}

int32_t clzmadecompressor::Init() {
  State& s = *m_pState;
  s.propsHeld = 0;
  s.initialised = true;
  s.decoding = false;
  s.finished = false;
  s.failed = false;
  s.overflowed = false;
  return 0;
}

void clzmadecompressor::SetInput(const void* data, uint32_t length) {
  m_pState->in = static_cast<const Byte*>(data);
  m_pState->inLeft = data ? length : 0;
}

void clzmadecompressor::SetOutput(void* buffer, uint32_t room) {
  State& s = *m_pState;
  // The output area is the decoder's window: matches reach back into it. A stream that has
  // started cannot move to another area, so that is refused rather than decoded wrongly.
  if (s.decoding && s.dec.dicPos > 0 && (buffer != s.out || room != s.room)) s.failed = true;
  s.out = static_cast<Byte*>(buffer);
  s.room = buffer ? room : 0;
  if (s.decoding && !s.failed) {
    s.dec.dic = s.out;
    s.dec.dicBufSize = s.room;
  }
}

uint32_t clzmadecompressor::GetAvailOut() {
  const State& s = *m_pState;
  if (!s.decoding) return s.room;
  return s.room - static_cast<uint32_t>(std::min<SizeT>(s.dec.dicPos, s.room));
}

int32_t clzmadecompressor::Decompress() {
  State& s = *m_pState;
  if (!s.initialised || s.failed) return kLzmaDataError;
  if (s.finished) return kLzmaEnd;
  while (s.propsHeld < LZMA_PROPS_SIZE && s.inLeft > 0) {
    s.props[s.propsHeld++] = *s.in++;
    --s.inLeft;
  }
  if (s.propsHeld < LZMA_PROPS_SIZE) return kLzmaNeedMore;
  if (!s.decoding) {
    // Only the probability tables are allocated (their size is bounded by lc and lp); the
    // dictionary size field of the stream sizes nothing.
    if (LzmaDec_AllocateProbs(&s.dec, s.props, LZMA_PROPS_SIZE, &g_sdkAlloc) != SZ_OK) {
      s.failed = true;
      return kLzmaDataError;
    }
    LzmaDec_Init(&s.dec);
    s.dec.dic = s.out;
    s.dec.dicBufSize = s.room;
    s.dec.dicPos = 0;
    s.decoding = true;
  }
  if (s.overflowed) return kLzmaNeedMore;
  SizeT consumed = s.inLeft;
  ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
  // Finishing at the end of the area makes the decoder look for the end marker when the plain
  // data fill the area exactly; anything else there means the stream does not fit.
  const SRes rc = LzmaDec_DecodeToDic(&s.dec, s.dec.dicBufSize, s.in, &consumed, LZMA_FINISH_END, &status);
  s.in += consumed;
  s.inLeft -= static_cast<uint32_t>(consumed);
  if (rc != SZ_OK) {
    if (s.dec.dicPos >= s.dec.dicBufSize) {
      // Not an error of the data: the area is full and the stream goes on. Reported like the
      // other methods report a full area: not complete.
      s.overflowed = true;
      return kLzmaNeedMore;
    }
    s.failed = true;
    return kLzmaDataError;
  }
  if (status == LZMA_STATUS_FINISHED_WITH_MARK) {
    s.finished = true;
    return kLzmaEnd;
  }
  return kLzmaNeedMore;
}

int32_t clzmadecompressor::End() { return 0; }
