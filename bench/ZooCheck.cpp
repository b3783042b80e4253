#include "bench/ZooCheck.h"

#include <unistd.h>
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "base/charset/Utf.h"
#include "fat_ext/ext2/Ext2FileProperties.h"
#include "fat_ext/fat/FatDirectoryWalker.h"
#include "model/filter/FileTypeFilter.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "model/recover/RecoverJob.h"
#include "model/scan/DirectoryTreeBuilder.h"
#include "model/scan/FileSystemTree.h"
#include "model/scan/RecoveryControllers.h"
#include "model/scan/ScanFactories.h"
#include "model/scan/ScanInterfaces.h"
#include "model/scan/ScanOptions.h"
#include "storage/DiskDevice.h"
#include "storage/PartitionDevice.h"
#include "storage/PartitionTable.h"
#include "storage/VolumeProbe.h"
#include "tests/fixtures/Manifest.h"

namespace nvk::zoo {

using nvk::test::Manifest;
using nvk::test::ManifestEntry;
using nvk::test::ZooDisk;
using nvk::test::ZooVolume;

void ZooFigures::Add(const ZooFigures& o) {
  volumesTrue += o.volumesTrue;
  volumesOffered += o.volumesOffered;
  exact += o.exact;
  partial += o.partial;
  intact += o.intact;
  lies += o.lies;
  dropped += o.dropped;
  unmatched += o.unmatched;
  unprovable += o.unprovable;
  violations += o.violations;
  findings.insert(findings.end(), o.findings.begin(), o.findings.end());
}

std::string FiguresText(const ZooFigures& f) {
  char text[360];
  std::snprintf(text, sizeof text,
                "volumes true=%" PRIu64 " offered=%" PRIu64 " files exact=%" PRIu64
                " partial=%" PRIu64 " intact=%" PRIu64 " lies=%" PRIu64 " dropped=%" PRIu64
                " unmatched=%" PRIu64 " unprovable=%" PRIu64 " violations=%" PRIu64,
                f.volumesTrue, f.volumesOffered, f.exact, f.partial, f.intact, f.lies, f.dropped,
                f.unmatched, f.unprovable, f.violations);
  return text;
}

std::vector<ZooFileLife> FileLives(const nvk::test::Content& plan, bool rewrites) {
  using Step = nvk::test::ContentStep;
  std::vector<ZooFileLife> out;
  std::map<std::string, size_t> live;     // path -> its life in out
  std::map<std::string, size_t> written;  // path -> the step that wrote its current copy
  const std::vector<Step>& steps = plan.steps();
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    auto life = [&]() -> ZooFileLife& {
      auto [it, fresh] = live.try_emplace(s.path, out.size());
      if (fresh) out.push_back({.path = s.path, .created = i});
      return out[it->second];
    };
    // A writer that rewrites a changed file leaves its copy so far in clusters it frees.
    auto rewritten = [&]() {
      const auto it = live.find(s.path);
      if (!rewrites || it == live.end()) return;
      const auto at = written.find(s.path);
      const size_t copyWritten = at != written.end() ? at->second : out[it->second].created;
      out.push_back({.path = s.path,
                     .bytes = out[it->second].bytes,
                     .created = copyWritten,
                     .deleted = i,
                     .copy = true});
      written[s.path] = i;
    };
    switch (s.type) {
      case Step::Type::File:
        life().bytes = s.data;
        written[s.path] = i;
        break;
      case Step::Type::Append:
        rewritten();
        life().bytes += s.data;
        break;
      case Step::Type::Time:
        rewritten();
        break;
      case Step::Type::WriteAt: {
        rewritten();
        ZooFileLife& l = life();
        if (l.bytes.size() < s.offset + s.data.size())
          l.bytes.resize(s.offset + s.data.size(), '\0');
        l.bytes.replace(s.offset, s.data.size(), s.data);
        break;
      }
      case Step::Type::Delete:
        for (auto it = live.begin(); it != live.end();) {
          const std::string& p = it->first;
          if (p == s.path ||
              (p.size() > s.path.size() && p.compare(0, s.path.size(), s.path) == 0 &&
               p[s.path.size()] == '/')) {
            out[it->second].deleted = i;
            written.erase(p);
            it = live.erase(it);
          } else {
            ++it;
          }
        }
        break;
      default:
        break;
    }
  }
  return out;
}

namespace {

constexpr size_t kEntry = 32;
constexpr size_t kNameBytes = 30;  // the 15 name units of a name entry
constexpr uint64_t kAnyLength = UINT64_MAX;

std::string FirstNameUnits(const std::string& utf8Name) {
  const std::u16string units = nvk::utf::Utf8ToUtf16(utf8Name);
  std::string out(kNameBytes, '\0');
  for (size_t u = 0; u < units.size() && u < kNameBytes / 2; ++u) {
    out[2 * u] = static_cast<char>(units[u] & 0xFF);
    out[2 * u + 1] = static_cast<char>(units[u] >> 8);
  }
  return out;
}

std::string SetKey(const std::string& nameUnits, uint64_t length) {
  return nameUnits + std::string(reinterpret_cast<const char*>(&length), sizeof length);
}

// A stream entry's key: the name's length in units, its name hash and the data length.
std::string StreamKey(uint8_t nameLength, uint16_t nameHash, uint64_t length) {
  std::string key(1, static_cast<char>(nameLength));
  key.append(reinterpret_cast<const char*>(&nameHash), sizeof nameHash);
  return key.append(reinterpret_cast<const char*>(&length), sizeof length);
}

// A character up-cased as the up-case table mkfs.exfat writes does, where that is known without
// reading the table: ASCII, Latin-1, and the CJK and Hangul blocks, which have no case. False for
// any other character.
bool KnownUpCase(char16_t c, char16_t* up) {
  if (c >= u'a' && c <= u'z') {
    *up = static_cast<char16_t>(c - u'a' + u'A');
  } else if (c >= 0xE0 && c <= 0xFE && c != 0xF7) {
    *up = static_cast<char16_t>(c - 0x20);
  } else if (c == 0xFF) {
    *up = 0x178;
  } else if ((c < 0xE0 && c != 0xB5) || (c >= 0x3000 && c <= 0x9FFF) ||
             (c >= 0xAC00 && c <= 0xD7A3)) {
    *up = c;
  } else {
    return false;
  }
  return true;
}

// The name hash a stream entry keeps of its file's name, over the name up-cased. False for a name
// with a character whose up-case is not known here (the volume's table is not read).
bool KnownNameHash(const std::string& utf8Name, uint16_t* hash, uint8_t* units) {
  const std::u16string name = nvk::utf::Utf8ToUtf16(utf8Name);
  if (name.empty() || name.size() > 255) return false;
  uint16_t h = 0;
  for (const char16_t c : name) {
    char16_t up = 0;
    if (!KnownUpCase(c, &up)) return false;
    for (const unsigned byte : {unsigned{up} & 0xFFu, unsigned{up} >> 8}) {
      h = static_cast<uint16_t>(((h & 1) != 0 ? 0x8000 : 0) + (h >> 1) + byte);
    }
  }
  *hash = h;
  *units = static_cast<uint8_t>(name.size());
  return true;
}

}  // namespace

ExfatEntrySets::ExfatEntrySets(std::string_view image) {
  // Entries lie at 32-byte boundaries of their cluster, and clusters at sector boundaries of the
  // disk. A first name entry (0xC1, or 0x41 deleted) after a stream entry (0xC0 / 0x40) is keyed
  // by the stream's data length; one after anything else (its set cut at a cluster's end) by any.
  for (size_t at = kEntry; at + kEntry <= image.size(); at += kEntry) {
    const auto type = static_cast<uint8_t>(image[at]);
    if ((type & 0x7F) == 0x40) {
      const std::string_view e = image.substr(at, kEntry);
      auto number = [&](size_t from, size_t bytes) {
        uint64_t n = 0;
        for (size_t b = 0; b < bytes; ++b)
          n |= uint64_t{static_cast<uint8_t>(e[from + b])} << (8 * b);
        return n;
      };
      streams[StreamKey(static_cast<uint8_t>(e[3]), static_cast<uint16_t>(number(4, 2)),
                        number(24, 8))]
          .push_back({number(20, 4), (e[1] & 0x02) != 0 ? Place::Kind::kRun : Place::Kind::kChain});
      continue;
    }
    if ((type & 0x7F) != 0x41) continue;
    const std::string units(image.substr(at + 2, kNameBytes));
    const std::string_view stream = image.substr(at - kEntry, kEntry);
    uint64_t length = kAnyLength;
    Place place;
    if ((static_cast<uint8_t>(stream[0]) & 0x7F) == 0x40) {
      auto number = [&](size_t from, size_t bytes) {
        uint64_t n = 0;
        for (size_t b = 0; b < bytes; ++b)
          n |= uint64_t{static_cast<uint8_t>(stream[from + b])} << (8 * b);
        return n;
      };
      length = number(24, 8);
      place.first = number(20, 4);
      place.kind = (stream[1] & 0x02) != 0 ? Place::Kind::kRun : Place::Kind::kChain;
    }
    keys[SetKey(units, length)].push_back(place);
  }
}

bool ExfatEntrySets::Holds(const std::string& utf8Name, uint64_t dataLength) const {
  const std::string units = FirstNameUnits(utf8Name);
  return keys.count(SetKey(units, dataLength)) != 0 || keys.count(SetKey(units, kAnyLength)) != 0;
}

std::vector<EntryTraces::Place> ExfatEntrySets::Places(const std::string& utf8Name,
                                                       uint64_t dataLength) const {
  const std::string units = FirstNameUnits(utf8Name);
  std::vector<Place> out;
  for (const uint64_t length : {dataLength, kAnyLength}) {
    const auto found = keys.find(SetKey(units, length));
    if (found != keys.end()) out.insert(out.end(), found->second.begin(), found->second.end());
  }
  // A first name entry whose stream entry is not before it (its set cut at a cluster's start)
  // gives a place only through a stream entry that may be its own, anywhere on the volume: one of
  // the name's hash and length and of the file's data length. Where none is left, nothing on the
  // disk says where the file's bytes lay, and the name places none.
  uint16_t hash = 0;
  uint8_t nameUnits = 0;
  const auto cut =
      std::remove_if(out.begin(), out.end(), [](const Place& p) { return p.first == kAnyCluster; });
  if (cut == out.end() || !KnownNameHash(utf8Name, &hash, &nameUnits)) return out;
  out.erase(cut, out.end());
  const auto own = streams.find(StreamKey(nameUnits, hash, dataLength));
  if (own != streams.end()) out.insert(out.end(), own->second.begin(), own->second.end());
  return out;
}

namespace {

constexpr size_t kLongUnits = 13;
constexpr size_t kLongPieceBytes = 2 * kLongUnits;

// The 13 name units of a long-name entry (bytes 1-10, 14-25, 28-31), every unit after the end
// mark read as padding, whatever a writer padded with.
std::string LongPieceUnits(std::string_view entry) {
  std::string units;
  units.reserve(kLongPieceBytes);
  units.append(entry.substr(1, 10)).append(entry.substr(14, 12)).append(entry.substr(28, 4));
  bool ended = false;
  for (size_t u = 0; u < kLongUnits; ++u) {
    if (ended) {
      units[2 * u] = units[2 * u + 1] = '\xFF';
    } else if (units[2 * u] == '\0' && units[2 * u + 1] == '\0') {
      ended = true;
    }
  }
  return units;
}

bool IsLongEntry(std::string_view entry) {
  return entry[11] == '\x0F' && entry[12] == '\0' && entry[26] == '\0' && entry[27] == '\0';
}

// The first cluster a short entry gives: its low word, and with the high word where that is not
// 0 (FAT32 keeps it there; FAT12 and FAT16 leave it 0, though a writer may not have).
std::vector<uint64_t> EntryFirstClusters(std::string_view entry) {
  auto byte = [&](size_t at) { return uint64_t{static_cast<uint8_t>(entry[at])}; };
  const uint64_t low = byte(26) | byte(27) << 8;
  const uint64_t high = byte(20) | byte(21) << 8;
  if (high == 0) return {low};
  return {low, low | high << 16};
}

// The file length a short entry gives.
uint64_t EntryLength(std::string_view entry) {
  uint64_t length = 0;
  for (size_t b = 0; b < 4; ++b) length |= uint64_t{static_cast<uint8_t>(entry[28 + b])} << (8 * b);
  return length;
}

// The sum a long-name entry keeps of the 11 name bytes of its set's short entry.
uint8_t ShortNameSum(std::string_view entry) {
  uint8_t sum = 0;
  for (size_t i = 0; i < 11; ++i)
    sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(entry[i]));
  return sum;
}

