/*
 * Types text as synthetic key presses, with an optional Return at the end. runPasteCommand opens
 * the desktop, takes the text from --text or standard input, turns it into UTF-16 units, cuts
 * these into pieces and types them with short pauses. Desktop access, input, sleep and clock come
 * through PasteEnvironment; systemPasteEnvironment supplies the real ones. Typing and the release
 * of the desktop both happen inside the scope of TerminationDeferred.
 */
#include "helper/paste_command.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "helper/hotkey_command.h"
#include "platform/desktop/desktop_backend.h"
#include "runtime/json_output.h"
#include "runtime/unicode.h"

namespace brintle::helper {

namespace {

constexpr size_t kChunkUnits = 16;
constexpr std::chrono::microseconds kChunkPause{2000};

// Termination signals wait while keys are being typed, so the keyboard
// mapping is always restored; a signal that came meanwhile acts afterwards.
class TerminationDeferred {
 public:
  TerminationDeferred() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    // The former mask is kept and put back, so a signal the caller had already blocked stays
    // blocked afterwards.
    pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~TerminationDeferred() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

 private:
  sigset_t old_;
};

}  // namespace

PasteOptions parsePasteOptions(const std::vector<std::string>& args) {
  PasteOptions o;
  size_t i = 1;
  while (i < args.size()) {
    const std::string& a = args[i];
    if (a == "--prompt") {
      o.prompt = true;
    } else if (a == "--stdin") {
      o.fromStdin = true;
    } else if (a == "--enter") {
      o.enter = true;
    } else if (a == "--text") {
      // A --text without a value ends the parse and leaves o.text unset, so the text may still
      // come from standard input.
      if (i + 1 >= args.size()) break;
      o.text = args[i + 1];
      i += 2;
      continue;
    }
    ++i;
  }
  return o;
}

// U+1F600 becomes two units: 0xF600 >> 10 is 0x3D and 0xF600 & 0x3FF is 0x200, giving D83D DE00.
std::u16string utf16Units(const std::string& utf8) {
  std::u16string out;
  for (char32_t c : runtime::utf8Scalars(utf8)) {
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

// Cuts by UTF-16 units but never through a character. chunkSize must be above 0, or the loop would
// not advance. A pair at units 15 and 16 goes whole into the first piece of 16; with 17 units in
// all, the second piece is then empty.
std::vector<std::u32string> pasteChunks(const std::u16string& units, size_t chunkSize) {
  std::vector<std::u32string> chunks;
  for (size_t start = 0; start < units.size(); start += chunkSize) {
    const size_t end = std::min(units.size(), start + chunkSize);
    std::u32string chars;
    size_t j = start;
    // A low surrogate at the start belongs to the previous piece's character.
    if (j > 0 && j < end && units[j] >= 0xDC00 && units[j] <= 0xDFFF && units[j - 1] >= 0xD800 && units[j - 1] <= 0xDBFF) ++j;
    for (; j < end; ++j) {
      const char16_t u = units[j];
      // The bound is units.size(), not end: a pair may reach one unit into the next piece.
      if (u >= 0xD800 && u <= 0xDBFF && j + 1 < units.size() && units[j + 1] >= 0xDC00 && units[j + 1] <= 0xDFFF) {
        chars.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[j + 1]) - 0xDC00));
        ++j;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        chars.push_back(0xFFFD);
      } else {
        chars.push_back(u);
      }
    }
    chunks.push_back(std::move(chars));
  }
  return chunks;
}

int runPasteCommand(const std::vector<std::string>& args, const PasteEnvironment& env) {
  const PasteOptions o = parsePasteOptions(args);
  std::optional<PasteDesktop> desktop = env.openTrusted(o.prompt);
  if (!desktop || !desktop->synthesizer || !desktop->keyboard) {
    runtime::emitJson({{"type", "error"}, {"code", "accessibility_denied"}});
    return 1;
  }

  std::string text;
  // --text wins even when it is empty, and standard input is then not read.
  if (o.text) {
    text = *o.text;
  } else if (o.fromStdin || !env.stdinIsTerminal()) {
    text = env.readAllStdin();
    // Invalid UTF-8 is dropped as a whole: no character is typed, and the answer is ok with length
    // 0.
    if (!runtime::isValidUtf8(text)) text.clear();
  }

  const std::u16string units = utf16Units(text);
  // The reported length counts UTF-16 units, so one character above U+FFFF counts as 2.
  const size_t n = units.size();
  {
    TerminationDeferred deferred;
    waitForModifierRelease(*desktop->keyboard, 1.5, env.clock,
                           [&](std::chrono::milliseconds d) { env.sleep(std::chrono::microseconds(d)); });
    const std::vector<std::u32string> chunks = pasteChunks(units, kChunkUnits);
    std::u32string all;
    for (const auto& c : chunks) all += c;
    if (!all.empty()) desktop->synthesizer->prepare(all);
    for (size_t c = 0; c < chunks.size(); ++c) {
      if (!chunks[c].empty()) desktop->synthesizer->typeCharacters(chunks[c]);
      if (c + 1 < chunks.size()) env.sleep(kChunkPause);
    }
    if (o.enter) {
      if (n > 0) env.sleep(kChunkPause);
      desktop->synthesizer->pressReturn();
    }
    // Written before the desktop is released, so the reader need not wait out the grace period.
    runtime::emitJson({{"type", "ok"}, {"length", n}, {"trusted", true}});
    desktop.reset();  // restores what typing changed (after a grace period on X11)
  }
  return 0;
}

PasteEnvironment systemPasteEnvironment(const std::vector<std::string>& args) {
  PasteEnvironment env;
  env.openTrusted = [args](bool /*prompt: no display server here has a permission prompt*/)
      -> std::optional<PasteDesktop> {
    std::string error;
    const auto server = platform::desktop::chooseDisplayServer(args, error);
    if (!server) return std::nullopt;
    auto services = platform::desktop::openPasteServices(*server, error);
    if (!services) return std::nullopt;
    return PasteDesktop{std::move(services->synthesizer), std::move(services->keyboard)};
  };
  env.stdinIsTerminal = [] { return isatty(STDIN_FILENO) == 1; };
  env.readAllStdin = [] {
    std::string all;
    char buf[65536];
    for (;;) {
      const ssize_t r = read(STDIN_FILENO, buf, sizeof buf);
      // An interrupted read is retried; another error ends the loop and keeps what was read so
      // far.
      if (r > 0) all.append(buf, size_t(r));
      else if (r == 0 || errno != EINTR) break;
    }
    return all;
  };
  env.sleep = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
  env.clock = [] { return std::chrono::steady_clock::now(); };
  return env;
}

}  // namespace brintle::helper
