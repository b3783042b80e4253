// Reads the camera make, model and capture time from a JPEG's Exif segment, in memory.
#pragma once

#include <cstdint>
#include <vector>

#include "model/nodes/Types.h"

struct CExifInfo {
  char cameraMake[32] = {};
  char cameraModel[40] = {};
  char dateTime[20] = {};
};

class CExifReader {
 public:
  // s: the segment's bytes from its "Exif" signature on; L: the segment length as stored;
  // held: how many bytes from s the caller really has (the parse never reads past either).
  BOOL ParseExifSegment(const uint8_t* s, uint16_t L, size_t held, CExifInfo* info);

  // Nesting bound of directories (Exif, interoperability and next links each count one).
  static constexpr int kMaxDepth = 32;

 private:
  BOOL ParseExifDirectory(uint64_t dir, CExifInfo* info, int depth);
  // Values in the parse's byte order; false when the full width is not inside the data.
  bool ExifRead16(uint64_t at, uint32_t* out) const;
  bool ExifRead32(uint64_t at, uint32_t* out) const;
  BOOL Fail(const char* why);

  const uint8_t* tiff = nullptr;
  uint64_t length = 0;
  bool bigEndian = false;
  std::vector<uint64_t> underWay;
};

// The whole segment, as the JPEG analyser calls it.
BOOL ParseExifSegment(const uint8_t* s, uint16_t L, size_t held, CExifInfo* info);