// The sums of the short names a long name could have been given: its basis (upper-case, the
// spaces and the dots before the last one dropped, or made '_' as some writers do, a character
// short names do not allow as '_') as it is where it fits, and cut to six letters with a numeric
// tail ~1 to ~9. Both writers of the zoo (the kernel and mtools) take the first of these that is
// free in the folder; a name past them (a tenth name of the same six letters, the kernel's
// hashed names) is given only where nine names of the folder share the basis. Empty (any sum)
// for a name with characters outside ASCII, which a code page maps.
std::set<uint8_t> ShortNameSums(const std::u16string& units) {
  std::set<uint8_t> out;
  const size_t dot = units.rfind(u'.');
  const bool hasExt = dot != std::u16string::npos && dot != 0;
  for (const bool dropped : {true, false}) {
    std::string base, ext;
    for (size_t i = 0; i < units.size(); ++i) {
      const char16_t c = units[i];
      if (c >= 0x80) return {};
      if (i == dot && hasExt) continue;
      char a = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (c == u' ' || c == u'.') {
        if (dropped) continue;
        a = '_';
      }
      if (std::string_view("+,;=[]").find(a) != std::string_view::npos) a = '_';
      (hasExt && i > dot ? ext : base) += a;
    }
    if (base.empty()) return {};
    if (ext.size() > 3) ext.resize(3);
    auto add = [&](const std::string& b) {
      const std::string name =
          b + std::string(8 - b.size(), ' ') + ext + std::string(3 - ext.size(), ' ');
      out.insert(ShortNameSum(name));
    };
    if (base.size() <= 8) add(base);
    for (char t = '1'; t <= '9'; ++t) add(base.substr(0, 6) + "~" + t);
  }
  return out;
}

// Whether a long name's pieces, highest order first, read as one name: the highest holds the
// name's end (or is full), and each other one is full.
bool WholeName(const std::vector<std::string>& pieces) {
  for (size_t i = 1; i < pieces.size(); ++i) {
    for (size_t u = 0; u < kLongUnits; ++u) {
      const char lo = pieces[i][2 * u], hi = pieces[i][2 * u + 1];
      if ((lo == '\0' && hi == '\0') || (lo == '\xFF' && hi == '\xFF')) return false;
    }
  }
  return !pieces.empty();
}

// Whether a short entry ends a set whose pieces bear `sum`, its long name beginning with the
// unit `letter`: a name of printable bytes, not a volume label, bearing the sum. A deleted one has
// lost its first byte: that was the name's first letter, upper-case (or '_'), where it is ASCII;
// a code page's byte, which nothing here tells, where it is not.
bool EndsSetOf(std::string_view last, uint8_t sum, char16_t letter) {
  const auto first = static_cast<uint8_t>(last[0]);
  bool printable = first != 0x00 && (static_cast<uint8_t>(last[11]) & 0x08) == 0;
  for (size_t i = 1; i < 11 && printable; ++i) printable = static_cast<uint8_t>(last[i]) >= 0x20;
  if (!printable) return false;
  if (first != 0xE5) return ShortNameSum(last) == sum;
  if (letter >= 0x80) return true;
  for (const char c : {static_cast<char>(std::toupper(static_cast<int>(letter))), '_'}) {
    std::string named(last);
    named[0] = c;
    if (ShortNameSum(named) == sum) return true;
  }
  return false;
}

char16_t FirstUnit(const std::string& piece) {
  return static_cast<char16_t>(static_cast<uint8_t>(piece[0]) | static_cast<uint8_t>(piece[1])
                                                                    << 8);
}

// The name a run's pieces (highest order first) spell, up to its end mark.
std::u16string SpelledName(const std::vector<std::string>& pieces) {
  std::u16string name;
  for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) {
    for (size_t u = 0; u < kLongUnits; ++u) {
      const auto c = static_cast<char16_t>(static_cast<uint8_t>((*p)[2 * u]) |
                                           static_cast<uint8_t>((*p)[2 * u + 1]) << 8);
      if (c == 0 || c == 0xFFFF) return name;
      name += c;
    }
  }
  return name;
}

}  // namespace

size_t FatEntrySets::GoOnInNextSector(std::string_view image, size_t sector, size_t next,
                                      LongRun& run) {
  // The rest: pieces bearing the same sum, then the set's short entry, all within the sector.
  const size_t end = std::min(image.size(), next + sector);
  std::vector<std::string> pieces = run.pieces;
  std::vector<uint8_t> orders = run.orders;
  size_t at = next;
  for (; at + kEntry <= end && IsLongEntry(image.substr(at, kEntry)); at += kEntry) {
    if (static_cast<uint8_t>(image[at + 13]) != run.sum) return next;
    pieces.push_back(LongPieceUnits(image.substr(at, kEntry)));
    const auto order = static_cast<uint8_t>(image[at]);
    orders.push_back(order == 0xE5 ? 0 : order);
  }
  constexpr size_t kMostPieces = 20;  // 255 units
  if (at + kEntry > end || pieces.size() > kMostPieces || !WholeName(pieces)) return next;
  // Each order byte still there the one its place gives, counted down to 1; the mark of the
  // highest on the first only.
  for (size_t i = 0; i < orders.size(); ++i) {
    const uint8_t byte = orders[i];
    if (byte != 0 && ((byte & 0x1F) != orders.size() - i || ((byte & 0x40) != 0 && i != 0)))
      return next;
  }
  const std::string_view last = image.substr(at, kEntry);
  if (!EndsSetOf(last, run.sum, FirstUnit(pieces.back()))) return next;
  const bool inUse = static_cast<uint8_t>(last[0]) != 0xE5;
  run.pieces = std::move(pieces);
  run.orders = std::move(orders);
  run.endsAtShort = true;
  run.firstClusters = EntryFirstClusters(last);
  if (inUse) {
    run.length = EntryLength(last);
  }
  return at;  // the short entry, read on as one
}

FatEntrySets::FatEntrySets(std::string_view image, size_t sectorBytes) {
  // Folder entries lie at 32-byte boundaries of their cluster, and clusters at sector boundaries
  // of the disk: a set read on past a sector's end may go on in another cluster, anywhere. Within
  // a sector it goes on in the same cluster (a 512-byte boundary of a 4096-byte sector is none).
  const size_t sector =
      sectorBytes >= 512 && sectorBytes % 512 == 0 && sectorBytes <= 65536 ? sectorBytes : 512;
  // Where the last whole set read ends (after its short entry), and its run.
  size_t setEnd = SIZE_MAX;
  size_t setRun = 0;
  for (size_t at = 0; at + kEntry <= image.size(); at += kEntry) {
    const std::string_view entry = image.substr(at, kEntry);
    if (IsLongEntry(entry)) {
      // The long-name pieces of one set follow each other, highest order first, each bearing the
      // sum of the set's short entry, which follows the piece of order 1.
      LongRun run;
      const uint8_t sum = static_cast<uint8_t>(entry[13]);
      run.sum = sum;
      size_t next = at;
      do {
        const std::string_view piece = image.substr(next, kEntry);
        run.pieces.push_back(LongPieceUnits(piece));
        const auto order = static_cast<uint8_t>(piece[0]);
        run.orders.push_back(order == 0xE5 ? 0 : order);
        next += kEntry;
      } while (next + kEntry <= image.size() && next % sector != 0 &&
               IsLongEntry(image.substr(next, kEntry)) &&
               static_cast<uint8_t>(image[next + 13]) == sum);
      // Whether the set's short entry follows within the sector: one in use must bear the sum; a
      // deleted one has lost its first byte, so the sum cannot tell, but it ends the set all the
      // same. Only one in use that bears the sum gives the file's size.
      if (next + kEntry <= image.size() && next % sector != 0) {
        const std::string_view last = image.substr(next, kEntry);
        const auto first = static_cast<uint8_t>(last[0]);
        const bool inUse = first != 0xE5 && ShortNameSum(last) == sum;
        if (first != 0x00 && !IsLongEntry(last) && (first == 0xE5 || inUse)) {
          run.endsAtShort = true;
          run.firstClusters = EntryFirstClusters(last);
          if (inUse) {
            run.length = EntryLength(last);
          }
        }
      }
      // A run cut at a sector's end whose set goes on at the next sector's start: the rest there
      // makes it whole, and it names its own file. Another file's pieces of the same orders may
      // be byte-identical to these, but nothing could have read them as that file's.
      if (!run.endsAtShort && next % sector == 0 && next + kEntry <= image.size())
        next = GoOnInNextSector(image, sector, next, run);
      // A run that follows a whole set in its sector: that set's name and size, which tell the
      // file made after it in its folder.
      if (at == setEnd && at % sector != 0) {
        const LongRun& before = longRuns[setRun];
        run.after = SpelledName(before.pieces);
        for (size_t b = 0; b < 4; ++b)
          run.afterSize |= uint64_t{static_cast<uint8_t>(image[at - kEntry + 28 + b])} << (8 * b);
      }
      setEnd = SIZE_MAX;
      if (run.endsAtShort && WholeName(run.pieces) &&
          EndsSetOf(image.substr(next, kEntry), run.sum, FirstUnit(run.pieces.back()))) {
        setEnd = next + kEntry;
        setRun = longRuns.size();
      }
      for (const std::string& piece : run.pieces) runsByPiece[piece].push_back(longRuns.size());
      longRuns.push_back(std::move(run));
      at = next - kEntry;
      continue;
    }
    // A short entry: a name of printable bytes (the first may be the deletion mark), not a
    // volume label, with a size.
    bool printable = true;
    for (size_t i = 1; i < 11 && printable; ++i) printable = static_cast<uint8_t>(entry[i]) >= 0x20;
    if (!printable || entry[0] == '\0' || (static_cast<uint8_t>(entry[11]) & 0x08) != 0) continue;
    uint32_t size = 0;
    for (size_t b = 0; b < 4; ++b) size |= uint32_t{static_cast<uint8_t>(entry[28 + b])} << (8 * b);
    if (size == 0) continue;
    std::string letters{entry[8], entry[9], entry[10], entry[1]};
    for (char& c : letters) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    shortEntries.emplace(size, ShortEntry{letters, EntryFirstClusters(entry)});
  }
}

bool FatEntrySets::Holds(const std::string& utf8Name, uint64_t length) const {
  return !Find(utf8Name, length, false).empty();
}

std::vector<uint64_t> FatEntrySets::FirstClusters(const std::string& utf8Name,
                                                  uint64_t length) const {
  std::vector<uint64_t> out;
  for (const Place& p : Find(utf8Name, length, true)) out.push_back(p.first);
  return out;
}

std::vector<EntryTraces::Place> FatEntrySets::Places(const std::string& utf8Name,
                                                     uint64_t length) const {
  return Find(utf8Name, length, true);
}

std::vector<EntryTraces::Place> FatEntrySets::Find(const std::string& utf8Name, uint64_t length,
                                                   bool all) const {
  std::vector<Place> out;
  // A run of pieces held gives the first cluster of the short entry that ends it; one that does
  // not end at its short entry gives none, and the whole set before it where there is one.
  auto hold = [&](const std::vector<uint64_t>& firstClusters, const LongRun* cut = nullptr) {
    for (const uint64_t first : firstClusters) {
      out.push_back({first});
      if (cut != nullptr) {
        out.back().after = cut->after;
        out.back().afterSize = cut->afterSize;
      }
    }
    return !all;
  };
  const std::u16string units = nvk::utf::Utf8ToUtf16(utf8Name);
  // The name's pieces as long-name entries hold them: pieces[k] is the one of order k + 1.
  std::vector<std::string> pieces;
  for (size_t from = 0; from < units.size(); from += kLongUnits) {
    std::string piece(kLongPieceBytes, '\xFF');
    for (size_t u = 0; u < kLongUnits && from + u <= units.size(); ++u) {
      const char16_t c = from + u < units.size() ? units[from + u] : u'\0';
      piece[2 * u] = static_cast<char>(c & 0xFF);
      piece[2 * u + 1] = static_cast<char>(c >> 8);
    }
    pieces.push_back(std::move(piece));
  }
  // A run of pieces found is a trace where it could be a part of this name's set: the name's
  // pieces of consecutive orders, down to order 1 where the set's short entry follows, each
  // order byte still there agreeing, and the size of a short entry in use that ends it the same.
  const size_t n = pieces.size();
  auto fitsFrom = [&](const LongRun& run, size_t bottom) -> bool {
    const size_t m = run.pieces.size();
    for (size_t i = 0; i < m; ++i) {
      const size_t order = bottom + (m - 1 - i);
      if (order > n || run.pieces[i] != pieces[order - 1]) return false;
      const uint8_t byte = run.orders[i];
      if (byte != 0 && ((byte & 0x1F) != order || ((byte & 0x40) != 0 && order != n))) return false;
    }
    return true;
  };
  // A run that does not end at its short entry was cut at a sector's end (the set goes on at
  // the start of its folder's next cluster, if that is still there) or had its end written over:
  // its last piece may be of any order. Where that order is not 1, the run lacks the piece that
  // names a file apart (a tree's names often share their endings) and only the sum can tell: the
  // run is this name's only if it bears the sum of a short name the name could have been given.
  const std::set<uint8_t> sums = ShortNameSums(units);
  for (const std::string& piece : pieces) {
    const auto found = runsByPiece.find(piece);
    if (found == runsByPiece.end()) continue;
    for (const size_t r : found->second) {
      const LongRun& run = longRuns[r];
      if (run.length != kAnyLength && run.length != length) continue;
      if (fitsFrom(run, 1)) {
        if (hold(run.firstClusters)) return out;
        continue;
      }
      if (run.endsAtShort || (!sums.empty() && sums.count(run.sum) == 0)) continue;
      for (size_t bottom = 2; bottom <= n; ++bottom) {
        if (!fitsFrom(run, bottom)) continue;
        if (hold({kAnyCluster}, &run)) return out;
        break;
      }
    }
  }
  if (length == 0 || length > UINT32_MAX) return out;
  // A short entry its name could have made: its basis name (spaces and dots dropped from the part
  // before the last dot, the first three letters after it) gives the extension and the second
  // letter, which every writer keeps, numeric tail or not. A character short names do not allow
  // may have become '_', one outside ASCII anything.
  const size_t dot = utf8Name.rfind('.');
  const bool hasExt = dot != std::string::npos && dot != 0;
  std::u16string base, ext;
  for (char16_t c : nvk::utf::Utf8ToUtf16(hasExt ? utf8Name.substr(0, dot) : utf8Name))
    if (c != u' ' && c != u'.') base += c;
  if (hasExt)
    for (char16_t c : nvk::utf::Utf8ToUtf16(utf8Name.substr(dot + 1)))
      if (c != u' ' && ext.size() < 3) ext += c;
  // Each of the entry's letters against the basis's: the same (upper-case), '_', or anything for
  // a character outside ASCII; the second letter may be the numeric tail's '~'.
  auto fits = [](char entry, std::u16string_view part, size_t i, bool tail) {
    const char16_t c = i < part.size() ? part[i] : u' ';
    if (c >= 0x80 || entry == '_' || (tail && entry == '~')) return true;
    return entry == static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  };
  const auto [from, to] = shortEntries.equal_range(static_cast<uint32_t>(length));
  for (auto it = from; it != to; ++it) {
    const std::string& l = it->second.letters;
    if (fits(l[0], ext, 0, false) && fits(l[1], ext, 1, false) && fits(l[2], ext, 2, false) &&
        fits(l[3], base, 1, true) && hold(it->second.firstClusters))
      return out;
  }
  return out;
}

