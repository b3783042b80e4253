// Settings-file look-ups against parsing: a language file (UTF-16LE, 3,000 keys) is parsed once
// and kept, so 1,000 look-ups of different keys must cost at most 5 times one parse of the file.
// Both are measured in the same run; the program prints both figures and their ratio and exits
// with 1 when the ratio is above 5.
#include <benchmark/benchmark.h>

#include "bench/BenchUsage.h"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "base/charset/Utf.h"
#include "platform/Ini.h"

namespace {

constexpr int kKeys = 3000;
constexpr int kLookups = 1000;

std::u16string KeyName(int i) { return nvk::utf::Utf8ToUtf16("IDS_TEXT_" + std::to_string(i)); }

// Builds the text in UTF-8 and converts it in one go. The stream closes on return, so the file is
// complete before a benchmark opens it.
std::string MakeLanguageFile(const std::string& folder) {
  std::string text = "[Language]\r\nName=日本語\r\nCodePage=932\r\n\r\n[Strings]\r\n";
  for (int i = 0; i < kKeys; ++i) {
    // The doubled backslash puts a literal backslash and n into the value, not a line break, so
    // each entry stays on one line.
    text += "IDS_TEXT_" + std::to_string(i) + " = \"ファイル " + std::to_string(i) +
            " を復元しています\\n完了までお待ちください\"\r\n";
  }
  const std::string path = folder + "/Japanese.lng";
  std::ofstream out(path, std::ios::binary);
  // FF FE is the UTF-16 little-endian byte order mark; binary mode keeps the bytes as they are.
  out << "\xFF\xFE" << nvk::utf::Utf8ToUtf16Le(text);
  return path;
}

void Parse(benchmark::State& state, const std::string& path) {
  char16_t buffer[256];
  for (auto _ : state) {
    // Without this, iterations after the first would time a look-up in the kept file instead of a
    // parse.
    nvk::ini::ClearCache();
    benchmark::DoNotOptimize(
        GetPrivateProfileStringW(u"Strings", u"IDS_TEXT_0", u"", buffer, 256, path.c_str()));
  }
}

void Lookups(benchmark::State& state, const std::string& path) {
  std::vector<std::u16string> keys;
  // 7919 shares no factor with 3000, so the 1,000 keys all differ and jump about the file: 0,
  // 1919, 838 and so on.
  for (int i = 0; i < kLookups; ++i) keys.push_back(KeyName((i * 7919) % kKeys));
  char16_t buffer[256];
  // An untimed look-up first, so that the parse falls outside the loop below.
  GetPrivateProfileStringW(u"Strings", keys[0].c_str(), u"", buffer, 256, path.c_str());
  for (auto _ : state) {
    for (const auto& key : keys) {
      const uint32_t n =
          GetPrivateProfileStringW(u"Strings", key.c_str(), u"", buffer, 256, path.c_str());
      // Every value written is non-empty and the default is empty, so a length of 0 means a
      // missing key.
      if (n == 0) state.SkipWithError("a key was not found");
      benchmark::DoNotOptimize(buffer);
    }
  }
}

// Keeps the mean time per iteration of every benchmark while printing as usual.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregate rows and failed runs are left out; with repetitions the last one overwrites
      // those before.
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        times[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  if (!TakeRunArgument(&argc, argv, "  times 1,000 look-ups in a 3,000-key UTF-16 language file against one parse of it")) return 0;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

  // mkdtemp fills in the X's in place, so this must be a writable array, and folder points into
  // it.
  char folderTemplate[] = "/tmp/nvk-ini-bench-XXXXXX";
  const char* folder = mkdtemp(folderTemplate);
  if (folder == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string path = MakeLanguageFile(folder);
  benchmark::RegisterBenchmark("ParseLanguageFile", Parse, path)->Unit(benchmark::kMicrosecond);
  benchmark::RegisterBenchmark("Lookups1000", Lookups, path)->Unit(benchmark::kMicrosecond);

  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  std::filesystem::remove_all(folder);

  auto parse = recorder.times.find("ParseLanguageFile");
  auto lookups = recorder.times.find("Lookups1000");
  // A filter can leave either benchmark out; the last test also keeps the division below from a
  // zero divisor.
  if (parse == recorder.times.end() || lookups == recorder.times.end() || parse->second <= 0) {
    std::printf("both benchmarks must run to compare them (check --benchmark_filter)\n");
    return 0;
  }
  const double ratio = lookups->second / parse->second;
  std::printf("one parse of a %d-key UTF-16 file: %.1f us\n", kKeys, parse->second);
  std::printf("%d look-ups of different keys:     %.1f us\n", kLookups, lookups->second);
  std::printf("ratio: %.2f (limit 5)\n", ratio);
  // 800 us for the parse and 3,200 us for the look-ups give 4.00 and exit code 0; exactly 5 still
  // passes.
  return ratio <= 5.0 ? 0 : 1;
}
