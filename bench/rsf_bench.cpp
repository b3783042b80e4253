// Saving and loading a scan-result file against plain zlib over the same bytes.
//
// The plain bytes of a saved tree (1,000,000 nodes by default) are compressed in 4096-byte
// pieces at level 5 with one reused zlib stream and inflated back the same way: that is the
// reference. In the same run the tree is saved to a .rsf file and loaded from it, and the raw
// store alone writes and reads the same plain bytes. Throughputs are in plain MB/s.
// Targets: saving at least 0.8 of the reference compression, loading at least 0.4 of the
// reference inflation (loading also makes every node).
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "model/nodes/FileNodeTreeIO.h"
#include "model/store/RSFile.h"
#include "tests/fixtures/TempDir.h"
#include "tests/model/MemoryRSData.h"
#include "tests/model/TreeGenerator.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }
double MBps(size_t bytes, double s) { return bytes / 1e6 / s; }

struct Pieces {
  std::vector<std::vector<uint8_t>> packed;
  size_t packedBytes = 0;
};

Pieces DeflatePieces(const std::vector<uint8_t>& plain) {
  Pieces out;
  z_stream z{};
  deflateInit(&z, 5);
  uint8_t area[8190];
  for (size_t pos = 0; pos < plain.size(); pos += 4096) {
    const size_t n = std::min<size_t>(4096, plain.size() - pos);
    deflateReset(&z);
    z.next_in = const_cast<Bytef*>(plain.data() + pos);
    z.avail_in = static_cast<uInt>(n);
    z.next_out = area;
    z.avail_out = sizeof(area);
    deflate(&z, Z_FINISH);
    const size_t len = sizeof(area) - z.avail_out;
    out.packed.emplace_back(area, area + len);
    out.packedBytes += len;
  }
  deflateEnd(&z);
  return out;
}

size_t InflatePieces(const Pieces& pieces) {
  z_stream z{};
  inflateInit(&z);
  uint8_t piece[4096];
  size_t total = 0;
  for (const auto& p : pieces.packed) {
    inflateReset(&z);
    z.next_in = const_cast<Bytef*>(p.data());
    z.avail_in = static_cast<uInt>(p.size());
    z.next_out = piece;
    z.avail_out = sizeof(piece);
    if (inflate(&z, Z_NO_FLUSH) != Z_STREAM_END) std::abort();
    total += sizeof(piece) - z.avail_out;
  }
  inflateEnd(&z);
  return total;
}

template <typename F>
double Best(int rounds, F&& f) {
  double best = 1e300;
  for (int i = 0; i < rounds; ++i) {
    const auto a = Clock::now();
    f();
    best = std::min(best, Seconds(a, Clock::now()));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::strcmp(argv[1], "run") != 0) {
    std::printf("usage: %s run [NODES]\n  saves and loads a seeded result tree of NODES nodes (default 1000000)\n"
                "  and compares with zlib over the same plain bytes\n", argv[0]);
    return 0;
  }
  const size_t nodes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  nvk::test::TempDir dir;
  nvk::test::tree::Generator gen(1);
  std::list<CFileNode*> roots;
  // Partitions of the kinds a deep scan finds, sharing the nodes.
  const uint32_t types[] = {kFsFAT32, kFsEXT3, kFsEXFAT, kFsRAW};
  for (uint32_t t : types) roots.push_back(gen.Tree(t, nodes / 4));
  size_t total = 0;
  for (CFileNode* r : roots) total += nvk::test::tree::CountNodes(r);

  nvk::test::MemoryRSData memory;
  SaveFileNodeTree(roots, &memory, nullptr);
  const std::vector<uint8_t>& plain = memory.Bytes();
  std::printf("tree: %zu nodes, %zu plain bytes (%.1f per node)\n", total, plain.size(), double(plain.size()) / total);

  Pieces pieces;
  const double refCompress = Best(3, [&] { pieces = DeflatePieces(plain); });
  size_t inflated = 0;
  const double refInflate = Best(3, [&] { inflated = InflatePieces(pieces); });
  if (inflated != plain.size()) std::abort();

  const std::string file = dir / "tree.rsf";
  const double save = Best(3, [&] {
    CRSDataEx w(CRSData::kModeWrite);
    w.Open(file.c_str(), true);
    w.SetHeaderValue(1);
    SaveFileNodeTree(roots, &w, nullptr);
    w.Close();
  });
  // Freeing the loaded trees is not part of loading.
  double load = 1e300;
  for (int round = 0; round < 3; ++round) {
    std::list<CFileNode*> loaded;
    const auto a = Clock::now();
    CRSDataEx r(CRSData::kModeRead);
    r.Open(file.c_str(), false);
    LoadFileNodeTree(&r, loaded, nullptr);
    load = std::min(load, Seconds(a, Clock::now()));
    for (CFileNode* n : loaded) nvk::test::tree::FreeTree(n);
  }
  // The store alone, one Write and one Read of all the plain bytes.
  const std::string raw = dir / "raw.rsf";
  const double storeWrite = Best(3, [&] {
    CRSDataEx w(CRSData::kModeWrite);
    w.Open(raw.c_str(), true);
    w.SetHeaderValue(1);
    w.BeginBlock(&kRSNodeTreeTag);
    w.Write(plain.data(), static_cast<uint32_t>(plain.size()));
    w.EndBlock();
    w.Close();
  });
  std::vector<uint8_t> back(plain.size());
  const double storeRead = Best(3, [&] {
    CRSDataEx r(CRSData::kModeRead);
    r.Open(raw.c_str(), false);
    r.BeginBlock(&kRSNodeTreeTag);
    r.Read(back.data(), static_cast<uint32_t>(back.size()));
    r.EndBlock();
  });
  if (back != plain) std::abort();

  const size_t fileSize = std::filesystem::file_size(file);
  std::printf("file: %zu bytes (%.1f%% of plain); reference pieces %zu bytes\n", fileSize, 100.0 * fileSize / plain.size(),
              pieces.packedBytes);
  std::printf("reference deflate (4096-byte pieces, level 5, one stream): %8.1f MB/s\n", MBps(plain.size(), refCompress));
  std::printf("reference inflate (same pieces, one stream):               %8.1f MB/s\n", MBps(plain.size(), refInflate));
  std::printf("save tree to .rsf:   %8.1f MB/s  ratio %.2f (target >= 0.80)\n", MBps(plain.size(), save), refCompress / save);
  std::printf("load tree from .rsf: %8.1f MB/s  ratio %.2f (target >= 0.40)\n", MBps(plain.size(), load), refInflate / load);
  std::printf("store write only:    %8.1f MB/s  ratio %.2f\n", MBps(plain.size(), storeWrite), refCompress / storeWrite);
  std::printf("store read only:     %8.1f MB/s  ratio %.2f\n", MBps(plain.size(), storeRead), refInflate / storeRead);
  for (CFileNode* r : roots) nvk::test::tree::FreeTree(r);
  return 0;
}