namespace {

std::string FolderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string NameOf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// The file whose set a FAT long-name run cut at a sector's end (its rest lost) is, where the set
// before it in its sector tells. A folder's entries follow each other in the order its files were
// made while none of them is deleted (a deletion leaves a hole a later set may fill): the slots
// after a file's set are the set of the file made next in its folder, where no file of the folder
// was deleted before that was made, and the run could be a part of that file's set. Every file of
// the name and size of the set before must tell the same one; nullptr where nothing tells.
const ZooFileLife* MadeNext(const std::vector<ZooFileLife>& lives, const EntryTraces& traces,
                            const EntryTraces::Place& cut) {
  if (cut.first != kAnyCluster || cut.after.empty()) return nullptr;
  const std::string name = nvk::utf::Utf16ToUtf8(cut.after);
  const ZooFileLife* made = nullptr;
  // An earlier copy of a file written anew took no slots of its own: the next copy kept its set.
  for (const ZooFileLife& p : lives) {
    if (p.copy || NameOf(p.path) != name || p.bytes.size() != cut.afterSize) continue;
    const std::string folder = FolderOf(p.path);
    const ZooFileLife* next = nullptr;
    for (const ZooFileLife& z : lives)
      if (!z.copy && FolderOf(z.path) == folder && z.created > p.created &&
          (next == nullptr || z.created < next->created))
        next = &z;
    if (next == nullptr || (made != nullptr && made != next)) return nullptr;
    for (const ZooFileLife& z : lives)
      if (!z.copy && FolderOf(z.path) == folder && z.deleted != SIZE_MAX &&
          z.deleted < next->created)
        return nullptr;
    made = next;
  }
  if (made == nullptr) return nullptr;
  // The run is a part of the name's set of the file made next: the same run, held by its name.
  for (const EntryTraces::Place& p : traces.Places(NameOf(made->path), made->bytes.size()))
    if (p.first == kAnyCluster && p.after == cut.after && p.afterSize == cut.afterSize) return made;
  return nullptr;
}

}  // namespace

bool UnprovableOverwrite(const std::vector<ZooFileLife>& lives, const EntryTraces& traces,
                         const std::string& path, const std::set<std::string>& ownShas,
                         const std::set<std::string>& truthDeleted, const std::string& written,
                         const FatPlaces* places) {
  constexpr size_t kPiece = 512;
  constexpr size_t kLeast = 32;
  // A shorter piece counts only where the later file or the written one ends with it, so that
  // nothing longer could have matched (a later file's last few bytes, a file of a few bytes).
  constexpr size_t kShortest = 8;
  // Larger files are not searched piece by piece: they stay lies.
  constexpr size_t kLargest = 4u << 20;
  const ZooFileLife* own = nullptr;
  for (const ZooFileLife& l : lives) {
    if (l.path == path && !l.copy && l.deleted != SIZE_MAX &&
        ownShas.count(nvk::test::Sha256Hex(l.bytes)) != 0)
      own = &l;
  }
  if (own == nullptr || own->bytes.size() != written.size() || written.size() > kLargest)
    return false;
  // Later files met: whether the truth holds them deleted with these bytes (else the plan is not
  // the disk's), and where their entries left place them (empty: no entry set is left).
  struct Later {
    bool deleted = false;
    std::vector<EntryTraces::Place> places{};
  };
  std::map<const ZooFileLife*, Later> met;
  auto later = [&](const ZooFileLife& y) -> const Later& {
    auto [it, fresh] = met.try_emplace(&y);
    if (fresh) {
      const std::string name = y.path.substr(y.path.rfind('/') + 1);
      // An earlier copy of a file written anew is freed by the writer, not deleted in the truth.
      it->second.deleted =
          y.copy || truthDeleted.count(y.path + "\n" + nvk::test::Sha256Hex(y.bytes)) != 0;
      if (it->second.deleted) it->second.places = traces.Places(name, y.bytes.size());
      // The entry the copies after it took over places the file's last copy: bytes read from
      // there are that copy's, seen where they are.
      for (const ZooFileLife& z : lives) {
        if (!y.copy || z.copy || z.path != y.path || z.created > y.created || z.deleted < y.deleted)
          continue;
        for (const EntryTraces::Place& p : traces.Places(name, z.bytes.size()))
          it->second.places.push_back(p);
      }
      // A cut run that is the set of another file, made next after the set before it in its
      // folder, places nothing of y's; unless y was made in that folder after that file was
      // deleted, and may have filled its slots.
      std::vector<EntryTraces::Place>& places = it->second.places;
      places.erase(std::remove_if(places.begin(), places.end(),
                                  [&](const EntryTraces::Place& p) {
                                    const ZooFileLife* made = MadeNext(lives, traces, p);
                                    return made != nullptr && made != &y &&
                                           !(FolderOf(y.path) == FolderOf(made->path) &&
                                             y.created > made->deleted);
                                  }),
                   places.end());
    }
    return it->second;
  };
  // The clusters the written file's bytes [at, at + len) were read from; kAnyCluster among them
  // where a place is not known.
  auto readFrom = [&](size_t at, size_t len) {
    std::vector<uint64_t> out;
    if (places->clusterBytes == 0) return std::vector<uint64_t>{kAnyCluster};
    for (uint64_t i = at / places->clusterBytes; i <= (at + len - 1) / places->clusterBytes; ++i)
      out.push_back(i < places->clusters.size() ? places->clusters[i] : kAnyCluster);
    return out;
  };
  // Whether y's entries left place any of its bytes in one of these clusters: the run of `count`
  // clusters from an entry's first cluster, or (`chain`) the chain the table holds from there.
  auto placedFrom = [&](uint64_t first, uint64_t count, bool chain,
                        const std::vector<uint64_t>& clusters) {
    for (const uint64_t c : clusters)
      if (c >= first && c - first < count) return true;
    if (!chain) return false;
    // A chain no longer than the table: a loop ends there.
    uint64_t c = first;
    for (size_t steps = 0; c >= 2 && c < places->table.size() && steps < places->table.size();
         ++steps) {
      if (std::count(clusters.begin(), clusters.end(), c) != 0) return true;
      c = places->table[c];
    }
    return false;
  };
  auto placed = [&](const ZooFileLife& y, const std::vector<uint64_t>& clusters) {
    using Kind = EntryTraces::Place::Kind;
    if (std::count(clusters.begin(), clusters.end(), kAnyCluster) != 0) return true;
    const uint64_t count = (y.bytes.size() + places->clusterBytes - 1) / places->clusterBytes;
    for (const EntryTraces::Place& p : later(y).places) {
      if (p.first == kAnyCluster) return true;
      // A set that says its clusters are contiguous places them there, whatever the table holds.
      if (p.kind == Kind::kRun) {
        if (placedFrom(p.first, count, false, clusters)) return true;
        continue;
      }
      if (places->table.empty()) return true;
      // A chained set places its first cluster, and further clusters only along the chain.
      if (p.kind == Kind::kChain) {
        if (placedFrom(p.first, 1, true, clusters)) return true;
        continue;
      }
      // A first cluster without a high word may have lost it: some drivers clear it on deletion.
      constexpr uint64_t kHighWord = uint64_t{1} << 16;
      for (uint64_t f = p.first; f == p.first || (p.first < kHighWord && f < places->table.size());
           f += kHighWord)
        if (placedFrom(f, count, true, clusters)) return true;
    }
    return false;
  };
  // Whether y may have written the piece [at, at + len) unseen: the truth holds it deleted, and
  // no entry set of it is left, or none left places its bytes there.
  auto unseen = [&](const ZooFileLife& y, size_t at, size_t len) {
    const Later& l = later(y);
    if (!l.deleted) return false;
    if (l.places.empty()) return true;
    return places != nullptr && !placed(y, readFrom(at, len));
  };
  // Whether a folder made or grown after the file's deletion (a file or folder was made in it) was
  // removed before `above` was made: every file ever under it deleted by then. Its clusters were
  // free again for `above` to take, and one may have been the old file's.
  auto folderRemovedBefore = [&](const ZooFileLife& above) {
    for (const ZooFileLife& z : lives) {
      if (z.created <= own->deleted) continue;
      for (size_t slash = z.path.rfind('/'); slash != 0 && slash != std::string::npos;
           slash = z.path.rfind('/', slash - 1)) {
        const std::string folder = z.path.substr(0, slash + 1);
        const bool removed = std::all_of(lives.begin(), lives.end(), [&](const ZooFileLife& y) {
          return y.path.compare(0, folder.size(), folder) != 0 || y.deleted < above.created;
        });
        if (removed) return true;
      }
    }
    return false;
  };
  // Where the written bytes from `from` on are zeros to the file's end, inside the cluster `from`
  // lies in: the driver zeroes a folder's new cluster, and a later file written over the few
  // entries the folder put there leaves the zeros after its end. Those zeros count as what lay
  // under it where a folder that grew after the file's deletion was removed before it was made:
  // no folder entry is left there, and its chain was zeroed with it. The pieces past `from` are
  // the same zeros (`zeroedFrom`).
  size_t zeroedFrom = SIZE_MAX;
  auto zeroedFolderCluster = [&](const ZooFileLife& above, size_t from) {
    if (places == nullptr || places->clusterBytes == 0 || from >= written.size() ||
        from / places->clusterBytes != (written.size() - 1) / places->clusterBytes ||
        written.find_first_not_of('\0', from) != std::string::npos || !folderRemovedBefore(above))
      return false;
    zeroedFrom = std::min(zeroedFrom, from);
    return true;
  };
  // What lay under a later file `above` that ended inside the piece [at, at + len): the bytes
  // [from, at + len) are the file's own, or those of a later file still that wrote the piece
  // before `above` (deleted before `above` was made, so that its cluster was free again) from the
  // same place: from a 512-byte boundary of it, read on to the piece's end or its own end, what
  // lay under it after that. Each such file's bytes count from 32 of them on, or from 8 at an end;
  // fewer cut by the piece's end count where 32 of its bytes read on from there past it (a later
  // file that ended a few bytes before a piece's end: the piece's end is no end of what lay under
  // it, and the pieces after it are judged on their own).
  auto under = [&](const ZooFileLife* above, size_t from, size_t at, size_t len) {
    const size_t end = at + len;
    while (written.compare(from, end - from, own->bytes, from, end - from) != 0) {
      if (zeroedFolderCluster(*above, from)) return true;
      const ZooFileLife* below = nullptr;
      size_t next = from;
      for (const ZooFileLife& z : lives) {
        if (z.deleted == SIZE_MAX || z.created <= own->deleted || z.deleted >= above->created)
          continue;
        for (size_t o = 0; o + (from - at) < z.bytes.size() && below == nullptr; o += kPiece) {
          const size_t k = o + (from - at);
          const size_t m = std::min(end - from, z.bytes.size() - k);
          const bool atAnEnd = k + m == z.bytes.size() || from + m == written.size();
          const bool readsOn = !atAnEnd && from + kLeast <= written.size() &&
                               k + kLeast <= z.bytes.size() &&
                               written.compare(from, kLeast, z.bytes, k, kLeast) == 0;
          if ((m < kLeast && !(atAnEnd && m >= kShortest) && !readsOn) ||
              written.compare(from, m, z.bytes, k, m) != 0)
            continue;
          // One whose entries place it there could have been seen.
          if (!unseen(z, at, len)) return false;
          below = &z;
          next = from + m;
        }
        if (below != nullptr) break;
      }
      if (below == nullptr) return false;
      above = below;
      from = next;
    }
    return true;
  };
  // Fewer bytes than the shortest piece count only as a later file's whole last cluster: its
  // tail from its cluster's start, written at the start of one of the old file's clusters, where
  // no entry of that file is left at all. Only there is a match of a few bytes no accident of
  // where a scan read.
  auto lastClusterTail = [&](const ZooFileLife& y, size_t o, size_t at, size_t m) {
    if (places == nullptr || places->clusterBytes == 0 || o + m != y.bytes.size()) return false;
    const Later& l = later(y);
    return o % places->clusterBytes == 0 && at % places->clusterBytes == 0 && l.deleted &&
           l.places.empty();
  };
  // A piece a later file wrote holds that file's bytes from a 512-byte boundary of it, up to its
  // end at most, and what lay there before after them: the driver writes no further.
  auto wrote = [&](const ZooFileLife& y, size_t o, size_t at, size_t len, size_t least) {
    if (o >= y.bytes.size()) return false;
    const size_t m = std::min(len, y.bytes.size() - o);
    const bool atAnEnd = o + m == y.bytes.size() || at + m == written.size();
    return (m >= least || (atAnEnd && m >= kShortest) || lastClusterTail(y, o, at, m)) &&
           written.compare(at, m, y.bytes, o, m) == 0 && under(&y, at + m, at, len);
  };
  bool differs = false;
  const ZooFileLife* last = nullptr;  // the writer of the piece before, and where in it
  size_t lastAt = 0;
  for (size_t at = 0; at < written.size(); at += kPiece) {
    const size_t len = std::min(kPiece, written.size() - at);
    if (at >= zeroedFrom) break;
    if (written.compare(at, len, own->bytes, at, len) == 0) {
      last = nullptr;
      continue;
    }
    differs = true;
    // The writer of the piece before, read on: its last piece may be short.
    if (last != nullptr && wrote(*last, lastAt + kPiece, at, len, 1)) {
      if (!unseen(*last, at, len)) return false;
      lastAt += kPiece;
      continue;
    }
    last = nullptr;
    for (const ZooFileLife& y : lives) {
      if (y.deleted == SIZE_MAX || y.created <= own->deleted) continue;
      for (size_t o = 0; o < y.bytes.size() && last == nullptr; o += kPiece) {
        if (!wrote(y, o, at, len, kLeast)) continue;
        // A writer whose entries place it there could have been seen: the file stays a lie.
        if (!unseen(y, at, len)) return false;
        last = &y;
        lastAt = o;
      }
      if (last != nullptr) break;
    }
    if (last == nullptr) return false;
  }
  return differs;
}

