// The browser model under a large feed (see BrowserFeedBench.h): a million found entries through
// the tree builder and the scan driver's proxy into the browser, against a counting sink.
//
//   browser_model_bench feed [--entries N] [--rounds R] [--no-ui]
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/BrowserFeedBench.h"

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "feed") != 0) {
    std::printf("usage: browser_model_bench feed [--entries N] [--rounds R] [--no-ui]\n"
                "Files N found entries (default 1000000) of a generated volume tree through the tree builder\n"
                "and the scan driver's proxy into the browser model, and into a counting sink; prints\n"
                "key=value lines: the feed ratio (best of R rounds each, default 3), the browser's own\n"
                "placement of the same nodes without the builder against the builder, the memory the\n"
                "browser adds per entry, the insertions the views applied per node, a root click and a\n"
                "commit against a plain walk. --no-ui drains the view events after the feed instead of\n"
                "on a thread of their own.\n");
    return 0;
  }
  size_t total = 1000000;
  bool drainingThread = true;
  int rounds = 3;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--entries") == 0 && i + 1 < argc) total = std::strtoull(argv[++i], nullptr, 10);
    else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) rounds = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--no-ui") == 0) drainingThread = false;
  }
  nvk::bench::RunMillionFeed(total, drainingThread, rounds);
  return 0;
}
