// The tip boxes' small rules, apart from their windows.
#pragma once

#include <string>

namespace nvk::app {

// Seconds before the timed tip hides: 8 for an empty "delayTime"; otherwise the text read as
// atoi reads it (blanks, a sign, decimal digits up to the first other character; no digits give
// 0). A negative delay is 0 (hide at the first tick) and a huge one is clamped so that the
// milliseconds still fit an int.
int TipDelaySeconds(const std::string& delayText);
inline constexpr int kMaxTipDelaySeconds = 2147483;

// The top of the timed tip's text: 40 for a text shorter than 98 characters, else 30.
// Characters are code points, not bytes.
int TipTextTop(const std::string& text);

// The busy tip's window for a plain text whose measured right edge is given: width
// max(right, 300) + 30, height 70.
int BusyTipPlainWidth(int measuredRight);

// The "ShowTip" value the recovery tip writes for its check box.
inline const char* ShowTipValue(bool checked) { return checked ? "0" : "1"; }

}  // namespace nvk::app