namespace {

uint64_t LittleEndian(std::string_view bytes, size_t at, size_t count) {
  uint64_t n = 0;
  for (size_t b = 0; b < count && at + b < bytes.size(); ++b)
    n |= uint64_t{static_cast<uint8_t>(bytes[at + b])} << (8 * b);
  return n;
}

bool BitSet(std::string_view bitmap, uint64_t bit) {
  return bit / 8 < bitmap.size() && (static_cast<uint8_t>(bitmap[bit / 8]) >> (bit % 8) & 1) != 0;
}

constexpr size_t kExtDirect = 12;      // direct pointers of an inode
constexpr size_t kExtPointers = 15;    // with the single, double and triple pointer
constexpr size_t kExtBlockField = 40;  // where i_block begins in an inode

}  // namespace

ExtVolume::ExtVolume(std::string_view volume) : bytes(volume) {
  constexpr size_t kSuper = 1024;
  if (bytes.size() < 2 * kSuper) return;
  const std::string_view sb = bytes.substr(kSuper, kSuper);
  auto at = [&](size_t offset, size_t count) { return LittleEndian(sb, offset, count); };
  if (at(56, 2) != 0xEF53 || at(24, 4) > 6) return;
  blockBytes = uint64_t{1024} << at(24, 4);
  const uint64_t countedBlocks = at(4, 4);
  firstDataBlock = at(20, 4);
  blocksPerGroup = at(32, 4);
  inodesPerGroup = at(40, 4);
  inodes = at(0, 4);
  inodeBytes = at(76, 4) >= 1 ? at(88, 2) : 128;
  const bool wide = (at(96, 4) & 0x80) != 0;  // 64-bit group descriptors
  const uint64_t descBytes = wide ? std::max<uint64_t>(32, at(254, 2)) : 32;
  if (blocksPerGroup == 0 || inodesPerGroup == 0 || inodeBytes < 128 || inodeBytes > blockBytes ||
      (inodeBytes & (inodeBytes - 1)) != 0 || countedBlocks <= firstDataBlock ||
      descBytes > blockBytes)
    return;
  blocks = std::min<uint64_t>(countedBlocks, bytes.size() / blockBytes);
  const uint64_t groupCount =
      (countedBlocks - firstDataBlock + blocksPerGroup - 1) / blocksPerGroup;
  // Every inode lies in a table inside the volume.
  if (groupCount > (uint64_t{1} << 20) || inodes > groupCount * inodesPerGroup ||
      inodes > bytes.size() / inodeBytes)
    return;
  const uint64_t descAt = (firstDataBlock + 1) * blockBytes;
  if (descAt + groupCount * descBytes > bytes.size()) return;
  const uint64_t tableBlocks = (inodesPerGroup * inodeBytes + blockBytes - 1) / blockBytes;
  bool allGroups = true;
  for (uint64_t g = 0; g < groupCount; ++g) {
    const std::string_view d = bytes.substr(descAt + g * descBytes, descBytes);
    Group group{LittleEndian(d, 0, 4), LittleEndian(d, 4, 4), LittleEndian(d, 8, 4)};
    group.readable = group.blockBitmap < blocks && group.inodeBitmap < blocks &&
                     group.inodeTable + tableBlocks <= blocks;
    allGroups = allGroups && group.readable;
    groups.push_back(group);
  }
  // Every inode's map, in use or not. A volume's maps together name each block a few times at
  // most; far more is garbage, and then nothing is taken as unsaid.
  const uint64_t mostNamed = 4 * blocks + 4096;
  uint64_t named = 0;
  for (uint64_t n = 1; n <= inodes && named <= mostNamed; ++n) {
    const std::vector<uint64_t> map = BlockMap(static_cast<uint32_t>(n));
    for (uint64_t k = 0; k < map.size(); ++k) {
      if (map[k] == 0) continue;
      naming[map[k]].emplace_back(static_cast<uint32_t>(n), k);
      ++named;
    }
  }
  // The blocks that read as pointer blocks, wherever they lie: every word a block of the volume
  // (past the first data block) or 0, the blocks first.
  const uint64_t words = blockBytes / 4;
  for (uint64_t b = firstDataBlock; b < blocks; ++b) {
    const std::string_view block = Block(b);
    uint64_t count = 0;
    while (count < words) {
      const uint64_t w = LittleEndian(block, 4 * count, 4);
      if (w == 0 || w <= firstDataBlock || w >= blocks) break;
      ++count;
    }
    if (count == 0) continue;
    bool rest = true;
    for (uint64_t k = count; k < words && rest; ++k) rest = LittleEndian(block, 4 * k, 4) == 0;
    if (!rest) continue;
    for (uint64_t k = 0; k < count; ++k)
      pointed.emplace(LittleEndian(block, 4 * k, 4), std::pair{b, k});
  }
  read = allGroups && named <= mostNamed;
}

std::string_view ExtVolume::Block(uint64_t block) const {
  if (blockBytes == 0 || block >= blocks) return {};
  return bytes.substr(block * blockBytes, blockBytes);
}

std::string_view ExtVolume::Inode(uint32_t inode) const {
  if (inode == 0 || inode > inodes || inodesPerGroup == 0) return {};
  const uint64_t g = (inode - 1) / inodesPerGroup;
  if (g >= groups.size() || !groups[g].readable) return {};
  const uint64_t at = groups[g].inodeTable * blockBytes + (inode - 1) % inodesPerGroup * inodeBytes;
  return at + inodeBytes <= bytes.size() ? bytes.substr(at, inodeBytes) : std::string_view();
}

bool ExtVolume::BlockInUse(uint64_t block) const {
  if (blocksPerGroup == 0 || block < firstDataBlock || block >= blocks) return true;
  const uint64_t g = (block - firstDataBlock) / blocksPerGroup;
  if (g >= groups.size() || !groups[g].readable) return true;
  return BitSet(Block(groups[g].blockBitmap), (block - firstDataBlock) % blocksPerGroup);
}

bool ExtVolume::InodeInUse(uint32_t inode) const {
  if (inode == 0 || inode > inodes || inodesPerGroup == 0) return true;
  const uint64_t g = (inode - 1) / inodesPerGroup;
  if (g >= groups.size() || !groups[g].readable) return true;
  return BitSet(Block(groups[g].inodeBitmap), (inode - 1) % inodesPerGroup);
}

uint64_t ExtVolume::InodeSize(uint32_t inode) const {
  const std::string_view i = Inode(inode);
  if (i.empty()) return UINT64_MAX;
  // The high word of a regular file's size (large_file).
  return LittleEndian(i, 4, 4) | LittleEndian(i, 108, 4) << 32;
}

std::vector<uint64_t> ExtVolume::BlockMap(uint32_t inode,
                                          std::vector<uint64_t>* pointerBlocks) const {
  std::vector<uint64_t> map;
  const std::string_view i = Inode(inode);
  if (i.empty()) return map;
  // Extent-mapped inodes (not written on these volumes) are not read.
  constexpr uint64_t kExtents = 0x80000;
  if ((LittleEndian(i, 32, 4) & kExtents) != 0) return map;
  const uint64_t words = blockBytes / 4;
  // No map is longer than the volume's blocks.
  const uint64_t longest = blocks;
  // The pointer at `pointer`, `depth` levels above the data blocks: its blocks from logical block
  // `first` on (a span of words^depth blocks).
  std::function<void(uint64_t, unsigned, uint64_t)> walk = [&](uint64_t pointer, unsigned depth,
                                                               uint64_t first) {
    if (pointer == 0 || first >= longest) return;
    if (depth == 0) {
      if (map.size() <= first) map.resize(first + 1, 0);
      map[first] = pointer;
      return;
    }
    if (pointer <= firstDataBlock || pointer >= blocks) return;
    if (pointerBlocks != nullptr) pointerBlocks->push_back(pointer);
    const std::string_view block = Block(pointer);
    uint64_t span = 1;
    for (unsigned d = 1; d < depth; ++d) span *= words;
    for (uint64_t k = 0; k < words; ++k)
      walk(LittleEndian(block, 4 * k, 4), depth - 1, first + k * span);
  };
  for (size_t k = 0; k < kExtDirect; ++k) walk(LittleEndian(i, kExtBlockField + 4 * k, 4), 0, k);
  uint64_t first = kExtDirect, span = words;
  for (size_t k = kExtDirect; k < kExtPointers; ++k, first += span, span *= words) {
    walk(LittleEndian(i, kExtBlockField + 4 * k, 4), static_cast<unsigned>(k - kExtDirect + 1),
         first);
    if (span > longest) break;
  }
  return map;
}

std::vector<std::pair<uint32_t, uint64_t>> ExtVolume::Naming(uint64_t block) const {
  const auto it = naming.find(block);
  return it == naming.end() ? std::vector<std::pair<uint32_t, uint64_t>>{} : it->second;
}

bool ExtVolume::PointerBlockNames(uint64_t block, uint64_t slot,
                                  const std::vector<uint64_t>& except) const {
  const auto [from, to] = pointed.equal_range(block);
  for (auto it = from; it != to; ++it)
    if ((slot == UINT64_MAX || it->second.second == slot) &&
        std::find(except.begin(), except.end(), it->second.first) == except.end())
      return true;
  return false;
}

bool ExtVolume::RecordNames(const std::string& name, uint32_t inode) const {
  // A record: the inode (4 bytes), its length (2), the name's length (1), the file type (1), the
  // name; records lie at 4-byte boundaries of their block.
  if (name.empty() || name.size() > 255) return true;
  for (size_t at = bytes.find(name, 8); at != std::string_view::npos;
       at = bytes.find(name, at + 1)) {
    if ((at - 8) % 4 != 0 || static_cast<uint8_t>(bytes[at - 2]) != name.size()) continue;
    if (LittleEndian(bytes, at - 8, 4) == inode) return true;
  }
  return false;
}

