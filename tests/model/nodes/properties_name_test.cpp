// The name the file-system kinds of properties share: its limits, its stored form, and the
// rules each kind adds on top (null texts, a missing name, the empty name after a reload).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fat_ext/exfat/ExFatFileProperties.h"
#include "fat_ext/ext2/Ext2FileProperties.h"
#include "fat_ext/fat/FATFileProperties.h"
#include "model/nodes/FilePropertiesBase.h"
#include "ntfs/NTFSFileProperties.h"
#include "tests/model/MemoryRSData.h"

namespace {

TEST(PropertiesName, LimitsAndStoredForm) {
  CPropertiesName name;
  EXPECT_EQ(name.Get(), nullptr);
  EXPECT_EQ(name.GetLength(), 0u);
  EXPECT_EQ(nvk::test::SavedBytes([&](IRSData* d) { name.Save(d); }), (std::vector<uint8_t>{0, 0}));

  name.Set("abc");
  name.Set(nullptr);  // ignored
  EXPECT_STREQ(name.Get(), "abc");
  EXPECT_EQ(nvk::test::SavedBytes([&](IRSData* d) { name.Save(d); }),
            (std::vector<uint8_t>{3, 0, 'a', 'b', 'c'}));

  // The stored length is 16 bits: a longer text is cut to 65535 bytes.
  const std::string longText(70000, 'n');
  name.Set(longText.c_str());
  EXPECT_EQ(name.GetLength(), 0xFFFFu);
  EXPECT_EQ(std::strlen(name.Get()), 0xFFFFu);

  // An adopted text keeps the length it came with, NULs inside included.
  std::unique_ptr<char[]> withNul(new char[4]{'a', '\0', 'b', '\0'});
  name.Adopt(std::move(withNul), 3);
  const std::vector<uint8_t> saved = nvk::test::SavedBytes([&](IRSData* d) { name.Save(d); });
  EXPECT_EQ(saved, (std::vector<uint8_t>{3, 0, 'a', 0, 'b'}));
  CPropertiesName loaded;
  nvk::test::MemoryRSData in(saved);
  loaded.Load(&in);
  EXPECT_EQ(loaded.GetLength(), 3u);
  EXPECT_EQ(std::memcmp(loaded.Get(), "a\0b\0", 4), 0);

  // A stored length of 0 loads as the empty text; Clear drops the text altogether.
  nvk::test::MemoryRSData empty(std::vector<uint8_t>{0, 0});
  loaded.Load(&empty);
  EXPECT_STREQ(loaded.Get(), "");
  loaded.Clear();
  EXPECT_EQ(loaded.Get(), nullptr);

  // A length the stream cannot back ends in its exception and leaves the old name.
  name.Set("kept");
  nvk::test::MemoryRSData lying(std::vector<uint8_t>{0xFF, 0xFF, 'x', 'y'});
  EXPECT_THROW(name.Load(&lying), IRSException);
  EXPECT_STREQ(name.Get(), "kept");
}

struct NameKind {
  const char* label;
  IFileProperties* (*create)();
  const char* freshName;        // null: no name yet
  const char* afterNullName;    // what SetName(nullptr) leaves on a fresh object
  bool emptyLoadsAsNoName;      // a stored length of 0 gives a null name
};

void ReleaseNamed(IFileProperties* p) {
  if (p != nullptr) p->Release();
}
using NamedPtr = std::unique_ptr<IFileProperties, decltype(&ReleaseNamed)>;

NamedPtr Reloaded(const NameKind& kind, IFileProperties* original) {
  const std::vector<uint8_t> saved = nvk::test::SavedBytes([&](IRSData* d) { original->Save(d); });
  NamedPtr loaded(kind.create(), &ReleaseNamed);
  nvk::test::MemoryRSData in(saved);
  EXPECT_EQ(loaded->Load(&in), 1u);
  EXPECT_EQ(in.Remaining(), 0u);
  return loaded;
}

TEST(PropertiesName, RulesOfEachFileSystemKind) {
  const NameKind kinds[] = {
      {"NTFS", &CreateNTFSFileProperties, nullptr, nullptr, true},
      {"FAT", &CreateFATFileProperties, nullptr, nullptr, false},
      {"exFAT", &CreateExFatFileProperties, nullptr, nullptr, false},
      {"Ext2", &CreateExt2FileProperties, "", "Unknown", false},
  };
  const std::string longText(70000, 'n');
  for (const NameKind& kind : kinds) {
    SCOPED_TRACE(kind.label);
    NamedPtr fresh(kind.create(), &ReleaseNamed);
    if (kind.freshName == nullptr) {
      EXPECT_EQ(fresh->GetName(), nullptr);
    } else {
      EXPECT_STREQ(fresh->GetName(), kind.freshName);
    }
    EXPECT_EQ(fresh->GetNameLength(), 0u);

    fresh->SetName(nullptr);
    if (kind.afterNullName == nullptr) {
      EXPECT_EQ(fresh->GetName(), nullptr);
    } else {
      EXPECT_STREQ(fresh->GetName(), kind.afterNullName);
    }

    // A named object keeps its name through a reload; null leaves it (or names it "Unknown").
    NamedPtr named(kind.create(), &ReleaseNamed);
    named->SetName("name.txt");
    named->SetName(nullptr);
    EXPECT_STREQ(named->GetName(), kind.afterNullName == nullptr ? "name.txt" : kind.afterNullName);
    named->SetName("\xC3\xA9t\xC3\xA9.txt");
    EXPECT_STREQ(Reloaded(kind, named.get())->GetName(), "\xC3\xA9t\xC3\xA9.txt");

    // The empty name stores a length of 0.
    NamedPtr empty(kind.create(), &ReleaseNamed);
    empty->SetName("");
    EXPECT_STREQ(empty->GetName(), "");
    NamedPtr emptyBack = Reloaded(kind, empty.get());
    EXPECT_EQ(emptyBack->GetNameLength(), 0u);
    if (kind.emptyLoadsAsNoName) {
      EXPECT_EQ(emptyBack->GetName(), nullptr);
    } else {
      EXPECT_STREQ(emptyBack->GetName(), "");
    }

    // The longest name the 16-bit length holds survives a reload whole.
    NamedPtr longest(kind.create(), &ReleaseNamed);
    longest->SetName(longText.c_str());
    EXPECT_EQ(longest->GetNameLength(), 0xFFFFu);
    NamedPtr longBack = Reloaded(kind, longest.get());
    EXPECT_EQ(longBack->GetNameLength(), 0xFFFFu);
    EXPECT_EQ(std::string(longBack->GetName()), longText.substr(0, 0xFFFF));
  }
}

}  // namespace
