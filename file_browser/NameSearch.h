// Name search over the shown result trees: wildcard patterns turned into regular expressions
// (Boost.Regex's Unicode form), so that names, which are UTF-8, match by character: '?' is one
// character and case-insensitive matching folds non-ASCII letters too.
#pragma once

#include <boost/regex/icu.hpp>

#include <cstdint>
#include <string>

#include "model/nodes/Types.h"

class CFileNode;
class IFileProperties;

namespace FileSelCtrl {

struct SearchParams {
  char namePattern[260] = {};
  uint32_t flags = 0;  // 1 extension list, 2 time, 4 size, 8 exclude by attributes
  std::string extensionList;
  uint32_t timeWhich = 0;  // 1 last write, 2 creation, 4 last access
  FILETIME timeFrom = 0;
  FILETIME timeTo = 0;
  uint32_t sizeMode = 0;  // 1 at most, 2 at least
  uint64_t sizeBound = 0;
  uint32_t caseSensitive = 0;
  uint32_t exclusionOff = 0;
};

// UTF-8 to UTF-16; a leading byte-order mark is dropped.
std::u16string WidenAnsiText(const char* text, size_t length);

class IFileFilter {
 public:
  virtual ~IFileFilter() = default;
  virtual bool Accept(IFileProperties* properties) = 0;
};

class CFileAttributeFilter : public IFileFilter {
 public:
  explicit CFileAttributeFilter(uint32_t attributeMask) : mask(attributeMask) {}
  bool Accept(IFileProperties* properties) override;

 private:
  uint32_t mask;
};

class CWildcardNameMatcher {
 public:
  CWildcardNameMatcher(const std::string& pattern, bool caseSensitive, bool noWrap, int mode);
  // The whole name must match; decided by a plain wildcard comparison when the expression
  // library gives up on it (its complexity bound).
  bool Matches(const std::string& name) const;
  bool MatchesWide(const std::u16string& name) const;
  const std::string& GetPattern() const { return pattern; }
  // The wildcard text after the run and end rules (what the expression was built from).
  const std::string& GetConverted() const { return converted; }
  bool IsValid() const { return valid; }

 private:
  std::string pattern;
  bool caseSensitive;
  std::string converted;
  boost::u32regex expression;
  bool valid = false;
  // "*text*" with ASCII text: an ASCII name is decided by a substring search, which gives the
  // expression's answer (no other character folds to ASCII in an ASCII name).
  std::string asciiInfix;
  bool hasAsciiInfix = false;
};

class CWildcardListMatcher {
 public:
  explicit CWildcardListMatcher(const std::string& list);
  bool MatchesWide(const std::u16string& name) const;

 private:
  std::string listText;
  std::vector<std::string> pieces;
  boost::u32regex expression;
  bool valid = false;
};

class CSearchCriteria {
 public:
  explicit CSearchCriteria(const SearchParams& params);
  bool Matches(CFileNode* file) const;

 private:
  SearchParams params;
  CWildcardNameMatcher nameMatcher;
  CWildcardListMatcher extensionMatcher;
  mutable CFileAttributeFilter attributeFilter;
};

// A wildcard comparison by characters ('*' any run, '?' any one), case-folded when asked; linear
// in memory and never giving up. The search's fallback and its reference.
bool WildcardMatchPlain(const std::u32string& pattern, const std::u32string& text, bool caseSensitive);
std::u32string ToCodePoints(const std::string& utf8);

// Whether a search text passes the check (no '\', '/', ':', '"', '<', '>' or '|'; not empty).
bool IsSearchTextAllowed(const std::string& text);

// How often a match fell back to the plain comparison (tests).
uint64_t GetSearchFallbackCount();

}  // namespace FileSelCtrl
