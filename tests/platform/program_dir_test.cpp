#include "platform/ProgramDir.h"

#include <gtest/gtest.h>

TEST(ProgramDir, EndsWithSlashAndHonoursOverride) {
  std::string real = GetModuleDir();
  ASSERT_FALSE(real.empty());
  EXPECT_EQ(real.back(), '/');
  nvk::platform::SetModuleDirOverride("/tmp/somewhere");
  EXPECT_EQ(GetModuleDir(), "/tmp/somewhere/");
  nvk::platform::SetModuleDirOverride("");
  EXPECT_EQ(GetModuleDir(), real);
}
