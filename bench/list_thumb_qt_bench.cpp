// Thumbnails from a large photo: the window layer's decoder making a box thumbnail of a
// 6000 x 4000 JPEG (scaled while reading) against a full decode of the same file, with the peak
// memory each adds (each measured in a child of its own). Prints key=value lines.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "file_browser/FileListLoaders.h"
#include "file_browser/readers/pictures/ImageDecoder.h"

namespace {

using Clock = std::chrono::steady_clock;

// One decode in a fresh process of this program (a forked child of a process that already ran
// the toolkit's reader threads may hang), so that its peak memory is its own.
void Measure(const char* self, const char* key, const std::string& path, int width, int height) {
  const std::string cmd = std::string(self) + " measure " + key + " " + path + " " + std::to_string(width) + " " +
                          std::to_string(height);
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return;
  char buf[256];
  while (std::fgets(buf, sizeof(buf), p) != nullptr) std::fputs(buf, stdout);
  ::pclose(p);
}

int MeasureChild(char** argv) {
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  nvk::gui::QtImageDecoder decoder;
  nvk::platform::ArgbImage out;
  const auto t = Clock::now();
  const bool ok = decoder.Decode(argv[3], "jpg", std::atoi(argv[4]), std::atoi(argv[5]), &out);
  const double s = std::chrono::duration<double>(Clock::now() - t).count();
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  std::printf("%s_ok=%d %s_s=%.4f %s_peak_added_kib=%ld\n", argv[2], ok ? 1 : 0, argv[2], s, argv[2],
              after.ru_maxrss - before.ru_maxrss);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::strcmp(argv[1], "measure") == 0) return MeasureChild(argv);
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
    std::printf("usage: list_thumb_qt_bench run [--photo PATH]\n"
                "  without --photo a 6000 x 4000 JPEG is made with ImageMagick's convert.\n");
    return 0;
  }
  std::string photo;
  bool made = false;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--photo") == 0) photo = argv[i + 1];
  }
  if (photo.empty()) {
    photo = "/tmp/list_thumb_bench_" + std::to_string(::getpid()) + ".jpg";
    const std::string cmd = "convert -size 6000x4000 gradient:red-blue -quality 90 " + photo;
    if (std::system(cmd.c_str()) != 0) return 1;
    made = true;
  }
  int tw = 0, th = 0;
  FileSelCtrl::ThumbnailSize(6000, 4000, &tw, &th);
  double thumb = 0, full = 0;
  for (int round = 0; round < 3; ++round) {
    nvk::gui::QtImageDecoder decoder;
    nvk::platform::ArgbImage out;
    auto t = Clock::now();
    decoder.Decode(photo, "jpg", tw, th, &out);
    thumb += std::chrono::duration<double>(Clock::now() - t).count();
    t = Clock::now();
    decoder.Decode(photo, "jpg", 6000, 4000, &out);
    full += std::chrono::duration<double>(Clock::now() - t).count();
  }
  std::printf("thumb_w=%d thumb_h=%d thumb_s=%.4f full_s=%.4f thumb_ratio=%.3f\n", tw, th, thumb / 3, full / 3,
              thumb / full);
  std::fflush(stdout);
  Measure(argv[0], "thumb", photo, tw, th);
  Measure(argv[0], "full", photo, 6000, 4000);
  if (made) std::remove(photo.c_str());
  return 0;
}
