#include "raw/analysers/FileMP3Analyser.h"

#include <algorithm>
#include <memory>
#include <vector>
#include "base/charset/Charset.h"
#include "base/charset/Utf.h"
#include "model/scan/RawFileInfo.h"

#include "raw/EndSearchMemo.h"
#include "raw/RawBlockReader.h"
#include "raw/analysers/MediaBytes.h"
#include "storage/StorageDevice.h"

using namespace nvk::raw::media;
using enum nvk::raw::FileTypeId;

namespace {

// kbit/s by [low sampling frequency][layer index][bitrate index 0..15]; 0 marks free format and
// the forbidden index 15.
constexpr uint16_t kBitrates[2][3][16] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}},
};

// Hz by version bits (0 MPEG-2.5, 2 MPEG-2, 3 MPEG-1) and sample-rate index.
constexpr uint32_t kSampleRates[4][3] = {
    {11025, 12000, 8000}, {0, 0, 0}, {22050, 24000, 16000}, {44100, 48000, 32000}};

bool IsId3Start(const uint8_t* q) {
  uint32_t size = 0;
  return Equals(q, "ID3", 3) && (q[3] == 3 || q[3] == 4) && nvk::raw::mp3::ReadSynchsafeSize(q + 6, &size);
}

bool IsFrameStart(const uint8_t* q, CMpegAudioFrameHeader* header) {
  return q[0] == 0xFF && (q[1] & 0xE0) == 0xE0 && (q[2] & 0xF0) != 0xF0 && header->Parse(q) &&
         header->GetFrameLength() > 0;
}

bool SameStream(const CMpegAudioFrameHeader& a, const CMpegAudioFrameHeader& b) {
  return a.versionBits == b.versionBits && a.layerIndex == b.layerIndex && a.sampleRate == b.sampleRate;
}

// A frame found after bytes that were not one. Other data (the sound or picture of the file
// that follows, a slack tail) holds a frame-like header every few kilobytes; taken alone, each
// would carry the song on through its neighbour. A real frame keeps the stream's version, layer
// and rate and is followed by the next frame (or the closing ID3v1 tag).
bool ConfirmsStream(CRawBlockReader& reader, uint64_t at, const CMpegAudioFrameHeader& candidate,
                    const CMpegAudioFrameHeader* last) {
  if (last != nullptr && !SameStream(candidate, *last)) return false;
  uint8_t next[4];
  if (ReadCarvedBytes(reader, SaturatingAdd(at, candidate.GetFrameLength()), next, 4) != 4) return false;
  if (Equals(next, "TAG", 3)) return true;
  CMpegAudioFrameHeader following;
  return IsFrameStart(next, &following) && SameStream(candidate, following);
}

// A song's frame walk as later songs of the same scan meet it: the first frame it stood on past
// each kMarkEvery bytes of the device, and how it ended. The walk from a frame on is fixed by the
// frame's place and its stream (version, layer, rate): a later song whose walk stands on one of
// these frames goes on as this one did, so a chain of frames is walked once per scan however many
// tags lie in it.
constexpr uint64_t kMarkEvery = 4096;
const char kFrameWalkKind = 0;

uint32_t StreamKey(const CMpegAudioFrameHeader& h) {
  return h.versionBits | (h.layerIndex << 2) | (h.sampleRate << 4);
}

struct FrameWalk : nvk::raw::EndSearchState {
  struct Mark {
    uint64_t at = 0;
    uint32_t stream = 0;
  };
  std::vector<Mark> marks;  // ascending
  // Where the walk stopped (its next frame's place) and in what state; resumable when that was
  // the walk's limit or an unreadable block, not the stream's own end.
  bool resumable = false;
  uint64_t endAt = 0;
  uint64_t endSkip = 0;
  CMpegAudioFrameHeader endLast;
  bool endHaveLast = false;
  bool tagEnd = false;
  uint64_t tagAt = 0;

  bool Holds(const Mark& m) const {
    const auto it = std::lower_bound(marks.begin(), marks.end(), m.at,
                                     [](const Mark& x, uint64_t at) { return x.at < at; });
    return it != marks.end() && it->at == m.at && it->stream == m.stream;
  }
};

// Whether the walk that stopped at offset stopped at the next song's tag (not at a block it could
// not read).
bool EndsAtId3(CRawBlockReader& reader, uint64_t offset, uint64_t sectorSize) {
  if (offset % sectorSize != 0) return false;
  uint8_t next[10];
  return ReadCarvedBytes(reader, offset, next, 10) == 10 && IsId3Start(next);
}

}  // namespace

