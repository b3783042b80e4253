// User-defined signatures: loading a folder of signature files when the analyser is built, and
// testing sectors against them (the FAT revision asks once per revised file). Prints the time to
// load 1,000 files and to test one sector against all of them when none matches (the worst case).
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/BenchUsage.h"
#include "raw/CustomFileAnalyser.h"

namespace {

constexpr int kFiles = 1000;

std::string MakeFolder(const std::string& root) {
  const std::string folder = root + "/CustomFileScript";
  ::mkdir(folder.c_str(), 0755);
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "/sig%04d.fhs", i);
    std::ofstream out(folder + name, std::ios::binary);
    out << "REMARK: generated signature " << i << "\r\n"
        << "FILEINFO: EXTNAME=\"u" << i << "\"\r\n"
        << "FILESIGN: OFFSET=0x0 TYPE=CHAR VALUE=\"SIG" << i << "\"\r\n"
        << "FILESIGN: OFFSET=0x1F0 TYPE=BYTE VALUE=0x01,0x02,0x03,0x04";
  }
  return folder;
}

void LoadFolder(benchmark::State& state, const std::string& folder) {
  for (auto _ : state) {
    CCustomHeaderManage manage;
    manage.Load(folder);
    if (manage.Count() != static_cast<size_t>(kFiles)) state.SkipWithError("not every file loaded");
  }
}

void MatchNone(benchmark::State& state, const std::string& folder) {
  CCustomHeaderManage manage;
  manage.Load(folder);
  // No signature holds (the first three bytes agree with every one): each is compared in turn.
  std::vector<uint8_t> sector(512, 0);
  std::memcpy(sector.data(), "SIG", 3);
  char extension[256];
  for (auto _ : state) {
    for (int i = 0; i < 10; ++i) benchmark::DoNotOptimize(manage.Match(sector.data(), extension));
  }
  state.SetItemsProcessed(state.iterations() * 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (!TakeRunArgument(&argc, argv, "  times loading 1,000 signature files and testing a sector against all of them")) {
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  char rootTemplate[] = "/tmp/nvk-signature-bench-XXXXXX";
  const char* root = mkdtemp(rootTemplate);
  if (root == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  const std::string folder = MakeFolder(root);
  benchmark::RegisterBenchmark("LoadFolderOf1000", LoadFolder, folder)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("SectorAgainst1000", MatchNone, folder)->Unit(benchmark::kMicrosecond);
  benchmark::RunSpecifiedBenchmarks();
  std::filesystem::remove_all(root);
  return 0;
}
