// The libFuzzer entry of one picture driver, chosen by NVK_FUZZ_TARGET when the fuzzer is built.
#include "fuzz/pictures/PictureFuzzDrivers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) { return nvk::fuzz::NVK_FUZZ_TARGET(data, size); }
