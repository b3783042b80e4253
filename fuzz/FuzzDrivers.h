// One entry per reader of hostile files, in the form libFuzzer calls: the bytes of one input.
// The fuzzers (built with NVK_FUZZ under clang) call them, and so does the normal suite, which
// replays the seed corpora and damaged copies of them through each entry.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nvk::fuzz {

int FuzzRtf(const uint8_t* data, size_t size);
int FuzzCompound(const uint8_t* data, size_t size);
int FuzzWordText(const uint8_t* data, size_t size);
int FuzzWorkbookText(const uint8_t* data, size_t size);
int FuzzPackage(const uint8_t* data, size_t size);
int FuzzPaging(const uint8_t* data, size_t size);

struct FuzzDriver {
  const char* name;  // also the folder of its seeds below fuzz/corpus/
  int (*entry)(const uint8_t*, size_t);
};
inline constexpr FuzzDriver kFuzzDrivers[] = {
    {"rtf", FuzzRtf},         {"compound", FuzzCompound}, {"word", FuzzWordText},
    {"workbook", FuzzWorkbookText}, {"package", FuzzPackage}, {"paging", FuzzPaging},
};

}  // namespace nvk::fuzz