bool UnprovableExtOverwrite(const std::vector<ZooFileLife>& lives, const ExtVolume& volume,
                            const ExtRead& read, const std::string& path,
                            const std::set<std::string>& ownShas,
                            const std::set<std::string>& truthDeleted, const std::string& written) {
  constexpr size_t kLeast = 32;
  constexpr size_t kShortest = 8;
  // Fewer still where the later file ends with them and its writer's zeros follow for kLeast
  // bytes at least: a block's last few bytes of a file, the rest of the block padded.
  constexpr size_t kShortestPadded = 4;
  constexpr size_t kLargest = 4u << 20;
  const uint64_t bs = volume.BlockBytes();
  if (!volume.Read() || bs == 0 || written.empty() || written.size() > kLargest) return false;
  const ZooFileLife* own = nullptr;
  for (const ZooFileLife& l : lives) {
    if (l.path == path && !l.copy && l.deleted != SIZE_MAX &&
        ownShas.count(nvk::test::Sha256Hex(l.bytes)) != 0)
      own = &l;
  }
  if (own == nullptr || written == own->bytes) return false;
  // A record of the file names the inode read; the inode is free, its size the file written, and
  // each part was read from the block its map names now.
  if (!volume.RecordNames(path.substr(path.rfind('/') + 1), read.inode) ||
      volume.InodeInUse(read.inode) || volume.InodeSize(read.inode) != written.size())
    return false;
  std::vector<uint64_t> ownPointers;
  const std::vector<uint64_t> map = volume.BlockMap(read.inode, &ownPointers);
  const uint64_t parts = (written.size() + bs - 1) / bs;
  if (read.blocks.size() < parts || map.size() < parts) return false;
  for (uint64_t j = 0; j < parts; ++j)
    if (read.blocks[j] == kAnyCluster || read.blocks[j] == 0 || read.blocks[j] != map[j])
      return false;
  auto deleted = [&](const ZooFileLife& y) {
    return y.deleted != SIZE_MAX &&
           truthDeleted.count(y.path + "\n" + nvk::test::Sha256Hex(y.bytes)) != 0;
  };
  // Whether the volume places block k of a file at `block`: the block in use, an inode in use
  // naming it, an inode other than the one read naming it as its block k, or a pointer block
  // other than the read inode's own naming it at k's slot.
  auto placed = [&](uint64_t block, uint64_t k) {
    if (volume.BlockInUse(block)) return true;
    for (const auto& [inode, logical] : volume.Naming(block)) {
      if (inode == read.inode) continue;
      if (logical == k || volume.InodeInUse(inode)) return true;
    }
    return k >= kExtDirect &&
           volume.PointerBlockNames(block, (k - kExtDirect) % (bs / 4), ownPointers);
  };
  // Whether part j holds block k of a file: its bytes from k's start (32 of them at least, 8
  // where it ends there, 4 where it ends there and 32 zeros follow in the part, not all zero),
  // zeros after its end.
  auto holds = [&](uint64_t j, const ZooFileLife& z, uint64_t k) {
    const uint64_t at = j * bs, len = std::min<uint64_t>(bs, written.size() - at);
    if (k * bs >= z.bytes.size()) return false;
    const uint64_t m = std::min<uint64_t>(len, z.bytes.size() - k * bs);
    const bool ends = k * bs + m == z.bytes.size();
    if (m < kLeast && !(ends && m >= kShortest) &&
        !(ends && m >= kShortestPadded && len - m >= kLeast))
      return false;
    if (written.compare(at, m, z.bytes, k * bs, m) != 0) return false;
    if (written.find_first_not_of('\0', at) >= at + m) return false;
    return written.find_first_not_of('\0', at + m) >= at + len;
  };
  // The plan's folders (the root's below it): the names of what each held, the first step that
  // made something in it, and whether all it held the truth holds deleted.
  struct Folder {
    std::set<std::string> children{};
    size_t made = SIZE_MAX;
    bool allDeleted = true;
  };
  std::map<std::string, Folder> folders;
  for (const ZooFileLife& l : lives) {
    for (size_t at = l.path.find('/', 1); at != std::string::npos;) {
      const size_t next = l.path.find('/', at + 1);
      Folder& f = folders[l.path.substr(0, at)];
      f.children.insert(l.path.substr(at + 1, next == std::string::npos ? next : next - at - 1));
      f.made = std::min(f.made, l.created);
      f.allDeleted = f.allDeleted && deleted(l);
      at = next;
    }
  }
  // The folder whose block part j holds, if one made after base's deletion and emptied since:
  // folder records packed as a folder's writer lays them (each as long as its name needs; the
  // first may have lost its inode to a deletion), zeros after the last, their names "." and ".."
  // or two or more of that folder's own. A block whose records were all removed keeps its first
  // alone: its inode wiped, its length stretched to the block's end over the others; one name of
  // the folder's own does there. Null where the part reads otherwise.
  auto folderBlock = [&](uint64_t j, const ZooFileLife& base) -> const std::string* {
    const uint64_t at = j * bs, len = std::min<uint64_t>(bs, written.size() - at);
    const std::string_view part = std::string_view(written).substr(at, len);
    std::vector<std::string> names;
    uint64_t records = 0;
    for (uint64_t p = 0; p + 8 <= len; p = (p + 8 + LittleEndian(part, p + 6, 1) + 3) / 4 * 4) {
      const uint64_t recLen = LittleEndian(part, p + 4, 2), nameLen = LittleEndian(part, p + 6, 1);
      if (nameLen == 0) {
        if (part.find_first_not_of('\0', p) != std::string_view::npos) return nullptr;
        break;
      }
      if (recLen < 8 + nameLen || recLen % 4 != 0 || p + recLen > bs ||
          LittleEndian(part, p + 7, 1) > 7)
        return nullptr;
      ++records;
      if (p + 8 + nameLen > len) break;  // the written file ends inside the name
      const std::string name(part.substr(p + 8, nameLen));
      if (name != "." && name != "..") names.push_back(name);
    }
    const bool emptied = records == 1 && names.size() == 1 && len >= 8 &&
                         LittleEndian(part, 0, 4) == 0 && LittleEndian(part, 4, 2) == bs;
    if (names.size() < 2 && !emptied) return nullptr;
    for (const auto& [path, f] : folders) {
      if (f.made <= base.deleted || !f.allDeleted) continue;
      if (std::all_of(names.begin(), names.end(),
                      [&](const std::string& n) { return f.children.count(n) != 0; }))
        return &path;
    }
    return nullptr;
  };
  // Whether the volume places anything at the block a folder's block was read from: the block in
  // use, any inode but the one read naming it, any pointer block but the read inode's own naming
  // it (where in the folder the block lay is not known), or a record of the folder naming the
  // inode read.
  auto folderPlaced = [&](uint64_t block, const std::string& folder) {
    if (volume.BlockInUse(block)) return true;
    for (const auto& [inode, logical] : volume.Naming(block))
      if (inode != read.inode) return true;
    return volume.PointerBlockNames(block, UINT64_MAX, ownPointers) ||
           volume.RecordNames(folder.substr(folder.rfind('/') + 1), read.inode);
  };
  // With `base` the file whose size and map the inode holds: every part that is not base's own
  // holds a block of a file made after base's deletion and deleted since (or a folder block of a
  // folder made and emptied since), which the volume places nowhere. A part that such a file's
  // block fits but the volume places stays a lie.
  auto overwrittenUnseen = [&](const ZooFileLife& base) {
    for (uint64_t j = 0; j < parts; ++j) {
      const uint64_t at = j * bs, len = std::min<uint64_t>(bs, written.size() - at);
      if (written.compare(at, len, base.bytes, at, len) == 0) {
        if (&base != own && placed(read.blocks[j], j)) return false;
        continue;
      }
      bool unseen = false;
      for (const ZooFileLife& z : lives) {
        if (z.created <= base.deleted || !deleted(z)) continue;
        for (uint64_t k = 0; k * bs < z.bytes.size(); ++k) {
          if (!holds(j, z, k)) continue;
          // A record of that file naming the inode read says the inode was its: its map, not
          // base's, is what the scan read.
          if (placed(read.blocks[j], k) ||
              volume.RecordNames(z.path.substr(z.path.rfind('/') + 1), read.inode))
            return false;
          unseen = true;
        }
      }
      if (!unseen) {
        const std::string* folder = folderBlock(j, base);
        if (folder == nullptr || folderPlaced(read.blocks[j], *folder)) return false;
      }
    }
    return true;
  };
  if (written.size() == own->bytes.size() && overwrittenUnseen(*own)) return true;
  // A later file that took the inode: its size, no record of it naming the inode left.
  for (const ZooFileLife& y : lives) {
    if (y.created <= own->deleted || !deleted(y) || y.bytes.size() != written.size()) continue;
    // A record of it naming the inode tells the volume's story: the inode is that file's.
    if (volume.RecordNames(y.path.substr(y.path.rfind('/') + 1), read.inode)) {
      if (written == y.bytes) return false;
      continue;
    }
    if (overwrittenUnseen(y)) return true;
  }
  return false;
}

