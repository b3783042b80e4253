// Block compressors and decompressors chosen by method id: 1 bzip2, 2 zlib, 3 LZMA.
//
// Calling order kept by every user, one block at a time:
//   decompression: Init; SetInput(whole block); SetOutput(destination, capacity); Decompress;
//     the output length is capacity - GetAvailOut(); End. One object serves many blocks in turn.
//   compression: Init(level, dictionary); SetInput(block); while GetAvailIn() != 0 {
//     SetOutput(next, room); Compress(false) (stop when negative); next = GetNextOut(),
//     room = GetAvailOut() }; Compress(true); output length = capacity - GetAvailOut(); End.
// No operation throws or logs; errors are negative codes that GetErrorText names.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>

#include "base/WinTypes.h"

enum : int32_t {
  COMPRESSOR_BZIP2 = 1,
  COMPRESSOR_ZLIB = 2,
  COMPRESSOR_LZMA = 3,
};

class ICompressor {
 public:
  virtual ~ICompressor() = default;
  virtual int32_t Init(int32_t level, uint32_t dictionarySize) = 0;
  virtual int32_t End() = 0;
  virtual int32_t Compress(BOOL finish) = 0;
  virtual void SetInput(const void* data, uint32_t length) = 0;
  virtual void SetOutput(void* buffer, uint32_t room) = 0;
  virtual uint8_t* GetNextOut() = 0;
  virtual uint32_t GetAvailIn() = 0;
  virtual uint32_t GetAvailOut() = 0;
  virtual const char* GetName() = 0;
  virtual const char* GetErrorText(int32_t code) = 0;
};

class IDecompressor {
 public:
  virtual ~IDecompressor() = default;
  virtual int32_t Init() = 0;
  virtual void SetInput(const void* data, uint32_t length) = 0;
  virtual void SetOutput(void* buffer, uint32_t room) = 0;
  virtual uint32_t GetAvailOut() = 0;
  // Negative on error; otherwise the method's own "running" (0) or "stream end" code
  // (bzip2 4, zlib 1, LZMA 1).
  virtual int32_t Decompress() = 0;
  virtual int32_t End() = 0;
};

// A new object for ids 1, 2, 3; null for any other id.
ICompressor* CreateCompressor(int32_t id);
IDecompressor* CreateDecompressor(int32_t id);
// Null is ignored.
void DestroyCompressor(ICompressor* compressor);
void DestroyDecompressor(IDecompressor* decompressor);

// The code with which each method's Decompress reports a complete stream.
int32_t DecompressStreamEndCode(int32_t id);

// The libraries' stream records, kept out of this header.
struct Bzip2Stream;
struct ZlibStream;

class CBzip2Compressor final : public ICompressor {
 public:
  CBzip2Compressor() = default;
  ~CBzip2Compressor() override;
  CBzip2Compressor(const CBzip2Compressor&) = delete;
  CBzip2Compressor& operator=(const CBzip2Compressor&) = delete;
  int32_t Init(int32_t level, uint32_t dictionarySize) override;
  int32_t End() override;
  int32_t Compress(BOOL finish) override;
  void SetInput(const void* data, uint32_t length) override;
  void SetOutput(void* buffer, uint32_t room) override;
  uint8_t* GetNextOut() override;
  uint32_t GetAvailIn() override;
  uint32_t GetAvailOut() override;
  const char* GetName() override { return "bzip2"; }
  const char* GetErrorText(int32_t code) override;

 private:
  Bzip2Stream* m_pStream = nullptr;
  int m_nLastResult = 0;
};

class CZlibCompressor final : public ICompressor {
 public:
  CZlibCompressor() = default;
  ~CZlibCompressor() override;
  CZlibCompressor(const CZlibCompressor&) = delete;
  CZlibCompressor& operator=(const CZlibCompressor&) = delete;
  int32_t Init(int32_t level, uint32_t dictionarySize) override;
  int32_t End() override;
  int32_t Compress(BOOL finish) override;
  void SetInput(const void* data, uint32_t length) override;
  void SetOutput(void* buffer, uint32_t room) override;
  uint8_t* GetNextOut() override;
  uint32_t GetAvailIn() override;
  uint32_t GetAvailOut() override;
  const char* GetName() override { return "zlib"; }
  const char* GetErrorText(int32_t code) override;
  // Starts a new stream with the settings of the last Init, keeping the library's state
  // allocated: the output is byte for byte that of End followed by Init.
  int32_t Reset();

