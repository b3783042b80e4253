// Little-endian values written to and read from a scan-result stream, one Write or Read per
// value, so that readers take them back in the sizes they were written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "model/store/RSData.h"

namespace nvk::rs {

template <typename T>
void PutLE(uint8_t* out, T value) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  const U u = static_cast<U>(value);
  for (size_t i = 0; i < sizeof(T); ++i) out[i] = static_cast<uint8_t>(u >> (8 * i));
}

template <typename T>
T GetLE(const uint8_t* in) {
  static_assert(std::is_integral_v<T>);
  using U = std::make_unsigned_t<T>;
  U u = 0;
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>(u | static_cast<U>(in[i]) << (8 * i));
  return static_cast<T>(u);
}

template <typename T>
void Write(IRSData* pData, T value) {
  uint8_t b[sizeof(T)];
  PutLE(b, value);
  pData->Write(b, sizeof(T));
}

template <typename T>
T Read(IRSData* pData) {
  uint8_t b[sizeof(T)];
  pData->Read(b, sizeof(T));
  return GetLE<T>(b);
}

}  // namespace nvk::rs
