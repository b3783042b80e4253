// Seeded result trees for the save and load tests: partition roots of every type with nested
// folders and files whose properties are of the kind the root's file system uses, every field
// filled with seeded values.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatFileProperties.h"
#include "fat_ext/ext2/Ext2FileProperties.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/DataRun.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "ntfs/NTFSFileProperties.h"
#include "raw/RAWFileProperties.h"
#include "model/scan/RawFileInfo.h"

namespace nvk::test::tree {

// Makes seeded trees in which every choice is drawn from one random engine, so the same seed and
// the same calls give the same tree in one build; an added or moved draw changes everything after
// it. Tree creates the root and fills folders from a queue, asking Properties for each node's
// details. Properties draws the common values, then fills the class that belongs to the file
// system, with Runs supplying run lists where that class takes them. The caller gets a bare root
// pointer and hands it to FreeTree when done.
class Generator {
 public:
  explicit Generator(uint64_t seed) : m_rng(seed) {}

  uint64_t Next() { return m_rng(); }
  // Gives 0 to n - 1. Zero is answered without a draw, which avoids a division by zero and leaves
  // the engine where it was.
  uint64_t Below(uint64_t n) { return n == 0 ? 0 : m_rng() % n; }

  std::string Name(bool directory) {
    // The mix covers multi-byte UTF-8, spaces and a leading tilde. Below(10) must match the number
    // of entries when the list changes.
    static const char* const kParts[] = {"report", "photo", "Daten", "résumé", "日本", "backup",
                                         "x", "A very long file name with spaces", "năm", "~tmp"};
    std::string s = kParts[Below(10)];
    s += "_" + std::to_string(Below(100000));
    if (!directory) s += Below(2) ? ".txt" : ".jpg";
    return s;
  }

  // Only the Ext2 kind gets its own list class; FAT and exFAT share the FAT one. Each list has one
  // to four runs, none of them empty.
  IDataRunList* Runs(uint32_t kind) {
    IDataRunList* list = nullptr;
    if (kind == kPropertiesExt2) {
      auto* l = new CExt2DataRunList();
      const size_t n = 1 + Below(4);
      for (size_t i = 0; i < n; ++i) l->AddRun(CDataRun{static_cast<int64_t>(Below(1u << 30)), static_cast<int64_t>(1 + Below(5000))});
      list = l;
    } else {
      auto* l = new CFATDataRunList();
      const size_t n = 1 + Below(4);
      // Starts at 2 because FAT and exFAT number their data clusters from 2.
      for (size_t i = 0; i < n; ++i) l->AddRun(CDataRun{static_cast<int64_t>(2 + Below(1u << 24)), static_cast<int64_t>(1 + Below(5000))});
      list = l;
    }
    return list;
  }

  // Properties of the kind used by file-system type code `fsType` (0-2 FAT, 3 NTFS, 4-5 Ext2,
  // 6 RAW, 7 exFAT).
  IFileProperties* Properties(uint32_t fsType, bool directory) {
    // The name, attributes, size, state and run choice are drawn before the switch, so from the
    // same engine state they come out alike for every file system.
    const std::string name = Name(directory);
    // Clears the random directory bit and sets it from the flag, so the attributes can't
    // contradict the kind of node.
    const uint16_t attributes = static_cast<uint16_t>((Below(0x10000) & ~kAttrDirectory) | (directory ? kAttrDirectory : 0));
    // About one file in four gets a full 64-bit size to exercise large values; the others stay
    // below 1 MiB, and folders are 0.
    const uint64_t size = directory ? 0 : (Below(4) == 0 ? Next() : Below(1u << 20));
    const uint8_t state = static_cast<uint8_t>(Below(2));
    // About two files in three have runs. Folders never do, and they skip the draw.
    const bool runs = !directory && Below(3) != 0;
    switch (fsType) {
      case 0: case 1: case 2: {
        auto* p = static_cast<CFATFileProperties*>(CreateFATFileProperties());
        p->SetName(name.c_str());
        p->SetSize(size);
        p->SetAttributes(attributes);
        // DOS date: years since 1980 from bit 9, month from bit 5, then the day. 15 March 2000 is
        // 20 << 9 | 3 << 5 | 15 = 0x286F. Days stop at 28 so that every month is valid.
        const uint16_t date = static_cast<uint16_t>(((Below(100)) << 9) | ((1 + Below(12)) << 5) | (1 + Below(28)));
        // DOS time counts seconds in twos, hence 0 to 29: 13:45:10 is 13 << 11 | 45 << 5 | 5 =
        // 0x6DA5.
        const uint16_t time = static_cast<uint16_t>((Below(24) << 11) | (Below(60) << 5) | Below(30));
        p->SetCreationTime(&date, &time);
        p->SetWriteTime(&date, &time);
        p->SetAccessTime(&date);
        p->SetState(state);
        p->SetFirstCluster(static_cast<uint32_t>(Next()));
        p->SetParentCluster(static_cast<uint32_t>(Next()));
        if (runs) p->SetDataRuns(Runs(kPropertiesFAT));
        return p;
      }
      case 3: {
        CNTFSFileInfo info;
        // Length in bytes of the UTF-8 name, without the terminator that the buffer below has room
        // for.
        info.nameLength = static_cast<uint16_t>(name.size());
        info.name.reset(new char[name.size() + 1]);
        std::memcpy(info.name.get(), name.c_str(), name.size() + 1);
        info.size = size;
        info.attributes = attributes;
        // The shift keeps times below 2^62, so they stay positive even as signed 64-bit values.
        info.creationTime = Next() >> 2;
        info.writeTime = Next() >> 2;
        info.accessTime = Next() >> 2;
        info.state = state;
        info.recordPosition = Below(1u << 30) * 1024;
        if (runs) {
          // Mapping pairs of one run: header 0x11, length byte, offset byte, terminator.
          const uint8_t pairs[] = {0x11, static_cast<uint8_t>(1 + Below(200)), static_cast<uint8_t>(1 + Below(100)), 0};
          // The offset byte stays at 100 or less because NTFS reads it as signed. The bytes 11 05
          // 28 00 mean 5 clusters starting at cluster 40.
          info.packedRuns.reset(CPackedDataRuns::FromBytes(pairs, sizeof(pairs), 0));
        }
        auto* p = new CNTFSFileProperties();
        p->CopyFileInfo(&info);
        return p;
      }
      case 4: case 5: {
        auto* p = static_cast<CExt2FileProperties*>(CreateExt2FileProperties());
        p->SetName(name.c_str());
        p->SetSize(size);
        p->SetAttributes(attributes);
        p->SetCreationTime(Next() >> 2);
        p->SetWriteTime(Next() >> 2);
        p->SetAccessTime(Next() >> 2);
        p->SetState(state);
        p->SetInode(static_cast<uint32_t>(Next()));
        if (runs) p->SetDataRuns(Runs(kPropertiesExt2));
        return p;
      }
      case 6: {
        auto* p = static_cast<CRAWFileProperties*>(CreateRAWFileProperties());
        p->SetRawFileName(name.c_str());
        p->SetAttributes(attributes);
        p->SetState(state);
        CRawFileInfo hit;
        hit.SetStart(Below(1ull << 40));
        // The common size and run choice go unused here; a carved file gets its own size of at
        // least one byte.
        hit.SetSize(directory ? 0 : 1 + Below(1u << 24));
        p->SetFromHit(&hit);
        return p;
      }
      // Takes exFAT and also any code not listed above.
      default: {
        auto* p = static_cast<CExFatFileProperties*>(CreateExFatFileProperties());
        p->SetName(name.c_str());
        p->SetSize(size);
        p->SetAttributes(attributes);
        p->SetCreationTime(Next() >> 2);
        p->SetWriteTime(Next() >> 2);
        p->SetAccessTime(Next() >> 2);
        p->SetState(state);
        p->SetFirstCluster(static_cast<uint32_t>(Next()));
        p->SetMarkerWord(static_cast<uint32_t>(Next()));
        if (runs) p->SetDataRuns(Runs(kPropertiesExFat));
        return p;
      }
    }
  }

