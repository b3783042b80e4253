// Whether a window can be shown at all, asked before the window toolkit starts (which, without
// a display, would end the program by aborting).
#pragma once

#include <string>

namespace nvk::platform {

// True when $QT_QPA_PLATFORM names a platform that needs no server (offscreen, minimal, vnc...),
// when the Wayland socket of $WAYLAND_DISPLAY exists, or when the X server of $DISPLAY accepts a
// connection (a local display by its socket and its authority; a remote one is trusted).
// Otherwise false, with the reason in why.
bool DisplayAvailable(std::string* why);

// How to give the program a display, in lines for stderr after the reason.
std::string DisplayHelp();

// The X display number of a $DISPLAY value ("[host]:N[.S]"), or -1; host gets the part before
// the colon.
int ParseXDisplay(const std::string& value, std::string* host);

}  // namespace nvk::platform
