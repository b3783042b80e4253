#include "storage/StorageDevice.h"

IStorageDevice::~IStorageDevice() = default;

// Interim: the 512-byte view arrives with the sector devices.
IStorageDevice* IStorageDevice::Get512ByteSectorDevice() {
  return GetSectorSize() == 512 ? this : nullptr;
}