BOOL CMpegAudioFrameHeader::Parse(const uint8_t* b) {
  if (b == nullptr) return 0;
  versionBits = (b[1] >> 3) & 3;
  if (versionBits == 1) return 0;
  lowSamplingFrequency = versionBits != 3;
  const uint32_t layerBits = (b[1] >> 1) & 3;
  if (layerBits == 0) return 0;
  layerIndex = 3 - layerBits;
  const uint32_t bitrateIndex = b[2] >> 4;
  if (bitrateIndex == 15) return 0;
  bitrate = uint32_t{kBitrates[lowSamplingFrequency ? 1 : 0][layerIndex][bitrateIndex]} * 1000;
  if (bitrate == 0) return 0;
  const uint32_t rateIndex = (b[2] >> 2) & 3;
  if (rateIndex == 3) return 0;
  sampleRate = kSampleRates[versionBits][rateIndex];
  padding = (b[2] >> 1) & 1;
  channelMode = b[3] >> 6;
  emphasis = b[3] & 3;
  if (emphasis == 2) return 0;
  if (versionBits == 3 && layerIndex == 1) {
    const uint32_t kbps = bitrate / 1000;
    const bool monoOnly = kbps == 32 || kbps == 48 || kbps == 56 || kbps == 80;
    const bool stereoOnly = kbps == 224 || kbps == 256 || kbps == 320 || kbps == 384;
    if (monoOnly && channelMode != 3) return 0;
    if (stereoOnly && channelMode == 3) return 0;
  }
  return 1;
}

uint32_t CMpegAudioFrameHeader::GetFrameLength() const {
  if (sampleRate == 0) return 0;
  uint32_t c = 144;
  uint32_t s = 1;
  if (layerIndex == 0) {
    c = 12;
    s = 4;
  } else if (layerIndex == 2 && lowSamplingFrequency) {
    c = 72;
  }
  return (c * bitrate / sampleRate + padding) * s;
}

