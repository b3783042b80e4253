/*
 * Maps a method id to new codec objects and to the code that marks a complete stream, so a new
 * method needs a case in all three switches.
 */
#include "platform/codec/Compressor.h"

ICompressor* CreateCompressor(int32_t id) {
  switch (id) {
    case COMPRESSOR_BZIP2: return new CBzip2Compressor;
    case COMPRESSOR_ZLIB: return new CZlibCompressor;
    case COMPRESSOR_LZMA: return new CLZMACompressor;
    default: return nullptr;
  }
}

IDecompressor* CreateDecompressor(int32_t id) {
  switch (id) {
    case COMPRESSOR_BZIP2: return new cbzip2decompressor;
    case COMPRESSOR_ZLIB: return new czlibdecompressor;
    case COMPRESSOR_LZMA: return new clzmadecompressor;
    default: return nullptr;
  }
}

// The interface's virtual destructor makes the concrete codec's own destructor run.
void DestroyCompressor(ICompressor* compressor) { delete compressor; }
void DestroyDecompressor(IDecompressor* decompressor) { delete decompressor; }

int32_t DecompressStreamEndCode(int32_t id) {
  switch (id) {
    case COMPRESSOR_BZIP2: return 4;
    case COMPRESSOR_ZLIB: return 1;
    case COMPRESSOR_LZMA: return 1;
    default: return -1;
  }
}