  // A partition root of the type with about `nodes` nodes below it, breadth-first, folders
  // holding 0 to 24 children; now and then a nested partition node.
  CFileSystemNode* Tree(uint32_t fsType, size_t nodes) {
    CFileSystemNode* root = CreateFileSystemNode();
    root->SetFileSystemType(fsType);
    // The second value is sectors per cluster, a power of two from 1 to 128.
    root->SetFileSystemInfo(static_cast<int64_t>(Below(1ull << 40)), 1u << Below(8));
    // A third of the roots keep no label; the others get 4 to 55 characters.
    if (Below(3) != 0) root->SetVolumeLabel(("VOL" + std::to_string(Below(1000)) + std::string(Below(50), 'L')).c_str());
    IFileProperties* folder = Properties(fsType, true);
    root->SetProperties(folder);
    std::deque<CFileNode*> dirs{root};
    // Counts the nodes below the root, not the root itself.
    size_t made = 0;
    while (made < nodes && !dirs.empty()) {
      CFileNode* dir = dirs.front();
      dirs.pop_front();
      const size_t children = Below(25);
      for (size_t i = 0; i < children && made < nodes; ++i, ++made) {
        const bool directory = Below(5) == 0;
        CFileNode* child;
        // One folder in 40 becomes a nested partition, about one node in 200. It keeps the root's
        // type, so its contents use the same kind of properties.
        if (directory && Below(40) == 0) {
          auto* fs = CreateFileSystemNode();
          fs->SetFileSystemType(fsType);
          fs->SetFileSystemInfo(static_cast<int64_t>(Below(1u << 30)), 8);
          fs->SetVolumeLabel("NESTED");
          child = fs;
        } else {
          child = CreateFileNode();
          // Not stored for plain nodes: loaded ones have the defaults.
          child->SetId(static_cast<int64_t>(made));
          child->SetUserValue(7);
        }
        child->SetProperties(Properties(fsType, directory));
        dir->AddChild(child);
        if (directory) dirs.push_back(child);
      }
      // Folders can draw no children, so the queue may run dry early. The root then gets another
      // batch, which makes the final count exact but can give the root more than 24 children.
      if (dirs.empty() && made < nodes) dirs.push_back(root);  // keep growing
    }
    return root;
  }

 private:
  std::mt19937_64 m_rng;
};

// Frees a tree node by node (nodes never free their children).
inline void FreeTree(CFileNode* root) {
  // Collects every node before deleting one, since the walk still needs the child and sibling
  // links.
  std::vector<CFileNode*> all;
  std::deque<CFileNode*> queue{root};
  while (!queue.empty()) {
    CFileNode* n = queue.front();
    queue.pop_front();
    all.push_back(n);
    for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) queue.push_back(c);
  }
  for (CFileNode* n : all) CFileNode::DeleteNode(n);
}

// Includes the root, so a tree made with 100 nodes counts 101.
inline size_t CountNodes(CFileNode* root) {
  size_t n = 0;
  std::deque<CFileNode*> queue{root};
  while (!queue.empty()) {
    CFileNode* x = queue.front();
    queue.pop_front();
    ++n;
    for (CFileNode* c = x->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) queue.push_back(c);
  }
  return n;
}

}  // namespace nvk::test::tree
