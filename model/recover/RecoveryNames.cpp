#include "model/recover/RecoveryNames.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "platform/TargetFiles.h"

using nvk::platform::TargetDir;
using nvk::platform::TargetFile;

namespace nvk::recovery {

namespace {

constexpr int kMaxNumberedNames = 1000;

// "stem_NNN.ext" (the dot from the last one in the name), the stem cut on a character boundary
// when the whole would not fit a name part.
std::string NumberedName(const std::string& name, int n, bool folder) {
  std::string stem = name;
  std::string ext;
  if (!folder) {
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) {
      stem = name.substr(0, dot);
      ext = name.substr(dot);
    }
  }
  char number[24];
  std::snprintf(number, sizeof number, "_%03d", n);
  const size_t extra = std::strlen(number) + ext.size();
  if (stem.size() + extra > nvk::platform::kMaxNamePartBytes) {
    if (extra >= nvk::platform::kMaxNamePartBytes) return {};
    size_t keep = nvk::platform::kMaxNamePartBytes - extra;
    // Step back to a character boundary (never inside a UTF-8 sequence).
    while (keep > 0 && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
    stem.resize(keep);
  }
  return stem + number + ext;
}

// Tries name, then NumberedName(name, n) upward, while the names are taken (EEXIST); at most
// limit numbers in all. 0 or the errno of the last try; *made gets the name used.
template <typename Make>
int MakeNumbered(const std::string& name, bool folder, int limit, NextNumbers* next,
                 std::string* made, Make make) {
  int local = 0;
  int& state = next != nullptr ? (*next)[name] : local;
  int err = EEXIST;
  if (state == 0) {
    err = make(name);
    if (nvk::platform::IsNameRefused(err)) return err;  // the caller may retry with a cleaner name
    if (err == 0) *made = name;
    if (err == 0 || err == EEXIST) state = 1;
    if (err != EEXIST) return err;
  }
  for (int n = state - 1; n < limit && err == EEXIST; ++n) {
    const std::string candidate = NumberedName(name, n, folder);
    if (candidate.empty()) return ENAMETOOLONG;
    err = make(candidate);
    if (err == 0 || err == EEXIST) state = n + 2;
    if (err == 0) *made = candidate;
  }
  return err;
}

// The next cleaner form of a name the target refused, "" when there is none: first without the
// nine characters that vfat and exFAT refuse, then also without what Windows' rules refuse
// (ntfs-3g with windows_names): trailing dots and spaces, device names.
std::string CleanerName(const std::string& name) {
  std::string cleaner = nvk::platform::CleanNamePartStrict(name);
  if (cleaner == name) cleaner = nvk::platform::CleanNamePartWindows(name);
  return cleaner == name ? std::string() : cleaner;
}

}  // namespace

std::string ErrorText(int err) { return std::error_code(err, std::generic_category()).message(); }

int MakeUniqueFolder(const TargetDir& parent, const std::string& name, TargetDir* out,
                     std::string* made, NextNumbers* next) {
  const int err = MakeNumbered(name, true, INT_MAX - 1, next, made,
                               [&](const std::string& n) { return parent.MakeSubdir(n, out); });
  if (nvk::platform::IsNameRefused(err)) {
    if (const std::string cleaner = CleanerName(name); !cleaner.empty())
      return MakeUniqueFolder(parent, cleaner, out, made, next);
  }
  return err;
}

int CreateNumberedFile(const TargetDir& dir, const std::string& name, TargetFile* out,
                       std::string* made, NextNumbers* next) {
  const int err = MakeNumbered(name, false, kMaxNumberedNames, next, made,
                               [&](const std::string& n) { return dir.CreateFile(n, out); });
  if (nvk::platform::IsNameRefused(err)) {
    if (const std::string cleaner = CleanerName(name); !cleaner.empty())
      return CreateNumberedFile(dir, cleaner, out, made, next);
  }
  return err;
}

std::string JoinForReport(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  return dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace nvk::recovery
