#include "model/scan/ScanOptions.h"
#include "storage/StorageDevice.h"

#include <gtest/gtest.h>

// The devices below the model read the skip switch from the scan options.
TEST(ScanOptionSources, DevicesFollowTheSkipSwitch) {
  CScanOptions* options = GetScanOptions();
  const uint32_t saved = options->bSkipUnreadableSectors;
  options->bSkipUnreadableSectors = 0;
  EXPECT_FALSE(nvk::storage::GetSkipUnreadableSectors());
  options->bSkipUnreadableSectors = 1;
  EXPECT_TRUE(nvk::storage::GetSkipUnreadableSectors());
  options->bSkipUnreadableSectors = saved;
}