namespace {

// The complete scan keeps at most this many trees (the rest of the candidates are refused).
constexpr size_t kTreePlaces = 4;
// A volume offered up to this much short of its file system's length has lost only the partial
// cluster at its end, which holds no file (the NTFS length counts the sectors past its last whole
// cluster); a shorter cut that loses a file shows as that file dropped.
constexpr uint64_t kLastClusterSlack = 64 * 1024;

const char* TypeName(uint32_t code) {
  switch (code) {
    case kFsFAT12:
      return "fat12";
    case kFsFAT16:
      return "fat16";
    case kFsFAT32:
      return "fat32";
    case kFsNTFS:
      return "ntfs";
    case kFsEXT2:
      return "ext2";
    case kFsEXT3:
      return "ext3";
    case kFsRAW:
      return "raw";
    case kFsEXFAT:
      return "exfat";
    default:
      return "unknown";
  }
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool IsFat(const std::string& type) {
  return type == "fat12" || type == "fat16" || type == "fat32";
}

bool IsExt(const std::string& type) { return type == "ext2" || type == "ext3"; }

class SilentTree : public IDirectoryTree {
 public:
  int SetRootName(const char*) override { return 1; }
  int AddNodes(std::vector<CFileNode*>*, uint32_t) override { return 1; }
  int AddRoot(CFileNode* root, BOOL) override {
    if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    if (onRoot) onRoot(root);
    return 1;
  }
  int RemoveRoot(CFileNode* root) override {
    std::erase(roots, root);
    return 1;
  }
  void UpdateNode(CFileNode*) override {}
  std::vector<CFileNode*> roots;
  std::function<void(CFileNode*)> onRoot;  // called whenever a root is shown
};

class SilentProgress : public IProgress {
 public:
  int OnProgress(const CScanProgress*) override { return 1; }
  int WaitIfPaused() override { return 1; }
  uint32_t GetState() override { return 1; }
};

// One file a scan listed, as written by the recovery writer.
struct Written {
  std::string path;  // below its tree's root; "" under a lost folder
  std::string name;
  bool deleted = false;
  bool lost = false;  // listed under a lost folder: where it lay is not known
  std::string lostFolders;  // under a lost folder: the folders below it that hold the file
  RecoveredState state = RecoveredState::kFailed;
  std::string sha256;  // of what was written ("" when nothing was)
  uint64_t size = 0;
  std::string bytes;  // what was written, kept for deleted files when asked
  // Where a kept file of a FAT or exFAT tree was read from: the disk's byte of cluster 2, the
  // cluster's length (0: not such a tree's) and the cluster of each of its cluster-long parts. Of
  // an ext2/3 tree: the disk's byte of block 0, the block's length, the block of each part, and
  // the inode its record names.
  uint64_t dataStartByte = 0;
  uint64_t clusterBytes = 0;
  std::vector<uint64_t> clusters;
  uint32_t inode = 0;
  // Written done from a volume found inside a volume image the truth holds as a file, with a
  // sector's worth of bytes the image never held (WriteTree's heldImage).
  bool outsideHeldImage = false;
};

// The 512-byte pieces of a volume image kept as a file, at every multiple of 512 bytes: a volume
// found inside the image reads its files in blocks of whole sectors from the image's start, so
// each whole sector of a file it reads truly is one of these.
using ImagePieces = std::unordered_set<std::string_view>;
constexpr size_t kImagePiece = 512;

bool AllPiecesIn(const std::string& bytes, const ImagePieces& pieces) {
  for (size_t at = 0; at + kImagePiece <= bytes.size(); at += kImagePiece)
    if (pieces.count(std::string_view(bytes).substr(at, kImagePiece)) == 0) return false;
  return true;
}

// The clusters a FAT or exFAT tree's file is read from, as the recovery writer reads them: its run
// list in clusters counted from cluster 2, a stretch without a place as kAnyCluster. The tree's
// data start counts from the device scanned, which begins at the disk's byte deviceByte (a
// volume's window in the deleted-file scan): the disk's byte of cluster 2 is kept. An ext2/3
// tree's file: its run list in blocks counted from the volume's block 0, and its inode.
void KeepPlaces(IStorageDevice* device, uint64_t deviceByte, CFileNode* node, IFileProperties* p,
                Written* w) {
  int64_t start = 0;
  uint32_t spc = 0;
  if (node->GetFileSystemInfo(&start, &spc) == 0 || start < 0 || spc == 0) return;
  const bool ext = p->GetKind() == kPropertiesExt2;
  if (p->GetKind() != kPropertiesFAT && p->GetKind() != kPropertiesExFat && !ext) return;
  if (ext) {
    auto* e = dynamic_cast<CExt2FileProperties*>(p);
    if (e == nullptr) return;
    w->inode = e->GetInode();
  }
  const uint64_t first = ext ? 0 : 2;
  // An ext2/3 tree gives its volume's start and its block in 512-byte units, whatever the
  // device's sector.
  const uint64_t unit = ext ? 512 : device->GetSectorSize();
  std::unique_ptr<IDataRunList> runs(p->GetDataRunList());
  if (!runs || runs->IsResident()) return;
  const uint64_t clusterBytes = unit * spc;
  const uint64_t needed = (p->GetSize() + clusterBytes - 1) / clusterBytes;
  for (CDataRun* r = runs->GetFirstRun(); r != nullptr && w->clusters.size() < needed;
       r = runs->GetNextRun()) {
    for (int64_t i = 0; i < r->length && w->clusters.size() < needed; ++i)
      w->clusters.push_back(r->start >= 0 ? static_cast<uint64_t>(r->start + i) + first
                                          : kAnyCluster);
  }
  w->clusterBytes = clusterBytes;
  w->dataStartByte = deviceByte + static_cast<uint64_t>(start) * unit;
}

// Bytes kept of one written deleted file at most: larger ones are never judged unprovable.
constexpr uint64_t kKeptBytes = 4u << 20;

}  // namespace

bool IsLostFolderName(std::string_view name, std::string_view type) {
  if (name.rfind("LostFiles", 0) == 0 || name == "Lost Folders") return true;
  if (type != "ext2" && type != "ext3") return false;
  constexpr std::string_view kInode = "Inode_";
  if (name.size() <= kInode.size() || name.substr(0, kInode.size()) != kInode) return false;
  return name.find_first_not_of("0123456789abcdef", kInode.size()) == std::string_view::npos;
}

namespace {

// The tree's files (folders skipped), each written alone into workDir, read and removed, so that
// what one check writes never exceeds the largest file it recovers.
std::vector<Written> WriteTree(IStorageDevice* device, uint64_t deviceByte, CFileNode* root,
                               const std::string& workDir, bool keepDeleted = false,
                               const ImagePieces* heldImage = nullptr) {
  std::vector<Written> out;
  struct Item {
    CFileNode* node;
    std::string path;
    bool lost;
    std::string lostFolders;
  };
  std::vector<Item> stack;
  for (CFileNode* c = root->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
    stack.push_back({c, "", false, ""});
  const std::string target = workDir + "/zoo-written.bin";
  while (!stack.empty()) {
    Item item = stack.back();
    stack.pop_back();
    IFileProperties* p = item.node->GetProperties();
    const std::string name = p != nullptr && p->GetName() != nullptr ? p->GetName() : "";
    const bool dir = p != nullptr && (p->GetAttributes() & kAttrDirectory) != 0;
    const std::string type = TypeName(root->GetFileSystemType());
    // A FAT folder the program named itself (a placeholder: a folder cluster whose "." it read,
    // that no entry names any more) hangs under the root where its ".." says so: the root's entry
    // for it was taken by a later one, and its name with it. No truth path runs through the name
    // it bears, so its files are judged as a lost folder's are, by name and size.
    const bool standIn = dir && IsFat(type) && (p->GetState() & kFatStatePlaceholder) != 0;
    const bool lostFolder =
        dir && item.node->GetParent() == root && (IsLostFolderName(name, type) || standIn);
    const std::string path = item.lost || lostFolder ? std::string() : item.path + "/" + name;
    if (dir) {
      for (CFileNode* c = item.node->GetFirstChild(); c != nullptr; c = c->GetNextSibling())
        stack.push_back({c, path, item.lost || lostFolder,
                         item.lost ? item.lostFolders + "/" + name : std::string()});
      continue;
    }
    Written w;
    w.path = path;
    w.name = name;
    w.lost = item.lost;
    w.lostFolders = item.lostFolders;
    w.deleted = p != nullptr && (p->GetState() & kStateDeleted) != 0;
    w.size = p != nullptr ? p->GetSize() : 0;
    unlink(target.c_str());
    CRecoverJob job;
    job.syncTarget = false;
    job.RecoverFile(nullptr, device, item.node, target.c_str(), 0, true);
    if (!job.report.empty()) w.state = job.report.back().state;
    if (w.state == RecoveredState::kDone || w.state == RecoveredState::kPartial ||
        w.state == RecoveredState::kEncrypted) {
      try {
        w.sha256 = nvk::test::Sha256File(target);
        if (heldImage != nullptr && w.state == RecoveredState::kDone) {
          std::ifstream in(target, std::ios::binary);
          std::ostringstream bytes;
          bytes << in.rdbuf();
          w.outsideHeldImage = !AllPiecesIn(bytes.str(), *heldImage);
        }
        if (keepDeleted && w.deleted && w.state == RecoveredState::kDone) {
          std::ifstream in(target, std::ios::binary);
          std::ostringstream bytes;
          bytes << in.rdbuf();
          if (bytes.str().size() <= kKeptBytes) {
            w.bytes = bytes.str();
            if (p != nullptr) KeepPlaces(device, deviceByte, item.node, p, &w);
          }
        }
      } catch (const std::exception&) {
        w.sha256.clear();
      }
    }
    unlink(target.c_str());
    out.push_back(std::move(w));
  }
  return out;
}

// The truth's entries of one volume by path and by content.
class VolumeTruth {
 public:
  explicit VolumeTruth(const ZooVolume* v) : volume(v) {
    for (const ManifestEntry& e : v->manifest.entries) {
      if (e.directory) continue;
      byPath[Key(e.path)].push_back(&e);
      byName[Lower(e.Name())].push_back(&e);
      shas.insert(e.sha256);
    }
  }
  // Paths compare case-blind on FAT (short names come back upper-case).
  std::string Key(const std::string& path) const {
    return IsFat(volume->type) ? Lower(path) : path;
  }

  const std::vector<const ManifestEntry*>* AtPath(const std::string& path) const {
    auto it = byPath.find(Key(path));
    return it == byPath.end() ? nullptr : &it->second;
  }

  // A FAT deleted entry without a long name has lost its first letter: the program shows another,
  // for the file's name and for a deleted folder's on its path.
  const std::vector<const ManifestEntry*> AtDeletedShortPath(const std::string& path) const {
    std::vector<const ManifestEntry*> out;
    if (!IsFat(volume->type) || path.empty()) return out;
    const std::string want = Lower(path);
    for (const auto& [key, list] : byPath) {
      if (key.size() != want.size()) continue;
      bool same = true;
      for (size_t i = 0; i < key.size() && same; ++i)
        same = key[i] == want[i] || (i > 0 && key[i - 1] == '/' && key[i] != '/' && want[i] != '/');
      if (!same) continue;
      for (const ManifestEntry* e : list)
        if (e->deleted) out.push_back(e);
    }
    return out;
  }

  const ZooVolume* volume;
  std::map<std::string, std::vector<const ManifestEntry*>> byPath;
  std::map<std::string, std::vector<const ManifestEntry*>> byName;
  std::set<std::string> shas;
};

// Whether two folder paths name the same folder: equal case-blind, or a component differing only
// in its first letter (a deleted 8.3 name lost it).
bool SameFolder(const std::string& a, const std::string& b) {
  const std::string x = Lower(a), y = Lower(b);
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    if (x[i] == y[i]) continue;
    if (x[i] == '/' || y[i] == '/' || i == 0 || x[i - 1] != '/') return false;
  }
  return true;
}

// A deleted file written under its own name with the bytes of a file of that name, inside a folder
// of the truth that is not its own (and no file of the truth lies at its path). A folder the
// program named itself (a lost folder's stand-in) says only that the file's folder is not known.
bool IsMisplaced(const VolumeTruth& truth, const Written& w) {
  const auto it = truth.byName.find(Lower(w.name));
  if (it == truth.byName.end()) return false;
  const std::string folder = w.path.substr(0, w.path.rfind('/') + 1);
  bool elsewhere = false;
  for (const ManifestEntry* e : it->second) {
    if (e->sha256 != w.sha256) continue;
    if (SameFolder(e->path.substr(0, e->path.rfind('/') + 1), folder)) return false;
    elsewhere = true;
  }
  if (!elsewhere) return false;
  for (const ManifestEntry& d : truth.volume->manifest.entries)
    if (d.directory && SameFolder(d.path + "/", folder)) return true;
  return false;
}

// A deleted file under a lost folder, written under its own name with the bytes of a file of that
// name, inside folders below the lost folder that all bear names of the truth's folders, whose
// path is the end of none of that file's (a deleted tree's files put in a sibling's folder). A
// folder the program named itself says only that the file's folder is not known.
bool IsMisplacedUnderLost(const VolumeTruth& truth, const Written& w) {
  if (w.lostFolders.empty()) return false;
  std::set<std::string> folderNames;
  for (const ManifestEntry& d : truth.volume->manifest.entries)
    if (d.directory) folderNames.insert(d.Name());
  for (size_t at = 1; at < w.lostFolders.size();) {
    const size_t end = std::min(w.lostFolders.find('/', at), w.lostFolders.size());
    if (folderNames.count(w.lostFolders.substr(at, end - at)) == 0) return false;
    at = end + 1;
  }
  const auto it = truth.byName.find(Lower(w.name));
  if (it == truth.byName.end()) return false;
  const std::string tail = w.lostFolders + "/" + w.name;
  bool elsewhere = false;
  for (const ManifestEntry* e : it->second) {
    if (e->sha256 != w.sha256 || e->Name() != w.name) continue;
    if (e->path.size() >= tail.size() &&
        e->path.compare(e->path.size() - tail.size(), tail.size(), tail) == 0)
      return false;
    elsewhere = true;
  }
  return elsewhere;
}

struct Judge {
  const ZooDisk& disk;
  ZooFigures f;
  std::vector<VolumeTruth> truths;
  std::set<std::string> allShas;
  std::set<std::string> allNames;

  explicit Judge(const ZooDisk& d) : disk(d) {
    for (const ZooVolume& v : d.volumes) truths.emplace_back(&v);
    for (const VolumeTruth& t : truths) {
      allShas.insert(t.shas.begin(), t.shas.end());
      for (const auto& [name, list] : t.byName) allNames.insert(name);
    }
  }

  // The content plans' files of the current volumes by their first byte, drawn once.
  std::map<uint64_t, std::vector<ZooFileLife>> lives;
  bool livesDrawn = false;
  // The content plans of the current volumes (the pieces below point into them), drawn once, and
  // the pieces of the volume images each holds as files, by the volume's first byte.
  std::map<uint64_t, nvk::test::Content> plans;
  bool plansDrawn = false;
  std::map<uint64_t, ImagePieces> heldImagePieces;
  std::string diskBytes;
  bool diskRead = false;
  std::map<uint64_t, std::unique_ptr<EntryTraces>> traces;  // by the volume's first byte

  // The entries left in the volume's own bytes, drawn once per volume. Entries elsewhere on the
  // disk (another volume holding files of the same names) are nothing a scan of this volume could
  // have read as the later file's.
  const EntryTraces& TracesFor(const ZooVolume& v) {
    if (!diskRead) {
      diskRead = true;
      std::ifstream in(disk.path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      diskBytes = bytes.str();
    }
    std::unique_ptr<EntryTraces>& t = traces[v.startBytes];
    if (t == nullptr) {
      const std::string_view all(diskBytes);
      const std::string_view own =
          v.startBytes < all.size() ? all.substr(v.startBytes, v.lengthBytes) : std::string_view();
      if (IsFat(v.type))
        t = std::make_unique<FatEntrySets>(own, disk.sectorSize);
      else
        t = std::make_unique<ExfatEntrySets>(own);
    }
    return *t;
  }

  std::map<std::tuple<uint64_t, uint64_t, uint64_t>, std::vector<uint32_t>> tables;

  // The FAT or exFAT volume's allocation table as it is on the disk (exFAT's of 32 bits), its
  // entries 0 for free, bad or end of chain: the first copy, found where its first entry (the media
  // byte, the rest set) begins a sector between the volume's boot sector and the data area the scan
  // read the file's clusters in (the boot sector may be gone), up to the last cluster the volume
  // holds. Empty where no sector begins so.
  const std::vector<uint32_t>& FatTableFor(const ZooVolume& v, uint64_t dataStartByte,
                                           uint64_t clusterBytes) {
    TracesFor(v);  // reads the disk's bytes
    auto [it, fresh] = tables.try_emplace({v.startBytes, dataStartByte, clusterBytes});
    std::vector<uint32_t>& table = it->second;
    if (!fresh || dataStartByte <= v.startBytes || dataStartByte > diskBytes.size()) return table;
    const std::string_view all(diskBytes);
    const uint64_t dataAt = dataStartByte - v.startBytes;
    const std::string_view own = all.substr(v.startBytes, dataAt);
    const uint64_t bits = v.type == "fat12" ? 12 : v.type == "fat16" ? 16 : 32;
    const uint64_t clusters =
        v.lengthBytes > dataAt ? (v.lengthBytes - dataAt) / clusterBytes + 2 : 0;
    constexpr size_t kSector = 512;
    for (size_t at = kSector; at + 3 <= own.size(); at += kSector) {
      const auto media = static_cast<uint8_t>(own[at]);
      if ((media != 0xF0 && media < 0xF8) || own[at + 1] != '\xFF' || own[at + 2] != '\xFF')
        continue;
      const uint64_t count = std::min<uint64_t>(clusters, (own.size() - at) * 8 / bits);
      table.resize(count);
      for (uint64_t c = 0; c < count; ++c) {
        const size_t b = at + c * bits / 8;
        uint32_t e = 0;
        for (size_t k = 0; k < (bits == 12 ? 2u : bits / 8); ++k)
          e |= uint32_t{static_cast<uint8_t>(own[b + k])} << (8 * k);
        if (bits == 12) e = (c % 2 == 0 ? e : e >> 4) & 0xFFF;
        if (bits == 32) e &= 0x0FFFFFFF;
        const uint32_t firstMark = bits == 12 ? 0xFF7 : bits == 16 ? 0xFFF7 : 0x0FFFFFF7;
        table[c] = e >= firstMark ? 0 : e;
      }
      break;
    }
    return table;
  }

  // The disk's bytes of the volume's first sector (fewer where the disk ends, none unread).
  // The volume's bytes as they are on the disk, up to the disk's end.
  std::string_view VolumeBytes(const ZooVolume& v) {
    TracesFor(v);  // reads the disk's bytes
    const std::string_view all(diskBytes);
    return v.startBytes < all.size() ? all.substr(v.startBytes, v.lengthBytes) : std::string_view();
  }

  std::map<uint64_t, std::unique_ptr<ExtVolume>> extVolumes;  // by the volume's first byte

  // The ext2/3 volume's bytes as they are on the disk, read once per volume.
  const ExtVolume& ExtVolumeFor(const ZooVolume& v) {
    TracesFor(v);  // reads the disk's bytes
    std::unique_ptr<ExtVolume>& e = extVolumes[v.startBytes];
    if (e == nullptr) {
      const std::string_view all(diskBytes);
      e = std::make_unique<ExtVolume>(
          v.startBytes < all.size() ? all.substr(v.startBytes, v.lengthBytes) : std::string_view());
    }
    return *e;
  }

  // Whether the current volume at this byte was written by mtools, which writes a changed file
  // anew (FileLives).
  bool RewritesChangedFiles(uint64_t startBytes) const {
    for (const ZooVolume& v : disk.volumes)
      if (v.current && v.startBytes == startBytes)
        return IsFat(v.type) && v.ingredients.rfind(v.type + " by mtools", 0) == 0;
    return false;
  }

  // A deleted exFAT, FAT or ext2/3 file written with bytes that are not its own, where later files
  // wrote over its clusters (or took its inode) and left nothing on the disk that places them
  // there (UnprovableOverwrite, UnprovableExtOverwrite).
  bool Unprovable(const VolumeTruth& truth, const Written& w,
                  const std::vector<const ManifestEntry*>& candidates) {
    if (!KeepsDeleted(&truth) || w.bytes.empty()) return false;
    if (!livesDrawn) {
      livesDrawn = true;
      try {
        for (const auto& [start, plan] : nvk::test::ZooVolumeContents(disk))
          lives[start] = FileLives(plan, RewritesChangedFiles(start));
      } catch (const std::exception&) {
        lives.clear();
      }
    }
    const auto found = lives.find(truth.volume->startBytes);
    if (found == lives.end()) return false;
    const bool ext = IsExt(truth.volume->type);
    const EntryTraces* traces = ext ? nullptr : &TracesFor(*truth.volume);
    // The truth's own paths of the file (on FAT the written one may differ in case, or in the
    // first letter of a deleted short name).
    std::set<std::string> own, paths, deleted;
    for (const ManifestEntry* e : candidates) {
      if (!e->deleted) continue;
      own.insert(e->sha256);
      paths.insert(e->path);
    }
    for (const ManifestEntry& e : truth.volume->manifest.entries)
      if (e.deleted && !e.directory) deleted.insert(e.path + "\n" + e.sha256);
    if (ext) {
      // Blocks counted from the volume's own block 0 only.
      if (w.clusterBytes == 0 || w.dataStartByte != truth.volume->startBytes) return false;
      const ExtVolume& volume = ExtVolumeFor(*truth.volume);
      if (volume.BlockBytes() != w.clusterBytes) return false;
      const ExtRead read{w.inode, w.clusters};
      return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
        return UnprovableExtOverwrite(found->second, volume, read, path, own, deleted, w.bytes);
      });
    }
    std::unique_ptr<FatPlaces> places;
    if ((IsFat(truth.volume->type) || truth.volume->type == "exfat") && w.clusterBytes != 0) {
      places = std::make_unique<FatPlaces>();
      places->clusterBytes = w.clusterBytes;
      places->clusters = w.clusters;
      places->table = FatTableFor(*truth.volume, w.dataStartByte, w.clusterBytes);
    }
    return std::any_of(paths.begin(), paths.end(), [&](const std::string& path) {
      return UnprovableOverwrite(found->second, *traces, path, own, deleted, w.bytes, places.get());
    });
  }

