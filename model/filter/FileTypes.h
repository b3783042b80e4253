// The file-type vocabulary: every type id's extension and description, the map from an extension
// back to its id, and the record of a named file that a file-system scanner saw.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "model/nodes/Types.h"

constexpr uint32_t kFileTypeTableSize = 2000;
constexpr uint32_t kFirstUserFileType = 1000;
constexpr uint32_t kLastCarvedBuiltinType = 73;
// A user-defined extension keeps up to 16 characters (a built-in one has at most 5).
constexpr size_t kUserExtensionChars = 16;

// Extension (up to 5 characters for the built-in types, 16 for the user-defined ones) and description (empty for
// 74 and the user-defined types) of a type id; empty texts for an id outside the table.
const char* GetFileTypeExtension(uint32_t typeId);
const char* GetFileTypeDescription(uint32_t typeId);
// Registers the extension of a user-defined type (ids 1000 to 1999; cut to 16 characters). It
// never enters the extension map.
bool RegisterUserFileType(uint32_t typeId, const char* extension);

// A handle on the process-wide extension map of ids 1 to 73 (keys compared without case).
class CFileTypeMap {
 public:
  CFileTypeMap();
  // The type of the name's extension (1 to 4 characters after the last '.'), 0 when none.
  uint16_t FindTypeA(const char* name, uint8_t length) const;
  uint16_t FindTypeW(const char16_t* name, uint8_t length) const;
  // The type of an extension, 0 when unknown.
  uint16_t FindType(const char16_t* extension, uint8_t length) const;
};

// The 0 to 4 characters after the last '.' of a name of at least 3 characters (not a leading
// dot); each narrow byte is widened as it is copied. out must hold 4 units and is not
// terminated.
BOOL ExtractExtensionA(const char* name, uint8_t length, char16_t* out, uint8_t* outLength);
BOOL ExtractExtensionW(const char16_t* name, uint8_t length, char16_t* out, uint8_t* outLength);

class CFileTypeClusterInfo {
 public:
  CFileTypeClusterInfo() = default;
  CFileTypeClusterInfo(uint32_t typeId, int64_t cluster, int64_t sector)
      : typeId(typeId), cluster(cluster), sector(sector) {}

  uint32_t GetTypeId() const { return typeId; }
  int64_t GetCluster() const { return cluster; }
  int64_t GetSector() const { return sector; }

  // 1 and the record filled when the name's extension has a type and cluster and sector are
  // not negative; otherwise 0 and the record unchanged.
  BOOL SetA(const char* name, uint8_t length, int64_t cluster, int64_t sector);
  BOOL SetW(const char16_t* name, uint8_t length, int64_t cluster, int64_t sector);

 private:
  uint32_t typeId = 0;
  // First data cluster, counted from the partition's first data cluster.
  int64_t cluster = -1;
  // Sector of the file's directory entry or record.
  int64_t sector = -1;
};
