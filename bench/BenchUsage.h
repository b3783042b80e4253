// Bench programs do nothing unless asked: started without "run" they print how to use them.
#pragma once

#include <cstdio>
#include <cstring>

// True when the program should go on: argv[1] was "run", which is taken out so that the rest of
// the arguments (Google Benchmark's flags) pass on unchanged. Otherwise prints the usage.
inline bool TakeRunArgument(int* argc, char** argv, const char* usage) {
  if (*argc < 2 || std::strcmp(argv[1], "run") != 0) {
    std::printf("usage: %s run [benchmark flags]\n%s\n", argv[0], usage);
    return false;
  }
  for (int i = 1; i + 1 < *argc; ++i) argv[i] = argv[i + 1];
  --*argc;
  argv[*argc] = nullptr;
  return true;
}