namespace nvk::raw::mp3 {

BOOL ReadSynchsafeSize(const uint8_t* p, uint32_t* size) {
  if (p == nullptr || size == nullptr) return 0;
  if ((p[0] | p[1] | p[2] | p[3]) & 0x80) return 0;
  *size = (uint32_t{p[0]} << 21) | (uint32_t{p[1]} << 14) | (uint32_t{p[2]} << 7) | p[3];
  return 1;
}

bool IsZeroFilled(const uint8_t* p, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

std::string Latin1ToUtf8(const uint8_t* p, size_t n) {
  std::string out;
  for (size_t i = 0; i < n && p[i] != 0; ++i) nvk::utf::AppendUtf8(p[i], out);
  return out;
}

void DecodeId3TextFrame(const uint8_t* d, size_t n, std::string* out) {
  if (d == nullptr || n == 0 || out == nullptr) return;
  const uint8_t* text = d + 1;
  const size_t length = n - 1;
  switch (d[0]) {
    case 0: {
      // Each byte gives one character: 259 of them are more than the name can hold.
      const std::string utf8 = Latin1ToUtf8(text, std::min(length, kTextBytes));
      *out = std::string(nvk::utf::CutUtf8(utf8, kTextBytes));
      return;
    }
    case 1: {
      if (n <= 3 || d[1] != 0xFF || d[2] != 0xFE) return;
      // Every unit gives at least one byte: 259 units are all the output can hold.
      size_t units = std::min((n - 3) / 2, kTextBytes);
      for (size_t i = 0; i < units; ++i) {
        if (d[3 + 2 * i] == 0 && d[4 + 2 * i] == 0) {
          units = i;
          break;
        }
      }
      const std::string utf8 = nvk::utf::Utf16LeToUtf8(d + 3, units * 2);
      *out = std::string(nvk::utf::CutUtf8(utf8, kTextBytes));
      return;
    }
    case 3: {
      size_t bytes = 0;
      while (bytes < length && text[bytes] != 0) ++bytes;
      const std::string_view view(reinterpret_cast<const char*>(text), bytes);
      const size_t cut = nvk::utf::Utf8CutLength(view, kTextBytes);
      char buffer[kTextBytes + 1];
      const size_t written = dnc::Utf8ToAnsi(view.data(), cut, buffer, kTextBytes);
      out->assign(buffer, std::min(written, kTextBytes));
      return;
    }
    default:
      return;
  }
}

// What an encoder's stated stream length may differ from the frames by (padding, a tag it
// counts) in a whole song.
constexpr uint64_t kSummarySlack = 1024;

}  // namespace nvk::raw::mp3

BOOL FileMP3Analyser::MatchHeader(const uint8_t* p, CRawFileInfo* pInfo) {
  if (p == nullptr || pInfo == nullptr) return 0;
  if (!Equals(p, "ID3", 3) || (p[3] != 3 && p[3] != 4)) return 0;
  pInfo->SetTypeId(kTypeMP3);
  pInfo->SetSize(0);
  return 1;
}

BOOL FileMP3Analyser::FindEnd(CRawFileInfo* pInfo, IStorageDevice* pDevice) {
  using namespace nvk::raw::mp3;
  if (pInfo == nullptr || pDevice == nullptr) return 0;
  CRawBlockReader reader(pDevice, pInfo->GetStart());
  uint8_t head[10];
  if (ReadCarvedBytes(reader, 0, head, sizeof(head)) != sizeof(head)) return 0;
  uint32_t tagSize = 0;
  if (!ReadSynchsafeSize(head + 6, &tagSize)) return 0;
  std::string title;
  std::string year;

  // Tag frames. Only the frame's bytes inside the tag are decoded, and no more than a 259-byte
  // text can use (a mark and 259 UTF-16 units).
  constexpr size_t kFrameBytesUsed = 3 + 2 * kTextBytes;
  uint64_t off = 0;
  while (off < tagSize) {
    uint8_t frame[10 + kFrameBytesUsed];
    const uint64_t at = off + 10;
    const size_t got = ReadCarvedBytes(reader, at, frame, 10);
    if (got < 10) break;
    // Version 4 stores frame sizes synch-safe as it does the tag's; read plainly, a frame of
    // 128 bytes or more (a long comment before the title, say) sends the walk past the title.
    // Writers that put plain sizes in a version-4 tag set top bits that synch-safe forbids.
    uint32_t frameSize = nvk::ByteReader(frame, sizeof frame).U32BE(4);
    uint32_t synchsafe = 0;
    if (head[3] == 4 && ReadSynchsafeSize(frame + 4, &synchsafe)) frameSize = synchsafe;
    if (frameSize == 0) break;
    const bool isTitle = Equals(frame, "TIT2", 4);
    const bool isYear = Equals(frame, "TYER", 4);
    if (isTitle || isYear) {
      const uint64_t inTag = tagSize > off + 10 ? tagSize - off - 10 : 0;
      const size_t want = static_cast<size_t>(std::min<uint64_t>({frameSize, inTag, kFrameBytesUsed}));
      const size_t held = ReadCarvedBytes(reader, at + 10, frame + 10, want);
      DecodeId3TextFrame(frame + 10, held, isTitle ? &title : &year);
    }
    off = SaturatingAdd(off, SaturatingAdd(10, frameSize));
  }

  const uint64_t limit = MediaLimit();
  const uint64_t sectorSize = pDevice->GetSectorSize() != 0 ? pDevice->GetSectorSize() : 512;
  const uint64_t audioStart = uint64_t{tagSize} + 10;
  // Offsets of this song from the device's first byte (the walk's marks are kept so).
  const uint64_t origin = SaturatingMul(pInfo->GetStart(), sectorSize);
  std::unique_ptr<nvk::raw::EndSearchState> local;
  nvk::raw::EndMarkerMemo* memo = nvk::raw::CurrentEndMarkerMemo();
  std::unique_ptr<nvk::raw::EndSearchState>& slot =
      memo != nullptr ? memo->State(&kFrameWalkKind, pDevice, static_cast<uint32_t>(sectorSize))
                      : local;
  auto* earlier = static_cast<FrameWalk*>(slot.get());
  FrameWalk own;
  // Marks of this walk: its own until it meets the earlier walk's frames, then the earlier's.
  FrameWalk* walk = &own;
  bool joined = false;
  uint64_t pos = audioStart;
  uint64_t skip = 0;
  CMpegAudioFrameHeader header;
  CMpegAudioFrameHeader last;
  bool haveLast = false;
  uint64_t tagAt = 0;
  bool tagEnd = false;
  uint64_t nextMark = (SaturatingAdd(origin, pos) / kMarkEvery + 1) * kMarkEvery;
  for (;;) {
    const uint64_t cur = pos + skip;
    if (cur > limit) break;
    uint8_t q[4];
    if (ReadCarvedBytes(reader, cur, q, 4) != 4) break;
    if (IsFrameStart(q, &header) && (skip == 0 || ConfirmsStream(reader, cur, header, haveLast ? &last : nullptr))) {
      nvk::raw::AddEndMarkerBytesSearched(cur + header.GetFrameLength() - pos);
      pos = cur + header.GetFrameLength();
      skip = 0;
      last = header;
      haveLast = true;
      const uint64_t at = SaturatingAdd(origin, pos);
      if (at < nextMark) continue;
      nextMark = (at / kMarkEvery + 1) * kMarkEvery;
      const FrameWalk::Mark mark{at, StreamKey(last)};
      if (!joined && earlier != nullptr && earlier->Holds(mark)) {
        // From a frame the earlier walk stood on, this walk is that one: take its end, or go on
        // from where it stopped when that was its limit or an unreadable block.
        joined = true;
        walk = earlier;
        if (!earlier->resumable) {
          pos = earlier->endAt - origin;
          tagEnd = earlier->tagEnd;
          tagAt = earlier->tagAt - origin;
          break;
        }
        pos = earlier->endAt - origin;
        skip = earlier->endSkip;
        last = earlier->endLast;
        haveLast = earlier->endHaveLast;
        nextMark = (earlier->endAt / kMarkEvery + 1) * kMarkEvery;
        continue;
      }
      if (walk->marks.empty() || walk->marks.back().at < mark.at) walk->marks.push_back(mark);
      continue;
    }
    if (Equals(q, "TAG", 3)) {
      const uint64_t after = cur + 128;
      // Right where the next frame would begin, "TAG" closes the chain whatever follows it:
      // file systems that do not zero a last sector's tail leave old bytes after the tag.
      bool v1 = (skip == 0 && haveLast) || after % sectorSize == 0;
      if (!v1) {
        uint8_t rest[4096];
        const size_t count = static_cast<size_t>(std::min<uint64_t>(sectorSize - after % sectorSize, sizeof(rest)));
        v1 = ReadCarvedBytes(reader, after, rest, count) == count && IsZeroFilled(rest, count);
      }
      if (v1) {
        tagEnd = true;
        tagAt = cur;
        pos = after;
        break;
      }
    } else if (cur % sectorSize == 0) {
      uint8_t next[10];
      if (ReadCarvedBytes(reader, cur, next, 10) == 10 && IsId3Start(next)) break;
    }
    ++skip;
    nvk::raw::AddEndMarkerBytesSearched(1);
    if (skip >= 0x10000) break;
  }
  if (!joined || walk->resumable) {
    // How this walk ended, for the songs whose walks meet it later.
    walk->resumable = pos + skip > limit ||
                      (!tagEnd && skip < 0x10000 && !EndsAtId3(reader, pos + skip, sectorSize));
    walk->endAt = SaturatingAdd(origin, pos);
    walk->endSkip = skip;
    walk->endLast = last;
    walk->endHaveLast = haveLast;
    walk->tagEnd = tagEnd;
    walk->tagAt = SaturatingAdd(origin, tagAt);
    if (!joined && memo != nullptr) slot = std::make_unique<FrameWalk>(std::move(own));
  }
  if (tagEnd) {
    uint8_t tag[128];
    if (ReadCarvedBytes(reader, tagAt, tag, sizeof(tag)) == sizeof(tag)) {
      if (title.empty()) title = Latin1ToUtf8(tag + 3, 30);
      if (year.empty()) year = Latin1ToUtf8(tag + 93, 4);
    }
  }
  if (pos <= audioStart) return 0;

  namePrefix = title;
  metadataText = year;
  pInfo->SetNamePrefix(namePrefix);
  pInfo->SetMetadataText(metadataText);
  pInfo->SetSize(CapToMediaLimit(pos));
  // An encoder's summary frame ("Xing", or "Info" for a constant rate) first in the stream states
  // its length in bytes: frames that stop well short of it are what is left of a cut song, done
  // as far as its frames go but not whole.
  uint8_t first[64];
  if (ReadCarvedBytes(reader, audioStart, first, sizeof first) == sizeof first) {
    for (size_t k = 4; k + 16 <= sizeof first; ++k) {
      if (!Equals(first + k, "Xing", 4) && !Equals(first + k, "Info", 4)) continue;
      const nvk::ByteReader fields(first, sizeof first);
      const uint32_t flags = fields.U32BE(k + 4);
      if ((flags & 2) == 0) break;
      const uint64_t stated = fields.U32BE(k + 8 + ((flags & 1) != 0 ? 4 : 0));
      const uint64_t audio = (tagEnd ? tagAt : pos) - audioStart;
      if (audio + kSummarySlack < stated) pInfo->SetEndUnconfirmed(true);
      break;
    }
  }
  return 1;
}

void FileMP3Analyser::DeclareFirstBytes(std::bitset<256>& accepted) const {
  accepted.reset();
  accepted.set('I');
}

IRawFileAnalyser* NewFileMP3Analyser() { return new FileMP3Analyser(); }
