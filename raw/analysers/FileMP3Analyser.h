// MP3 files that begin with an ID3v2 tag: the tag is skipped, then the chain of MPEG audio frames
// is followed until an ID3v1 tag, the next tagged file or a long stretch without a frame. The
// tag's title becomes the carved file's name prefix, its year the metadata text.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>

#include "raw/RawAnalyser.h"
#include "raw/analysers/FileTypeIds.h"

// One 4-byte MPEG audio frame header (MPEG-1, 2 and 2.5, layers I to III).
class CMpegAudioFrameHeader {
 public:
  BOOL Parse(const uint8_t* b);
  uint32_t GetFrameLength() const;
  bool IsMono() const { return channelMode == 3; }

  bool lowSamplingFrequency = false;
  uint32_t versionBits = 0;
  uint32_t layerIndex = 0;
  uint32_t bitrate = 0;
  uint32_t sampleRate = 0;
  uint32_t padding = 0;
  uint32_t channelMode = 0;
  uint32_t emphasis = 0;
};

namespace nvk::raw::mp3 {

// Holds at most this many bytes of title or year (the buffers of 260 with their terminator).
inline constexpr size_t kTextBytes = 259;

// False for a null pointer or a byte with its top bit set.
BOOL ReadSynchsafeSize(const uint8_t* p, uint32_t* size);
// The text of an ID3v2 text frame's data (n bytes, the encoding byte first) as UTF-8 of at most
// 259 bytes, ending at the first zero character. `out` keeps its value for encodings other than
// 0, 1 (with the little-endian mark) and 3, as for a frame too short to hold a mark.
void DecodeId3TextFrame(const uint8_t* d, size_t n, std::string* out);
bool IsZeroFilled(const uint8_t* p, size_t count);
// ISO-8859-1 to UTF-8, up to the first zero byte.
std::string Latin1ToUtf8(const uint8_t* p, size_t n);

}  // namespace nvk::raw::mp3

class FileMP3Analyser : public IRawFileAnalyser {
 public:
  FileMP3Analyser() : IRawFileAnalyser(nvk::raw::kTypeMP3) {}
  BOOL MatchHeader(const uint8_t* pSector, CRawFileInfo* pInfo) override;
  BOOL FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) override;
  std::string GetNamePrefix() override { return namePrefix; }
  std::string GetMetadataText() override { return metadataText; }
  void DeclareFirstBytes(std::bitset<256>& accepted) const override;

 private:
  std::string namePrefix;
  std::string metadataText;
};

IRawFileAnalyser* NewFileMP3Analyser();
