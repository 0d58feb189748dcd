// The `hotkey` command: reports single and double taps of Shift anywhere on
// the desktop as {"type":"single_tap"} / {"type":"double_tap"} lines, until
// standard input ends or SIGTERM/SIGINT arrives (exit status 0). On X11 it
// reads the display's raw key events; on Wayland the keyboard devices. Without
// a source of key events (no display, no XInput 2.1; on Wayland no keyboard
// device that can be opened) it writes a diagnostic on standard error and
// returns 1. Once it watches the keyboard it says so on standard error.
// Where the desktop binds a shortcut for it instead (the GlobalShortcuts
// portal on Wayland), each activation is written as {"type":"double_tap"};
// when that source goes away (the portal closes the session) it says so on
// standard error and returns 1.
//
// waitForModifierRelease: used by `paste` so typing does not start while the
// user still holds Shift or Control.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "speech/main_loop.h"
#include "platform/keyboard_services.h"

namespace brintle::speech {

int runHotkeyCommand(const std::vector<std::string>& args = {});

// Returns once neither Shift nor Control is held, checking every 10 ms, or
// at the deadline timeoutSeconds from now even if a key is still down.
void waitForModifierRelease(platform::KeyboardState& keyboard, double timeoutSeconds = 1.5, const Clock& clock = {},
                            const std::function<void(std::chrono::milliseconds)>& sleep = {});

}  // namespace brintle::speech
