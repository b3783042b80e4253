/*
 * Works out the tip boxes' delay, text position and width from plain values, without touching a
 * window.
 */
#include "app/core/TipRules.h"

#include <algorithm>

#include "app/core/Format.h"

namespace nvk::app {

int TipDelaySeconds(const std::string& delayText) {
  if (delayText.empty()) return 8;
  size_t pos = 0;
  while (pos < delayText.size() &&
         (delayText[pos] == ' ' || (delayText[pos] >= '\t' && delayText[pos] <= '\r'))) {
    ++pos;
  }
  bool negative = false;
  if (pos < delayText.size() && (delayText[pos] == '+' || delayText[pos] == '-')) {
    negative = delayText[pos] == '-';
    ++pos;
  }
  long long value = 0;
  while (pos < delayText.size() && delayText[pos] >= '0' && delayText[pos] <= '9') {
    // Clamping at each digit keeps value * 10 small however long the text is. The limit times 1000
    // is 2147483000, which still fits an int.
    value = std::min<long long>(value * 10 + (delayText[pos] - '0'), kMaxTipDelaySeconds);
    ++pos;
  }
  if (negative) return 0;
  return static_cast<int>(value);
}

int TipTextTop(const std::string& text) { return Utf8Length(text) < 98 ? 40 : 30; }

// A right edge of 250 gives 330, and 400 gives 430.
int BusyTipPlainWidth(int measuredRight) { return std::max(measuredRight, 300) + 30; }

}  // namespace nvk::app
