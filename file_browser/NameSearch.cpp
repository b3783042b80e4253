/*
 * Turns wildcard texts into matchers and runs them over the files below the result roots, adding
 * the hits to the search list. SearchByName wraps the text in stars and lets CSearchCriteria judge
 * the accepted files; a pattern too long for the parameter block goes to a CWildcardNameMatcher
 * directly. Name matching tries the cheapest means first: a byte search for plain ASCII texts,
 * then a Unicode regular expression, then WildcardMatchPlain when the expression could not be
 * built or gave up. A process-wide counter records those last cases.
 */
#include "file_browser/NameSearch.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "base/charset/Utf.h"
#include "file_browser/FileListData.h"
#include "file_browser/FileVirtualNodeManager.h"
#include "model/nodes/FileNode.h"
#include "model/nodes/FileProperties.h"
#include "platform/FileTime.h"

namespace FileSelCtrl {

namespace {

std::atomic<uint64_t> g_fallbacks{0};

// The expression for a wildcard text: '*' any run of characters, '?' exactly one, every other
// character literal (as an escape, so that no character of a name is ever an operator).
std::string WildcardToExpression(const std::u32string& wild) {
  // Lets '.' match a line break too, which a file name may contain. CWildcardListMatcher cuts
  // exactly these four characters off its pieces, so a changed prefix needs its substr(4) changed
  // as well.
  std::string out = "(?s)";
  for (char32_t c : wild) {
    if (c == U'*') {
      out += ".*";
    } else if (c == U'?') {
      out += ".";
    } else {
      char buf[16];
      // "a.b" becomes \x{61}\x{2E}\x{62}, so the dot matches only a dot. Even eight hex digits
      // take 13 bytes with the terminator, which the buffer holds.
      std::snprintf(buf, sizeof(buf), "\\x{%X}", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

// Any run of stars, and a run of stars next to a run of question marks, become one star.
std::u32string CollapseRuns(const std::u32string& in) {
  std::u32string out;
  size_t i = 0;
  while (i < in.size()) {
    if (in[i] != U'*' && in[i] != U'?') {
      out += in[i++];
      continue;
    }
    size_t j = i;
    size_t stars = 0;
    size_t questions = 0;
    // A run of '?' followed by '*'s, or '*'s followed by '?'s, or '*'s alone.
    size_t k = j;
    while (k < in.size() && in[k] == U'*') ++k;
    stars = k - j;
    if (stars > 0) {
      size_t q = k;
      while (q < in.size() && in[q] == U'?') ++q;
      questions = q - k;
      out += U'*';
      i = q;
      (void)questions;
      continue;
    }
    size_t q = j;
    while (q < in.size() && in[q] == U'?') ++q;
    size_t s = q;
    while (s < in.size() && in[s] == U'*') ++s;
    if (s > q) {
      out += U'*';
      i = s;
    } else {
      out.append(q - j, U'?');
      i = q;
    }
  }
  return out;
}

// Simple folding, one character to one, so a comparison never changes lengths: "ß" does not equal
// "ss".
char32_t Fold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

}  // namespace

std::u32string ToCodePoints(const std::string& utf8) {
  std::u32string out;
  out.reserve(utf8.size());
  const auto* p = reinterpret_cast<const unsigned char*>(utf8.data());
  size_t at = 0;
  while (at < utf8.size()) {
    char32_t cp = 0;
    at += nvk::utf::DecodeReplacing(p + at, utf8.size() - at, &cp);
    out += cp;
  }
  return out;
}

std::u16string WidenAnsiText(const char* text, size_t length) {
  if (text == nullptr) return {};
  std::u16string out = nvk::utf::Utf8ToUtf16(std::string_view(text, length));
  if (!out.empty() && out.front() == u'\uFEFF') out.erase(0, 1);
  return out;
}

// Greedy, with a single point to return to: the latest star. On a mismatch that star takes one
// more character and matching resumes behind it. "*ab" against "aab": the star first takes
// nothing, 'b' fails against the second 'a', the star then takes one character and "ab" fits.
// Earlier stars need no second try, because the latest one can absorb whatever they would have.
bool WildcardMatchPlain(const std::u32string& pattern, const std::u32string& text, bool caseSensitive) {
  auto eq = [caseSensitive](char32_t a, char32_t b) { return a == b || (!caseSensitive && Fold(a) == Fold(b)); };
  size_t p = 0;
  size_t t = 0;
  size_t starP = std::u32string::npos;
  size_t starT = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == U'*') {
      starP = p++;
      starT = t;
    } else if (p < pattern.size() && (pattern[p] == U'?' || eq(pattern[p], text[t]))) {
      ++p;
      ++t;
    } else if (starP != std::u32string::npos) {
      p = starP + 1;
      t = ++starT;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == U'*') ++p;
  // Stars left over match nothing; any other character left over means that the text was too
  // short.
  return p == pattern.size();
}

bool IsSearchTextAllowed(const std::string& text) {
  if (text.empty()) return false;
  return text.find_first_of("\\/:\"<>|") == std::string::npos;
}

uint64_t GetSearchFallbackCount() { return g_fallbacks.load(); }

bool CFileAttributeFilter::Accept(IFileProperties* properties) {
  // Unknown attributes are refused even under the all-ones mask. CSearchCriteria uses the answer
  // to exclude, so there such a file stays in.
  if (properties == nullptr || (properties->GetValidFields() & 4) == 0) return false;
  if (mask == 0xFFFFFFFFu) return true;
  constexpr uint32_t kBits = 0x1 | 0x2 | 0x4 | 0x8 | 0x10 | 0x20 | 0x40 | 0x400 | 0x800;
  // Only the listed bits count: a file with just 0x80 set is refused under every mask but all
  // ones.
  return (properties->GetAttributes() & mask & kBits) != 0;
}

CWildcardNameMatcher::CWildcardNameMatcher(const std::string& text, bool bCaseSensitive, bool noWrap, int mode)
    : pattern(text), caseSensitive(bCaseSensitive) {
  std::u32string wild = ToCodePoints(text);
  // Mode 1 searches inside names: "abc" becomes "*abc*". A leading '?' keeps the start anchored,
  // so "?bc" becomes "?bc*". A text that already has a star is taken as written.
  if (mode == 1 && wild.find(U'*') == std::u32string::npos && !noWrap) {
    if (wild.empty() || wild.front() != U'?') wild.insert(wild.begin(), U'*');
    wild += U'*';
  }
  wild = CollapseRuns(wild);
  if (!wild.empty() && wild.back() == U'?') {
    // Widens a last '?' to any run. In mode 2 a dot prevents it: "ab?" becomes "ab*", but "a.b?"
    // still asks for exactly one character at the end.
    if (mode == 1 || (mode == 2 && wild.find(U'.') == std::u32string::npos)) wild.back() = U'*';
  }
  std::string back;
  for (char32_t c : wild) nvk::utf::AppendUtf8(c, back);
  converted = back;
  // Picks out "*abc*", where a substring search is enough. "*a*b*" has an inner wildcard and "*é*"
  // has bytes that cannot be lowered one by one, so both stay with the expression.
  if (back.size() >= 2 && back.front() == '*' && back.back() == '*') {
    const std::string inner = back.substr(1, back.size() - 2);
    bool plain = true;
    for (unsigned char ch : inner) {
      if (ch >= 0x80 || ch == '*' || ch == '?') plain = false;
    }
    if (plain) {
      asciiInfix = inner;
      if (!caseSensitive) {
        for (char& ch : asciiInfix) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      }
      hasAsciiInfix = true;
    }
  }
  try {
    boost::regex_constants::syntax_option_type flags = boost::regex_constants::perl;
    if (!caseSensitive) flags = flags | boost::regex_constants::icase;
    expression = boost::make_u32regex(WildcardToExpression(wild), flags);
    valid = true;
  } catch (const std::exception&) {
    // The matcher stays usable: Matches then decides by the plain comparison on the converted
    // text.
    valid = false;
  }
}

bool CWildcardNameMatcher::Matches(const std::string& name) const {
  if (hasAsciiInfix) {
    bool ascii = true;
    for (unsigned char ch : name) {
      // One such byte sends the name to the expression, because a non-ASCII character can fold to
      // an ASCII one: the Kelvin sign folds to 'k'.
      if (ch >= 0x80) {
        ascii = false;
        break;
      }
    }
    if (ascii) {
      if (caseSensitive) return name.find(asciiInfix) != std::string::npos;
      const auto it = std::search(name.begin(), name.end(), asciiInfix.begin(), asciiInfix.end(), [](char a, char b) {
        // Only the name's side is lowered, as the constructor has already lowered asciiInfix.
        return std::tolower(static_cast<unsigned char>(a)) == static_cast<unsigned char>(b);
      });
      return it != name.end() || asciiInfix.empty();
    }
  }
  const std::u32string cps = ToCodePoints(name);
  if (valid) {
    try {
      return boost::u32regex_match(cps.begin(), cps.end(), expression);
    } catch (const std::exception&) {
      // The library's complexity bound: decided below instead.
    }
  }
  g_fallbacks.fetch_add(1, std::memory_order_relaxed);
  return WildcardMatchPlain(ToCodePoints(converted), cps, caseSensitive);
}

bool CWildcardNameMatcher::MatchesWide(const std::u16string& name) const {
  return Matches(nvk::utf::Utf16ToUtf8(name));
}

CWildcardListMatcher::CWildcardListMatcher(const std::string& list) : listText(list) {
  std::string text = list.empty() ? std::string("*") : list;
  // The pieces between ';' separators; an empty piece at either end is dropped.
  size_t start = 0;
  std::vector<std::string> parts;
  while (true) {
    const size_t semi = text.find(';', start);
    parts.push_back(text.substr(start, semi == std::string::npos ? std::string::npos : semi - start));
    if (semi == std::string::npos) break;
    start = semi + 1;
  }
  // "*.jpg;*.png;" leaves two pieces. A lone ";" leaves none and so accepts nothing, unlike the
  // empty list, which became "*" above. An empty piece in the middle stays and matches only an
  // empty name.
  if (!parts.empty() && parts.front().empty()) parts.erase(parts.begin());
  if (!parts.empty() && parts.back().empty()) parts.pop_back();
  pieces = parts;
  if (pieces.empty()) return;  // accepts nothing
  std::string expr = "(?s)(?:";
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i > 0) expr += "|";
    expr += "(?:" + WildcardToExpression(ToCodePoints(pieces[i])).substr(4) + ")";
  }
  expr += ")";
  try {
    expression = boost::make_u32regex(expr, boost::regex_constants::perl | boost::regex_constants::icase);
    valid = true;
  } catch (const std::exception&) {
    valid = false;
  }
}

bool CWildcardListMatcher::MatchesWide(const std::u16string& name) const {
  if (pieces.empty()) return false;
  const std::u32string cps = ToCodePoints(nvk::utf::Utf16ToUtf8(name));
  if (valid) {
    try {
      return boost::u32regex_match(cps.begin(), cps.end(), expression);
    } catch (const std::exception&) {
    }
  }
  g_fallbacks.fetch_add(1, std::memory_order_relaxed);
  // Same answer as the alternation: one fitting piece is enough, and case is ignored here as well.
  for (const std::string& piece : pieces) {
    if (WildcardMatchPlain(ToCodePoints(piece), cps, false)) return true;
  }
  return false;
}

// The name is read from the caller's block with a bounded length, because the terminator is only
// forced into the copy afterwards, in the body.
CSearchCriteria::CSearchCriteria(const SearchParams& block)
    : params(block),
      nameMatcher(std::string(block.namePattern, strnlen(block.namePattern, sizeof(block.namePattern))),
                  block.caseSensitive != 0, false, 2),
      extensionMatcher(block.extensionList),
      attributeFilter(block.exclusionOff == 0 ? 0x40u : 0xFFFFFFFFu) {
  params.namePattern[sizeof(params.namePattern) - 1] = '\0';
  // A range given backwards is turned round; otherwise no time could pass both bounds in Matches.
  if (nvk::time::CompareFileTime(params.timeFrom, params.timeTo) > 0) std::swap(params.timeFrom, params.timeTo);
}

bool CSearchCriteria::Matches(CFileNode* file) const {
  IFileProperties* p = file != nullptr ? file->GetProperties() : nullptr;
  if (p == nullptr) return false;
  const uint32_t mask = p->GetValidFields();
  if ((params.flags & 8) != 0 && params.exclusionOff == 0 && attributeFilter.Accept(p)) return false;
  const char* name = (mask & 1) != 0 ? p->GetName() : nullptr;
  if (name == nullptr) return false;
  const std::string pattern = nameMatcher.GetPattern();
  // These are the texts "*" and "*.*" after SearchByName has added its stars. Both accept every
  // name; matched literally, "**.**" would turn away names without a dot.
  if (pattern != "**.**" && pattern != "***" && !nameMatcher.Matches(name)) return false;
  if ((params.flags & 1) != 0 && !extensionMatcher.MatchesWide(WidenAnsiText(name, std::strlen(name)))) return false;
  if ((params.flags & 2) != 0) {
    FILETIME t = 0;
    // Each choice first needs its own valid-field bit, so a file whose time is unknown is rejected
    // instead of being compared as 0. Both ends of the range are included.
    switch (params.timeWhich) {
      case 1:
        if ((mask & 16) == 0) return false;
        p->GetWriteTime(&t);
        break;
      case 2:
        if ((mask & 8) == 0) return false;
        p->GetCreationTime(&t);
        break;
      case 4:
        if ((mask & 32) == 0) return false;
        p->GetAccessTime(&t);
        break;
      default:
        return false;
    }
    if (nvk::time::CompareFileTime(t, params.timeFrom) < 0 || nvk::time::CompareFileTime(t, params.timeTo) > 0) {
      return false;
    }
  }
  if ((params.flags & 4) != 0) {
    if ((mask & 2) == 0) return false;
    const uint64_t size = p->GetSize();
    if (params.sizeMode == 1) {
      if (size > params.sizeBound) return false;
    } else if (params.sizeMode == 2) {
      if (size < params.sizeBound) return false;
    } else {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

bool CFileVirtualNodeManager::SearchByName(const std::string& text) {
  CFileListData::SetViewMode(true, true);
  CFileListData* view = CFileListData::GetSearch();
  // The walk reads result links, which only the scan worker changes: it runs only while no scan
  // runs (the worker parked in a pause, or ended).
  if (CFileListData::IsScanRunning()) {
    // The view still gets its opening and closing call, with no files added between them.
    view->BeginSearch(true);
    view->BeginSearch(false);
    return false;
  }
  std::vector<CFileNode*> roots;
  std::unique_lock<std::recursive_mutex> model(GetLock());
  if (dirRoot != nullptr) {
    if (const auto* flat = dirRoot->GetFileSystemNodes(); flat != nullptr && !flat->empty()) {
      roots = *flat;
    } else if (const auto* kids = dirRoot->GetChildList()) {
      for (CBindingNode* k : *kids) {
        if (CFileNode* b = k->GetBoundNode()) roots.push_back(b);
      }
    }
  }
  // Lower-cased as the C library does; the match itself folds case by character.
  std::string lowered = text;
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  view->BeginSearch(true);
  // An empty text gives "**", which collapses to "*" and so finds every accepted file that has a
  // name.
  const std::string pattern = "*" + lowered + "*";
  // A text longer than the block's field is searched as given (the criteria take it whole).
  if (IsSearchTextAllowed(pattern)) {
    SearchParams params;
    params.exclusionOff = 1;
    std::snprintf(params.namePattern, sizeof(params.namePattern), "%s", pattern.c_str());
    CSearchCriteria criteria(params);
    std::unique_ptr<CWildcardNameMatcher> longMatcher;
    // With the terminator the field holds 259 bytes, so a text of 257 still fits with its two
    // stars and one of 258 does not. Skipping the criteria loses no condition, as flags is 0 here.
    if (pattern.size() >= sizeof(params.namePattern)) {
      longMatcher = std::make_unique<CWildcardNameMatcher>(pattern, false, false, 2);
    }
    for (CFileNode* root : roots) {
      std::deque<CFileNode*> queue{root};
      while (!queue.empty()) {
        CFileNode* n = queue.front();
        queue.pop_front();
        for (CFileNode* c = n->GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
          // Folders are only walked, never reported, even when their own name would match.
          if (IsFolder(c)) {
            queue.push_back(c);
            continue;
          }
          if (!IsAccepted(c)) continue;
          bool hit = false;
          if (longMatcher) {
            IFileProperties* p = c->GetProperties();
            const char* name = p != nullptr && (p->GetValidFields() & 1) != 0 ? p->GetName() : nullptr;
            hit = name != nullptr && longMatcher->Matches(name);
          } else {
            hit = criteria.Matches(c);
          }
          if (hit) view->AppendFileNode(c);
        }
      }
    }
  }
  // Gives up this function's hold on the model before the closing call; the walk above needed it
  // throughout.
  model.unlock();
  view->BeginSearch(false);
  return true;
}

}  // namespace FileSelCtrl