 private:
  ZlibStream* m_pStream = nullptr;
};

// The SDK encoder pulls its input and pushes its output through callbacks; it runs on a worker
// thread that hands control back to the caller whenever it needs more input or output room, so
// that the caller can keep the buffer-by-buffer calling order above. Exactly one of the two
// threads runs inside the object at any time.
class CLZMACompressor final : public ICompressor {
 public:
  CLZMACompressor();
  ~CLZMACompressor() override;
  CLZMACompressor(const CLZMACompressor&) = delete;
  CLZMACompressor& operator=(const CLZMACompressor&) = delete;
  int32_t Init(int32_t level, uint32_t dictionarySize) override;
  int32_t End() override;
  int32_t Compress(BOOL finish) override;
  void SetInput(const void* data, uint32_t length) override;
  void SetOutput(void* buffer, uint32_t room) override;
  uint8_t* GetNextOut() override;
  uint32_t GetAvailIn() override;
  uint32_t GetAvailOut() override;
  const char* GetName() override { return "lzma"; }
  const char* GetErrorText(int32_t code) override;

  struct StreamGlue;  // the SDK's callback records, pointing back at this object

 private:
  static int GlueRead(void* self, void* buffer, size_t* size);
  static size_t GlueWrite(void* self, const void* data, size_t size);
  void WorkerMain();
  // Called on the worker: hands control to the caller and waits until it comes back.
  // False when the wait was ended because the stream is being torn down.
  bool YieldToCaller();
  int ReadInput(void* buffer, size_t* size);
  size_t WriteOutput(const void* data, size_t size);

  void* m_pEncoder = nullptr;
  StreamGlue* m_pGlue = nullptr;
  std::thread m_worker;
  std::mutex m_lock;
  std::condition_variable m_wake;
  bool m_bYielded = false;   // auto-reset "yield" event
  bool m_bResumed = false;   // auto-reset "resume" event
  bool m_bWorkerEnded = false;
  const uint8_t* m_pIn = nullptr;
  uint32_t m_nIn = 0;
  uint8_t* m_pOut = nullptr;
  uint32_t m_nOut = 0;
  int32_t m_nResult = 0;
  bool m_bFinish = false;
  bool m_bDone = true;
};

class cbzip2decompressor final : public IDecompressor {
 public:
  cbzip2decompressor();
  ~cbzip2decompressor() override;
  cbzip2decompressor(const cbzip2decompressor&) = delete;
  cbzip2decompressor& operator=(const cbzip2decompressor&) = delete;
  int32_t Init() override;
  void SetInput(const void* data, uint32_t length) override;
  void SetOutput(void* buffer, uint32_t room) override;
  uint32_t GetAvailOut() override;
  int32_t Decompress() override;
  int32_t End() override;

 private:
  Bzip2Stream* m_pStream;
  bool m_bActive = false;
};

class czlibdecompressor final : public IDecompressor {
 public:
  czlibdecompressor();
  ~czlibdecompressor() override;
  czlibdecompressor(const czlibdecompressor&) = delete;
  czlibdecompressor& operator=(const czlibdecompressor&) = delete;
  int32_t Init() override;
  void SetInput(const void* data, uint32_t length) override;
  void SetOutput(void* buffer, uint32_t room) override;
  uint32_t GetAvailOut() override;
  int32_t Decompress() override;
  int32_t End() override;
  // Starts a new stream keeping the library's state allocated (same result as End + Init).
  int32_t Reset();
  // Compressed bytes not consumed: stray bytes behind a complete stream show here.
  uint32_t GetAvailIn();

 private:
  ZlibStream* m_pStream;
  bool m_bActive = false;
};

// The caller's output area serves as the decoder's window, so a stream is decoded into one
// output area (more input may follow in further SetInput/Decompress calls); no window is sized
// from the stream's own dictionary field.
class clzmadecompressor final : public IDecompressor {
 public:
  clzmadecompressor();
  ~clzmadecompressor() override;
  clzmadecompressor(const clzmadecompressor&) = delete;
  clzmadecompressor& operator=(const clzmadecompressor&) = delete;
  int32_t Init() override;
  void SetInput(const void* data, uint32_t length) override;
  void SetOutput(void* buffer, uint32_t room) override;
  uint32_t GetAvailOut() override;
  int32_t Decompress() override;
  int32_t End() override;

  struct State;

 private:
  State* m_pState;
};