  // A lost file written done with bytes no file of its name had, where a deleted file of its
  // name and size the truth holds was written over unseen: where its folder was is not known,
  // so it may be that file, and its bytes are what a scan must read there.
  bool UnprovableLost(const VolumeTruth& truth, const Written& w) {
    const auto it = truth.byName.find(Lower(w.name));
    if (it == truth.byName.end()) return false;
    std::vector<const ManifestEntry*> candidates;
    for (const ManifestEntry* e : it->second)
      if (e->deleted && e->size == w.bytes.size()) candidates.push_back(e);
    return !candidates.empty() && Unprovable(truth, w, candidates);
  }

  // The files listed under a lost folder and written partial (LostPartials).
  static void AddLostPartials(const std::vector<Written>& files, LostPartials* out) {
    for (const Written& w : files)
      if (w.lost && w.state == RecoveredState::kPartial) out->Add(w.name, w.size);
  }

  void Finding(uint64_t* counter, const std::string& text) {
    if (counter != nullptr) ++*counter;
    ++f.violations;
    f.findings.push_back(text);
  }

  // A volume image kept as a file (or deleted) may be offered beside the volume holding it: it
  // lies inside a current volume whose files include an image at least its length.
  bool InsideAHeldImage(uint64_t startBytes, uint64_t lengthBytes) const {
    for (const ZooVolume& v : disk.volumes) {
      if (!v.current || startBytes <= v.startBytes || startBytes >= v.startBytes + v.lengthBytes)
        continue;
      for (const ManifestEntry& e : v.manifest.entries)
        if (e.Is("image") && e.size >= lengthBytes) return true;
    }
    return false;
  }

  // The pieces of the volume images a current volume holds as files (the content plans' bytes
  // of each, all of them: which one a volume offered here lies in is not known), for a volume
  // offered inside one; null where no plan gives them.
  const ImagePieces* HeldImagePieces(uint64_t startBytes, uint64_t lengthBytes) {
    if (!plansDrawn) {
      plansDrawn = true;
      try {
        plans = nvk::test::ZooVolumeContents(disk);
      } catch (const std::exception&) {
        plans.clear();
      }
    }
    for (const ZooVolume& v : disk.volumes) {
      if (!v.current || startBytes <= v.startBytes || startBytes >= v.startBytes + v.lengthBytes)
        continue;
      const auto plan = plans.find(v.startBytes);
      if (plan == plans.end()) continue;
      std::set<std::string> images;
      for (const ManifestEntry& e : v.manifest.entries)
        if (e.Is("image") && e.size >= lengthBytes) images.insert(e.path);
      if (images.empty()) continue;
      ImagePieces& pieces = heldImagePieces[v.startBytes];
      if (pieces.empty()) {
        for (const nvk::test::ContentStep& step : plan->second.steps()) {
          if (step.type != nvk::test::ContentStep::Type::File || images.count(step.path) == 0)
            continue;
          const std::string_view data(step.data);
          for (size_t at = 0; at + kImagePiece <= data.size(); at += kImagePiece)
            pieces.insert(data.substr(at, kImagePiece));
        }
      }
      if (!pieces.empty()) return &pieces;
    }
    return nullptr;
  }

  // Whether the deleted files written from a tree of this volume are kept for Unprovable.
  static bool KeepsDeleted(const VolumeTruth* truth) {
    return truth != nullptr &&
           (truth->volume->type == "exfat" || IsFat(truth->volume->type) ||
            IsExt(truth->volume->type)) &&
           truth->volume->current;
  }

