// The paste cases for control characters, shared by the X11 and Wayland
// tests: both display servers must type the same thing. Every C0 control
// but line breaks and tab, DEL and every C1 control are dropped; a carriage
// return arrives as a line break.
#pragma once

#include <string>
#include <vector>

namespace brintle::testing {

struct ControlCharacterCase {
  const char* name;
  std::string text;   // given to paste
  std::string typed;  // what the window receives
};

inline std::vector<ControlCharacterCase> controlCharacterCases() {
  std::string c0, c1;
  for (char c = 0; c < 0x20; ++c)
    if (c != '\n' && c != '\r' && c != '\t') c0 += std::string("x") + c;
  for (unsigned c = 0x80; c <= 0x9F; ++c) c1 += std::string("y") + char(0xC2) + char(c);  // U+0080..U+009F
  return {
      {"editing keys", "keep this\b\b\b\b DEL\x7f\x7f ESC\x1b end", "keep this DEL ESC end"},
      {"every C0 control", c0, std::string(29, 'x')},
      {"DEL", "a\x7f" "b", "ab"},
      {"every C1 control", c1, std::string(32, 'y')},
      {"line breaks and tab stay", "a\tb\nc\rd", "a\tb\nc\nd"},
  };
}

}  // namespace brintle::testing
