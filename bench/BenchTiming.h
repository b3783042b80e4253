// Timing for the bench programs that compare a scan with plain reads: wall and processor
// clocks, the shell commands that make their images, and a builder that only counts what the
// scan found (so that building a tree costs nothing in the measure).
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "model/nodes/FileNode.h"
#include "tests/model/ScanFakes.h"

using Clock = std::chrono::steady_clock;

inline double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Processor time of the process (user and system), which a busy machine disturbs less than
// the wall clock.
inline double CpuNow() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

// Runs a shell command; a failure is told on stderr and its status returned.
inline int RunCommand(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc != 0) std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
  return rc;
}

// Takes the found entries and deletes them at once, counting them.
class CountingBuilder : public nvk::test::NullBuilder {
 public:
  CountingBuilder() : NullBuilder(0) {}
  BOOL AddRootNode(CFileSystemNode* root) override {
    CFileNode::DeleteNode(root);
    return 1;
  }
  BOOL AddFoundEntry(CFileNode* node, uint32_t, uint32_t* error) override {
    if (error != nullptr) *error = 0;
    ++entries;
    CFileNode::DeleteNode(node);
    return 1;
  }
  uint64_t GetFileCount() override { return entries; }
  uint64_t entries = 0;
};
