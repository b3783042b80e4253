// The look-up tables the browser keeps for speed must answer exactly as the plain ways do: the
// address table against a hash map through inserts and removals that wrap around its end, and
// the remembered local dates against the C library's conversion in a zone with daylight time.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <unordered_map>
#include <vector>

#include "file_browser/FileGroups.h"
#include "file_browser/PointerIndex.h"
#include "platform/FileTime.h"

namespace nvk::test::browser {
namespace {

using FileSelCtrl::PointerIndex;

TEST(BrowserLookupTables, AddressTableMatchesAHashMapThroughRemovals) {
  // Few distinct keys in a small table: long runs that wrap past the end, removed from anywhere.
  std::vector<int> cells(300);
  std::mt19937 rng(7);
  for (size_t keys : {size_t{40}, size_t{300}}) {
    PointerIndex<int*, int> table;
    std::unordered_map<int*, int> plain;
    for (int step = 0; step < 20000; ++step) {
      int* key = &cells[rng() % keys];
      switch (rng() % 4) {
        case 0:
          table.Set(key, step);
          plain[key] = step;
          break;
        case 1:
          // Stored only where the key has no entry yet.
          ASSERT_EQ(table.Insert(key, step), plain.emplace(key, step).second) << "step " << step;
          break;
        case 2:
          table.Erase(key);
          plain.erase(key);
          break;
        default:
          if (step % 1000 == 0) table.Reserve(plain.size() + rng() % 500);
          break;
      }
      ASSERT_EQ(table.Size(), plain.size()) << "step " << step;
      if (step % 97 == 0) {
        for (int& c : cells) {
          const int* found = table.Find(&c);
          auto it = plain.find(&c);
          ASSERT_EQ(found != nullptr, it != plain.end()) << "step " << step;
          if (found != nullptr) {
            ASSERT_EQ(*found, it->second);
          }
        }
      }
    }
    size_t seen = 0;
    table.ForEach([&](int* key, int value) {
      ++seen;
      EXPECT_EQ(plain.at(key), value);
    });
    EXPECT_EQ(seen, plain.size());
    table.Erase(nullptr);
    EXPECT_EQ(table.Size(), plain.size());
  }
}

TEST(BrowserLookupTables, LargeAddressTablesMatchAHashMapThroughGrowthRemovalsAndClearing) {
  // Tables of a megabyte and more come zeroed from the system instead of the heap, and a cleared
  // one may be kept for reuse: through growth, sweeping removals, clearing and reuse they must
  // answer as a hash map does.
  std::vector<long> cells(300000);
  std::mt19937 rng(37);
  PointerIndex<long*, size_t> table;
  std::unordered_map<long*, size_t> plain;
  const auto same = [&](const char* when) {
    ASSERT_EQ(table.Size(), plain.size()) << when;
    for (size_t i = 0; i < cells.size(); i += 7) {
      const size_t* found = table.Find(&cells[i]);
      auto it = plain.find(&cells[i]);
      ASSERT_EQ(found != nullptr, it != plain.end()) << when << " cell " << i;
      if (found != nullptr) {
        ASSERT_EQ(*found, it->second) << when << " cell " << i;
      }
    }
  };
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < cells.size(); ++i) {
      const size_t k = rng() % cells.size();
      table.Set(&cells[k], i);
      plain[&cells[k]] = i;
    }
    same("grown");
    for (int i = 0; i < 50000; ++i) {
      const size_t k = rng() % cells.size();
      table.Erase(&cells[k]);
      plain.erase(&cells[k]);
    }
    same("erased");
    table.EraseIf([](size_t v) { return v % 3 == 0; });
    std::erase_if(plain, [](const auto& e) { return e.second % 3 == 0; });
    same("swept");
    table.Reserve(plain.size() * 2);
    same("reserved");
    // The first round's table is kept, zeroed, for the second round's entries.
    if (round == 0) {
      table.ClearForReuse();
      table.ClearForReuse();  // a second clearing in a row keeps the kept table
    } else {
      table.Clear();
    }
    plain.clear();
    same("cleared");
    EXPECT_EQ(table.Find(&cells[0]), nullptr);
  }
}

TEST(BrowserLookupTables, RememberedLocalDatesEqualTheLibrarysAroundDaylightChanges) {
  setenv("TZ", "Europe/Berlin", 1);
  FileSelCtrl::ReloadBrowserTimeZone();
  constexpr uint64_t kHour = 3600ULL * 10000000ULL;
  std::vector<FILETIME> times;
  // Every quarter hour of the days around both changes of 2024 and 2025, twice (the second pass
  // answers from the remembered days), and scattered instants from 1601 to past 9999.
  for (int year : {2024, 2025}) {
    for (int month : {3, 10}) {
      nvk::time::CalendarTime c;
      c.year = year;
      c.month = month;
      c.day = 24;
      FILETIME start = 0;
      ASSERT_TRUE(nvk::time::CalendarToFileTime(c, &start));
      for (uint64_t q = 0; q < 4 * 24 * 9; ++q) times.push_back(start + q * kHour / 4);
    }
  }
  std::mt19937_64 rng(11);
  for (int k = 0; k < 20000; ++k) times.push_back(rng() % 2700000000000000000ULL);
  times.push_back(1);
  times.push_back(2650467744000000000ULL - 1);
  times.push_back(2650467744000000000ULL + 36000000000ULL);
  for (int pass = 0; pass < 2; ++pass) {
    for (FILETIME utc : times) {
      const FileSelCtrl::GroupDate got = FileSelCtrl::LocalDateOfUtc(utc);
      FILETIME local = 0;
      const bool converted = nvk::time::UtcFileTimeToLocal(utc, &local);
      const nvk::time::CalendarTime c = nvk::time::FileTimeToCalendar(local);
      const bool valid = converted && c.year >= 1601 && c.year <= 9999;
      ASSERT_EQ(got.valid, valid) << "utc " << utc << " pass " << pass;
      if (!valid) continue;
      ASSERT_EQ(got.value, local) << "utc " << utc << " pass " << pass;
      ASSERT_EQ(got.year, c.year) << "utc " << utc;
      ASSERT_EQ(got.month, c.month) << "utc " << utc;
    }
  }
  setenv("TZ", "UTC", 1);
  FileSelCtrl::ReloadBrowserTimeZone();
}

}  // namespace
}  // namespace nvk::test::browser
