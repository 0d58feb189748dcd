// The `paste` command: types a text into the application that has the
// keyboard focus with synthesised key events (the clipboard is not touched),
// optionally followed by Return.
//
// Options (from index 1): "--text" VALUE (the text; the last one wins; as the
// last argument it ends parsing), "--stdin" (read the text from standard
// input), "--enter" (press Return afterwards), "--prompt" (accepted; an X
// display has no permission prompt), "--progress" (see below). Without "--text" the text is all of
// standard input when "--stdin" is given or standard input is not a terminal,
// otherwise empty; input that is not valid UTF-8 gives the empty text.
//
// The text goes out in pieces of 16 UTF-16 code units with 2 ms pauses
// between them; a character whose surrogate pair is cut by a piece boundary
// goes with the piece that holds its first half. Control characters other
// than line breaks and tab (the rest of C0, DEL, C1) are left out: they are
// never typed, on any display server, so none can act as an editing key
// (BackSpace, Delete, Escape); lengths still count them. Output: {"type":"ok",
// "length": UTF-16 code units, "trusted": true} and status 0, or
// {"type":"error","code":"accessibility_denied"} and status 1 when key events
// cannot be synthesised (on X11: no display, or no XTEST extension); standard
// input is then not read.
//
// Faults are reported, never typed around silently (status 1, no "ok"):
// - a text over kMaxPasteBytes: {"type":"error","code":"text_too_long",
//   "limit":kMaxPasteBytes}; nothing is typed and standard input is read no
//   further;
// - characters the desktop cannot type (every spare key code taken): the
//   others are typed, then {"type":"error","code":"characters_not_typed",
//   "length":N,"notTyped":count,"message":...};
// - the display's connection lost while typing (the synthesiser's lost()):
//   typing stops (no Return), and the same error counts as not typed every
//   character the display did not confirm, with the reason in "message";
// - SIGTERM, SIGINT or SIGHUP while typing: typing stops at the next piece,
//   or within a piece at a wait of the synthesiser (no Return), what typing
//   changed is restored, then {"type":"error","code":"interrupted","length":
//   code units of the text before the first character not typed} (the
//   caller can keep the rest from there); while the trust check still waits
//   for the user (a permission dialog), it gives up and the answer is the
//   same with "length" 0.
//
// "--progress" (an extension, off by default): while typing, at most every
// kProgressInterval, {"type":"progress","typed": code units typed so far,
// "length": the text's code units}; once the whole text is typed a last one
// with "typed" equal to "length", before the answer.
// A closed standard output (SIGPIPE) never ends the command early.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "speech/main_loop.h"
#include "platform/keyboard_services.h"

namespace brintle::speech {

struct PasteOptions {
  std::optional<std::string> text;
  bool fromStdin = false;
  bool enter = false;
  bool prompt = false;
  bool progress = false;
};
PasteOptions parsePasteOptions(const std::vector<std::string>& args);

// The desktop services paste needs, available only when the process may
// synthesise key events.
struct PasteDesktop {
  std::unique_ptr<platform::KeySynthesizer> synthesizer;
  std::unique_ptr<platform::KeyboardState> keyboard;
};

// The shortest time between two progress lines.
constexpr std::chrono::milliseconds kProgressInterval{200};

// The longest text paste types (bytes of UTF-8).
constexpr size_t kMaxPasteBytes = size_t{1} << 20;

struct PasteEnvironment {
  // Called first: from then on SIGTERM, SIGINT and SIGHUP (from any thread)
  // call `onSignal` instead of ending the process, and SIGPIPE is ignored.
  std::function<void(std::function<void(int signo)> onSignal)> takeOverSignals;
  // The trust check: the services, or nothing when not trusted. `prompt`
  // asks the system to show its permission prompt where it has one.
  std::function<std::optional<PasteDesktop>(bool prompt)> openTrusted;
  // Thread-safe: a trust check that waits for the user gives up at once
  // (called when the process is asked to end). May be empty.
  std::function<void()> interruptTrustCheck;
  std::function<bool()> stdinIsTerminal;
  // Standard input up to its end, but at most `limit` bytes (more stay unread).
  std::function<std::string(size_t limit)> readAllStdin;
  std::function<void(std::chrono::microseconds)> sleep;
  Clock clock;
};
// The display server's services ("--backend x11|wayland" in `args` chooses one).
PasteEnvironment systemPasteEnvironment(const std::vector<std::string>& args = {});

// UTF-16 code units of valid UTF-8 text.
std::u16string utf16Units(const std::string& utf8);
// The characters typed with each piece of `chunkSize` code units.
std::vector<std::u32string> pasteChunks(const std::u16string& units, size_t chunkSize = 16);
// A line break written as CR LF is typed as one Return, like a lone CR or
// LF (the pair would otherwise be two line breaks). Lengths reported to the
// caller still count the text as given.
void typeCrLfAsOneReturn(std::vector<std::u32string>& chunks);
// Whether a character is typed at all: not a control character (C0, DEL,
// C1) other than line feed, carriage return and tab.
bool typedCharacter(char32_t c);
// Leaves out of the pieces every character that is not typed.
void dropControlCharacters(std::vector<std::u32string>& chunks);
// Where each typed character of the pieces (as the three steps above leave
// them, in order) starts in `units`.
std::vector<size_t> typedCharacterStarts(const std::u16string& units);

int runPasteCommand(const std::vector<std::string>& args, const PasteEnvironment& env);

}  // namespace brintle::speech