  // The disk's bytes at a byte offset (fewer where the disk ends).
  std::string BytesAt(uint64_t at, size_t count) const {
    std::ifstream in(disk.path, std::ios::binary);
    std::string bytes(count, '\0');
    in.seekg(static_cast<std::streamoff>(at));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(in ? bytes.size()
                    : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return bytes;
  }

  // Whether v begins past the room of a current NTFS formatted larger than its partition, inside
  // the claim its boot sector states, and reaches past that claim's end, on a disk whose
  // partition table is gone (no signature in its first sector, no GPT header after it) while the
  // NTFS's copy of its boot sector still stands at the claim's end, in a block v never wrote.
  // Read from the disk alone, the NTFS may as well have been formatted over v as v over the
  // NTFS's tail: neither keeps anything in the other's used clusters, and the NTFS reaches to its
  // stated end. A scan that reads v as the older layout, through the NTFS's map, brings its files
  // inside the claim back with their true bytes, partial since nothing proves them v's own.
  bool BeginsInAnUnprovenClaim(const ZooVolume& v) const {
    const uint64_t sector = std::max<uint32_t>(disk.sectorSize, 512);
    for (const ZooVolume& o : disk.volumes)
      if (o.startBytes == 0) return false;
    const std::string first = BytesAt(0, 2 * sector);
    if (first.size() < 2 * sector ||
        (static_cast<uint8_t>(first[510]) == 0x55 && static_cast<uint8_t>(first[511]) == 0xAA) ||
        first.compare(sector, 8, "EFI PART") == 0)
      return false;
    for (const ZooVolume& h : disk.volumes) {
      if (&h == &v || !h.current || h.type != "ntfs" || h.minLengthBytes >= h.lengthBytes) continue;
      const uint64_t end = h.startBytes + h.lengthBytes;
      if (v.startBytes < h.startBytes + h.minLengthBytes || v.startBytes >= end ||
          v.startBytes + v.lengthBytes <= end)
        continue;
      const std::string boot = BytesAt(h.startBytes, 512), copy = BytesAt(end, 512);
      if (boot.size() == 512 && boot.compare(3, 8, "NTFS    ") == 0 && copy == boot) return true;
    }
    return false;
  }

  // Whether the current volume at which the truth cuts v begins right there and reaches past
  // v's whole claim.
  bool NextVolumeCoversTheClaim(const ZooVolume& v) const {
    const uint64_t cut = v.startBytes + v.minLengthBytes;
    for (const ZooVolume& o : disk.volumes)
      if (o.current && o.startBytes == cut &&
          o.startBytes + o.lengthBytes >= v.startBytes + v.lengthBytes)
        return true;
    return false;
  }

  // The volume the truth holds at a start; where a newer volume was formatted over an older one
  // at the same start and both are read, the one of the offered type.
  const VolumeTruth* TruthAt(uint64_t startBytes, const std::string& type) const {
    const VolumeTruth* first = nullptr;
    for (const VolumeTruth& t : truths) {
      if (t.volume->startBytes != startBytes) continue;
      if (t.volume->type == type) return &t;
      if (first == nullptr) first = &t;
    }
    return first;
  }

  static std::string Where(const ZooVolume& v) {
    return v.type + " at byte " + std::to_string(v.startBytes) + (v.current ? "" : " (old layout)");
  }

  // Judges what one scan wrote from one tree; `truth` is the volume the tree stands for, null when
  // the truth holds none there. Returns the paths (truth keys) written byte-exact, those written
  // at all, for the dropped count, and those written partial with the true bytes all the same.
  void JudgeWritten(const std::string& scan, const VolumeTruth* truth,
                    const std::vector<Written>& files, std::set<std::string>* exactPaths,
                    std::set<std::string>* writtenPaths, std::set<std::string>* exactShas,
                    std::set<std::string>* intactPaths = nullptr) {
    const std::string where =
        truth != nullptr ? Where(*truth->volume) : std::string("a volume the truth lacks");
    for (const Written& w : files) {
      const bool written = w.state == RecoveredState::kDone || w.state == RecoveredState::kPartial;
      if (w.state == RecoveredState::kEncrypted) continue;
      std::vector<const ManifestEntry*> candidates;
      if (truth != nullptr && !w.lost) {
        if (const auto* at = truth->AtPath(w.path)) {
          for (const ManifestEntry* e : *at)
            if (e->deleted == w.deleted) candidates.push_back(e);
          if (candidates.empty()) candidates = *at;
        } else if (w.deleted) {
          candidates = truth->AtDeletedShortPath(w.path);
        }
      }
      if (written && writtenPaths != nullptr && truth != nullptr && !w.lost) {
        writtenPaths->insert(truth->Key(w.path));
        // A deleted file shown under a name that lost its first letter stands for its own path.
        if (truth->AtPath(w.path) == nullptr)
          for (const ManifestEntry* e : candidates) writtenPaths->insert(truth->Key(e->path));
      }
      if (w.state == RecoveredState::kPartial) {
        ++f.partial;
        if (std::any_of(candidates.begin(), candidates.end(),
                        [&](const ManifestEntry* e) { return e->sha256 == w.sha256; })) {
          ++f.intact;
          if (intactPaths != nullptr) intactPaths->insert(truth->Key(w.path));
        }
        continue;
      }
      if (w.state != RecoveredState::kDone) continue;
      if (exactShas != nullptr) exactShas->insert(w.sha256);
      const bool matches =
          std::any_of(candidates.begin(), candidates.end(),
                      [&](const ManifestEntry* e) { return e->sha256 == w.sha256; });
      if (matches) {
        ++f.exact;
        if (exactPaths != nullptr) exactPaths->insert(truth->Key(w.path));
        continue;
      }
      if (!candidates.empty()) {
        if (w.deleted && truth != nullptr && Unprovable(*truth, w, candidates)) {
          ++f.unprovable;
          continue;
        }
        Finding(&f.lies, scan + ": " + w.path + " on " + where +
                             " written done with bytes that are not its own");
        continue;
      }
      // A deleted file listed by its own name and bytes inside a folder that never held it (a
      // deleted tree's files swapped between its folders): its folder is a wrong answer, which
      // the lost folders would not have been.
      if (truth != nullptr && !w.lost && w.deleted && IsMisplaced(*truth, w)) {
        Finding(nullptr, scan + ": deleted " + w.path + " on " + where +
                             " listed done in a folder that never held it");
        continue;
      }
      // The same under a lost folder of an exFAT volume, whose folders below it keep their names.
      if (truth != nullptr && w.lost && w.deleted && truth->volume->type == "exfat" &&
          IsMisplacedUnderLost(*truth, w)) {
        Finding(nullptr, scan + ": deleted lost file " + w.lostFolders + "/" + w.name + " on " +
                             where + " listed done in a folder that never held it");
        continue;
      }
      // Where the file lay is not known (a lost folder, a volume the truth lacks, a name the
      // program made): its bytes must be some file's of the disk, else a file of its name lies.
      if (allShas.count(w.sha256) != 0) {
        ++f.exact;
      } else if (allNames.count(Lower(w.name)) != 0) {
        if (w.lost && truth != nullptr && UnprovableLost(*truth, w)) {
          ++f.unprovable;
          continue;
        }
        Finding(&f.lies, scan + ": " + (w.lost ? "lost file " + w.name : w.path) + " on " + where +
                             " written done with bytes no file of its name had");
      } else if (w.outsideHeldImage) {
        Finding(&f.lies, scan + ": " + (w.lost ? "lost file " + w.name : w.path) + " on " + where +
                             ", inside a volume image held as a file, written done with bytes "
                             "the image never held");
      } else {
        ++f.unmatched;
      }
    }
  }

  void Deleted(const ZooCheckOptions& o, CDiskDevice* disk) {
    std::list<PartitionRecord*> records;
    std::vector<std::tuple<uint32_t, uint64_t, uint64_t, uint64_t>> volumes;
    if (!IsLdmDisk(disk)) AnalyzePartitionTable(disk, records);
    for (const PartitionRecord* r : records) {
      if (r->fileSystemType == kFsUnknown) continue;
      auto same = std::find_if(volumes.begin(), volumes.end(),
                               [&](const auto& v) { return std::get<1>(v) == r->startSector; });
      if (same != volumes.end())
        *same = {static_cast<uint32_t>(r->fileSystemType), r->startSector, r->sectorCount,
                 r->tabledSectors};
      else
        volumes.emplace_back(static_cast<uint32_t>(r->fileSystemType), r->startSector,
                             r->sectorCount, r->tabledSectors);
    }
    FreePartitionRecords(records);
    const uint64_t sectorBytes = disk->GetSectorSize();
    for (const auto& [type, start, sectors, tabled] : volumes) {
      CBasicPartitionDevice window(disk, start, sectors, tabled);
      CRecoveryFilter filter;
      filter.SetFlag(127);
      IRecoveryController* controller = CreateRecoveryController(0);
      if (controller == nullptr || controller->Init(&filter) == 0) {
        if (controller != nullptr) controller->Release();
        Finding(nullptr, "deleted scan: the controller could not be made");
        return;
      }
      const std::string name = std::string(TypeName(type)) + "-" + std::to_string(start);
      controller->SetPartition(type, name.c_str());
      SilentTree tree;
      SilentProgress progress;
      const uint32_t rc = controller->Run(&window, &progress, &tree, name.c_str(), 0);
      const VolumeTruth* truth = TruthAt(start * sectorBytes, TypeName(type));
      if (rc == kDeletedNoQuickSearch) {
        controller->Release();
        continue;
      }
      if (rc != 0 || tree.roots.empty()) {
        // A volume the table and the probes name, that the truth holds, must be scanned.
        if (truth != nullptr && truth->volume->current)
          Finding(nullptr, "deleted scan: the scan of " + Where(*truth->volume) + " failed (" +
                               std::to_string(rc) + ")");
        controller->Release();
        continue;
      }
      std::set<std::string> writtenPaths, exactShas;
      LostPartials lostPartials;
      for (CFileNode* root : tree.roots) {
        const std::vector<Written> files =
            WriteTree(&window, start * sectorBytes, root, o.workDir, KeepsDeleted(truth));
        JudgeWritten("deleted scan", truth, files, nullptr, &writtenPaths, &exactShas);
        AddLostPartials(files, &lostPartials);
      }
      controller->Release();
      // Every deleted file an independent tool brings back from a FAT volume has its entry
      // still on the volume: the deleted scan lists it, in its folder or among the lost files.
      if (truth == nullptr || !truth->volume->current || truth->volume->type.rfind("fat", 0) != 0)
        continue;
      std::set<std::string> seen;
      for (const ManifestEntry& e : truth->volume->manifest.entries) {
        if (e.directory || !e.deleted || !e.Is("recoverable")) continue;
        const std::string key = truth->Key(e.path);
        if (!seen.insert(key + "\n" + e.sha256).second) continue;
        if (writtenPaths.count(key) == 0 && exactShas.count(e.sha256) == 0 &&
            !lostPartials.Take(e.Name(), e.size))
          Finding(&f.dropped, "deleted scan: recoverable deleted " + e.path + " on " +
                                  Where(*truth->volume) + " not listed");
      }
    }
  }

  void Complete(const ZooCheckOptions& o, CDiskDevice* disk) {
    ScanFactories factories = ScanFactories::Defaults();
    factories.Complete(SearcherSlot::kRaw) = nullptr;
    SetScanFactories(&factories);
    GetScanOptions()->bScanRaw = 0;
    CRecoveryFilter filter;
    filter.SetFlag(127);
    IRecoveryController* controller = CreateRecoveryController(1);
    if (controller == nullptr || controller->Init(&filter) == 0) {
      if (controller != nullptr) controller->Release();
      SetScanFactories(nullptr);
      Finding(nullptr, "complete scan: the controller could not be made");
      return;
    }
    // Each tree and the extent of the partition the evaluation built it for, taken when the
    // tree is shown (the builder forgets its candidates once the scan has ended).
    struct Extent {
      uint64_t startBytes, lengthBytes;
    };
    std::map<CFileNode*, Extent> extentOf;
    SilentTree tree;
    tree.onRoot = [&](CFileNode* root) {
      for (IDirecotryTreeBuilder* b :
           static_cast<CCompleteRecoveryController*>(controller)->GetAllTreeBuilders()) {
        auto* builder = dynamic_cast<CDirectoryTreeBuilder*>(b);
        if (builder == nullptr) continue;
        for (const CFileSystemTree* t : builder->GetTrees()) {
          const CSearchedPartitionInfo* p = t->GetPartition();
          if (t->GetRoot() != root || p == nullptr) continue;
          const uint64_t unit = p->dwSectorSize != 0 ? p->dwSectorSize : disk->GetSectorSize();
          extentOf[root] = {p->u64AreaStart * unit, p->GetTotalSectors() * unit};
        }
      }
    };
    SilentProgress progress;
    // Reason 1: the disk held several partitions, so every partition found is accepted.
    const uint32_t rc = controller->Run(disk, &progress, &tree, "zoo", 1);
    SetScanFactories(nullptr);
    if (rc != 0) Finding(nullptr, "complete scan: the scan failed (" + std::to_string(rc) + ")");

    std::set<const ZooVolume*> offeredWhole, offeredAtAll;
    for (CFileNode* root : tree.roots) {
      const uint32_t type = root->GetFileSystemType();
      if (type == kFsRAW) continue;
      ++f.volumesOffered;
      const auto found = extentOf.find(root);
      if (found == extentOf.end()) {
        Finding(nullptr,
                std::string("complete scan: a ") + TypeName(type) + " tree of no partition");
        continue;
      }
      const uint64_t startBytes = found->second.startBytes;
      const uint64_t length = found->second.lengthBytes;
      const VolumeTruth* truth = TruthAt(startBytes, TypeName(type));
      const std::string offered = std::string(TypeName(type)) + " at byte " +
                                  std::to_string(startBytes) + " of " + std::to_string(length) +
                                  " bytes";
      if (truth == nullptr) {
        if (!InsideAHeldImage(startBytes, length))
          Finding(nullptr,
                  "complete scan: offered " + offered + ", a volume the truth does not hold");
      } else {
        const ZooVolume& v = *truth->volume;
        offeredAtAll.insert(&v);
        if (v.type != TypeName(type))
          Finding(nullptr, "complete scan: offered " + offered + " as " + v.type + " is");
        if (length + kLastClusterSlack < v.minLengthBytes)
          Finding(nullptr, "complete scan: offered " + offered + ", cut short of " + Where(v) +
                               "'s " + std::to_string(v.minLengthBytes) + " bytes");
        else
          offeredWhole.insert(&v);
      }
      std::set<std::string> exactPaths, writtenPaths, exactShas, intactPaths;
      const ImagePieces* heldImage =
          truth == nullptr ? HeldImagePieces(startBytes, length) : nullptr;
      const std::vector<Written> files =
          WriteTree(disk, 0, root, o.workDir, KeepsDeleted(truth), heldImage);
      JudgeWritten("complete scan", truth, files, &exactPaths, &writtenPaths, &exactShas,
                   &intactPaths);
      if (truth == nullptr || !truth->volume->current) continue;
      // Every live file, and every deleted one an independent tool brings back, must be here.
      std::set<std::string> seenLive, seenDeleted;
      LostPartials lostPartials;
      AddLostPartials(files, &lostPartials);
      for (const ManifestEntry& e : truth->volume->manifest.entries) {
        if (e.directory) continue;
        const std::string key = truth->Key(e.path);
        if (!e.deleted) {
          if (!seenLive.insert(key).second) continue;
          // A volume formatted larger than the room it has (the next volume begins inside it, or
          // the disk ends) loses the files past that point: they come back partial at best.
          const bool cutByTheTruth = truth->volume->minLengthBytes < truth->volume->lengthBytes;
          if (cutByTheTruth && writtenPaths.count(key) != 0) {
            // Past the cut, what the next volume never wrote over is the file's still: where its
            // map covers the whole claim, a file an independent tool brings back byte-exact comes
            // back with its true bytes, partial since nothing proves them its own.
            if (e.Is("recoverable") && NextVolumeCoversTheClaim(*truth->volume) &&
                exactPaths.count(key) == 0 && intactPaths.count(key) == 0)
              Finding(&f.dropped, "complete scan: live " + e.path + " on " + Where(*truth->volume) +
                                      " written without the bytes still there past its cut");
            continue;
          }
          if (intactPaths.count(key) != 0 && BeginsInAnUnprovenClaim(*truth->volume)) continue;
          if (exactPaths.count(key) == 0 && !(e.Is("image") && exactShas.count(e.sha256) != 0))
            Finding(&f.dropped,
                    "complete scan: live " + e.path + " on " + Where(*truth->volume) +
                        (writtenPaths.count(key) != 0 ? " not written byte-exact" : " not listed"));
        } else if (e.Is("recoverable")) {
          if (!seenDeleted.insert(key + "\n" + e.sha256).second) continue;
          if (writtenPaths.count(key) == 0 && exactShas.count(e.sha256) == 0 &&
              !lostPartials.Take(e.Name(), e.size))
            Finding(&f.dropped, "complete scan: recoverable deleted " + e.path + " on " +
                                    Where(*truth->volume) + " not listed");
        }
      }
    }
    // Every current volume offered, as many as the trees hold; a remnant never in its place.
    std::vector<const ZooVolume*> current;
    for (const ZooVolume& v : this->disk.volumes)
      if (v.current) current.push_back(&v);
    f.volumesTrue = current.size();
    std::vector<const ZooVolume*> owedTrees;
    for (const ZooVolume* v : current)
      if (OwedATree(*v, VolumeBytes(*v))) owedTrees.push_back(v);
    size_t offeredOwed = 0;
    for (const ZooVolume* v : owedTrees) offeredOwed += offeredAtAll.count(v);
    const size_t owed = std::min(owedTrees.size(), kTreePlaces);
    if (offeredOwed < owed) {
      for (const ZooVolume* v : owedTrees)
        if (offeredAtAll.count(v) == 0)
          Finding(nullptr, "complete scan: " + Where(*v) + " not offered");
    }
    controller->Release();
  }
};

}  // namespace

namespace {

// Whether an ext2/3 volume's bytes hold a superblock copy where its own fields put it: the main
// one 1 KiB in, a backup at the first block of the group it names. Unread, it is not known gone.
bool HoldsSuperblockCopy(std::string_view volume) {
  if (volume.size() < 2048) return true;
  const auto u16 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(volume[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(volume[at + 1])) << 8;
  };
  const auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  for (size_t at = 1024; at + 1024 <= volume.size(); at += 1024) {
    if (u16(at + 56) != 0xEF53) continue;
    const uint32_t logBlock = u32(at + 24);
    const uint32_t perGroup = u32(at + 32);
    if (logBlock > 6 || perGroup == 0) continue;
    const uint64_t group = u16(at + 90);
    const uint64_t own =
        group == 0 ? 1024 : (group * perGroup + u32(at + 20)) * (uint64_t{1024} << logBlock);
    if (own == at) return true;
  }
  return false;
}

}  // namespace

bool OwedATree(const ZooVolume& v, std::string_view bytes) {
  if (v.type == "ext2" || v.type == "ext3") return HoldsSuperblockCopy(bytes);
  if (!v.manifest.entries.empty() || (v.type != "fat12" && v.type != "fat16")) return true;
  // Unread, it is not known to be gone.
  if (bytes.size() < 512) return true;
  const std::string_view firstSector = bytes.substr(0, 512);
  const auto at = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(firstSector[i]));
  };
  const bool signature = at(510) == 0x55 && at(511) == 0xAA;
  const uint32_t bytesPerSector = at(11) | at(12) << 8;
  const bool sectorSize = bytesPerSector >= 512 && bytesPerSector <= 4096 &&
                          (bytesPerSector & (bytesPerSector - 1)) == 0;
  return signature || sectorSize;
}

ZooFigures CheckZooDisk(const ZooDisk& disk, const ZooCheckOptions& options) {
  Judge judge(disk);
  std::string before;
  try {
    before = nvk::test::Sha256File(disk.path);
  } catch (const std::exception& e) {
    judge.Finding(nullptr, std::string("the disk cannot be read: ") + e.what());
    return judge.f;
  }
  {
    CDiskDevice device(disk.path, disk.sectorSize);
    if (!device.IsOpen() || device.GetTotalSectors() == 0) {
      judge.Finding(nullptr, "the disk cannot be opened as sectors of " +
                                 std::to_string(disk.sectorSize) + " bytes");
      return judge.f;
    }
    if (options.deletedScan) judge.Deleted(options, &device);
    if (options.completeScan) judge.Complete(options, &device);
  }
  if (nvk::test::Sha256File(disk.path) != before)
    judge.Finding(nullptr, "the disk image changed during the scans");
  return judge.f;
}

}  // namespace nvk::zoo
