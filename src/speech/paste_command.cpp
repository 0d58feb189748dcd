/*
 * Types a text into the focused application as synthetic key presses and reports the outcome as
 * JSON events. The text becomes UTF-16 units, is cut into small pieces, loses the characters that
 * are not typed, and goes to the synthesiser piece by piece with a pause between. Lengths are
 * reported in UTF-16 units although typing counts characters, so a table of start offsets
 * translates between them. A shared stop request carries termination signals from any thread to
 * the waits and to the checks between pieces.
 */
#include "speech/paste_command.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <mutex>
#include <thread>

#include "speech/hotkey_command.h"
#include "platform/desktop/desktop_backend.h"
#include "protocol/events.h"
#include "runtime/json_output.h"
#include "runtime/signal_watcher.h"
#include "runtime/unicode.h"

namespace brintle::speech {

namespace {

// Typing stopped by a signal: `length` code units were handed to typing.
runtime::Json interruptedEvent(size_t length) {
  runtime::Json event = protocol::errorEvent(protocol::code::interrupted);
  event[protocol::key::length] = length;
  return event;
}

// A text of 1,600 units makes 100 pieces with 99 pauses, so at least 198 ms.
constexpr size_t kChunkUnits = 16;
constexpr std::chrono::microseconds kChunkPause{2000};

// A termination signal, taken on any thread: remembered, and passed on to
// the synthesiser once it exists so its waits end.
class StopRequest {
 public:
  explicit StopRequest(std::function<void()> interruptTrustCheck) : interruptTrustCheck_(std::move(interruptTrustCheck)) {}
  void request(int signo) {
    std::lock_guard g(m_);
    if (!signo_) signo_ = signo;
    // Called with the mutex held, so these actions must not call back into this object. The same
    // lock means that once attach(nullptr) returns, no request is still using the synthesiser.
    if (interruptTrustCheck_) interruptTrustCheck_();
    if (synthesizer_) synthesizer_->interruptWaits();
  }
  void attach(platform::KeySynthesizer* s) {
    std::lock_guard g(m_);
    synthesizer_ = s;
    // Passes on a signal that arrived before there was a synthesiser to interrupt.
    if (signo_ && s) s->interruptWaits();
  }
  int signal() {
    std::lock_guard g(m_);
    return signo_;
  }

 private:
  std::mutex m_;
  const std::function<void()> interruptTrustCheck_;
  int signo_ = 0;
  platform::KeySynthesizer* synthesizer_ = nullptr;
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
    } else if (a == "--progress") {
      o.progress = true;
    } else if (a == "--text") {
      // A final "--text" without a value leaves the text unset. Otherwise the next argument is
      // taken as it is, even if it looks like an option: "--text --enter" types "--enter".
      if (i + 1 >= args.size()) break;
      o.text = args[i + 1];
      i += 2;
      continue;
    }
    ++i;
  }
  return o;
}

std::u16string utf16Units(const std::string& utf8) {
  std::u16string out;
  for (char32_t c : runtime::utf8Scalars(utf8)) {
    if (c >= 0x10000) {
      // U+1F600 becomes 0xF600 here, which splits into 0xD83D and 0xDE00.
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

// Cuts by units but never splits a character: a pair at units 15 and 16 goes whole into the first
// piece of 16, and the next piece skips its low half. A piece may thus be empty, as with 17 units
// ending in such a pair. chunkSize must not be 0, or the loop would not advance.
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
      if (u >= 0xD800 && u <= 0xDBFF && j + 1 < units.size() && units[j + 1] >= 0xDC00 && units[j + 1] <= 0xDFFF) {
        chars.push_back(0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(units[j + 1]) - 0xDC00));
        ++j;
      } else if (u >= 0xD800 && u <= 0xDFFF) {
        // A lone surrogate still yields one character, as it does in typedCharacterStarts(), so
        // the two counts agree.
        chars.push_back(0xFFFD);
      } else {
        chars.push_back(u);
      }
    }
    chunks.push_back(std::move(chars));
  }
  return chunks;
}

void typeCrLfAsOneReturn(std::vector<std::u32string>& chunks) {
  bool afterCr = false;  // carried across pieces: a pair may straddle two
  for (auto& chunk : chunks) {
    std::u32string kept;
    kept.reserve(chunk.size());
    for (char32_t c : chunk) {
      if (!(c == U'\n' && afterCr)) kept.push_back(c);
      // Updated for a dropped line feed too, so only the first one after a carriage return goes:
      // CR LF LF becomes CR LF, two returns.
      afterCr = c == U'\r';
    }
    chunk = std::move(kept);
  }
}

bool typedCharacter(char32_t c) {
  if (c == U'\n' || c == U'\r' || c == U'\t') return true;
  return !(c < 0x20 || (c >= 0x7F && c <= 0x9F));
}

void dropControlCharacters(std::vector<std::u32string>& chunks) {
  for (auto& chunk : chunks) std::erase_if(chunk, [](char32_t c) { return !typedCharacter(c); });
}

// Entry k is the unit offset of the k-th character that gets typed. It must follow the same rules
// as pasteChunks(), typeCrLfAsOneReturn() and dropControlCharacters() together, or reported
// positions drift. For "a", CR, LF, "b" the result is 0, 1, 3.
std::vector<size_t> typedCharacterStarts(const std::u16string& units) {
  std::vector<size_t> starts;
  bool afterCr = false;
  for (size_t i = 0; i < units.size();) {
    const size_t at = i;
    char32_t c = units[i++];
    if (c >= 0xD800 && c <= 0xDBFF && i < units.size() && units[i] >= 0xDC00 && units[i] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (char32_t(units[i]) - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    const bool lfOfCrLf = c == U'\n' && afterCr;
    afterCr = c == U'\r';
    if (!lfOfCrLf && typedCharacter(c)) starts.push_back(at);
  }
  return starts;
}

int runPasteCommand(const std::vector<std::string>& args, const PasteEnvironment& env) {
  // Shared with the signal action, which may run at any time.
  auto stop = std::make_shared<StopRequest>(env.interruptTrustCheck);
  // Installed before the desktop is opened, so a signal during opening is remembered and can
  // interrupt it.
  if (env.takeOverSignals) env.takeOverSignals([stop](int signo) { stop->request(signo); });

  const PasteOptions o = parsePasteOptions(args);
  std::optional<PasteDesktop> desktop = env.openTrusted(o.prompt);
  if (!desktop || !desktop->synthesizer || !desktop->keyboard) {
    // An opening cut short by a signal also yields no desktop; it is reported as interrupted, not
    // as denied access.
    if (stop->signal()) runtime::emitJson(interruptedEvent(0));
    else runtime::emitJson(protocol::errorEvent(protocol::code::accessibilityDenied));
    return 1;
  }
  platform::KeySynthesizer& synthesizer = *desktop->synthesizer;
  stop->attach(&synthesizer);
  // Declared after `desktop`, so it is destroyed first on every return path and clears the pointer
  // before the synthesiser goes away.
  struct Detach {
    StopRequest& stop;
    ~Detach() { stop.attach(nullptr); }
  } detach{*stop};

  std::string text;
  // "--text" wins over standard input, and a terminal is read only when "--stdin" asks for it.
  if (o.text) {
    text = *o.text;
  } else if (o.fromStdin || !env.stdinIsTerminal()) {
    // One byte beyond the limit is enough to tell that the text is too long without reading the
    // rest.
    text = env.readAllStdin(kMaxPasteBytes + 1);
  }
  if (text.size() > kMaxPasteBytes) {
    runtime::Json error = protocol::errorEvent(protocol::code::textTooLong);
    error[protocol::key::limit] = kMaxPasteBytes;
    runtime::emitJson(error);
    return 1;
  }
  if (!o.text && !runtime::isValidUtf8(text)) text.clear();

  const std::u16string units = utf16Units(text);
  const size_t n = units.size();
  const std::vector<size_t> starts = typedCharacterStarts(units);
  // Indexes `starts`: after two typed characters of "a", CR, LF, "b" the position is 3, so the
  // line feed counts with its carriage return. After all three it is n.
  size_t typedChars = 0;  // typed characters handed to typing
  // Code units before the first character not handed to typing.
  auto handed = [&] { return typedChars < starts.size() ? starts[typedChars] : n; };
  auto interrupted = [&] {
    if (!stop->signal()) return false;
    runtime::emitJson(interruptedEvent(handed()));
    return true;
  };
  const auto started = env.clock();
  std::optional<std::chrono::steady_clock::time_point> lastProgress;
  size_t progressSent = 0;
  auto progress = [&](bool last) {
    if (!o.progress) return;
    const size_t typed = handed();
    const auto now = env.clock();
    // The closing event is skipped only when an event with the same count was already sent; the
    // others keep kProgressInterval between them.
    if (last ? progressSent == typed && lastProgress : (lastProgress && now - *lastProgress < kProgressInterval))
      return;
    // The first event also waits one interval from the start, so a quick paste sends only the
    // closing one.
    if (!last && !lastProgress && now - started < kProgressInterval) return;
    runtime::emitJson(protocol::pasteProgressEvent(typed, n));
    lastProgress = now;
    progressSent = typed;
  };
  if (interrupted()) return 1;
  waitForModifierRelease(*desktop->keyboard, 1.5, env.clock,
                         [&](std::chrono::milliseconds d) { env.sleep(std::chrono::microseconds(d)); });
  std::vector<std::u32string> chunks = pasteChunks(units, kChunkUnits);
  // Pairs are joined before control characters are dropped. In the other order, CR, 0x01, LF would
  // turn into a pair and lose its line feed, which typedCharacterStarts() counts.
  typeCrLfAsOneReturn(chunks);
  dropControlCharacters(chunks);
  std::u32string all;
  for (const auto& c : chunks) all += c;
  if (!all.empty()) synthesizer.prepare(all);
  size_t neverHanded = 0;  // characters left when the display's connection ended
  for (size_t c = 0; c < chunks.size(); ++c) {
    if (interrupted()) return 1;
    if (!chunks[c].empty()) {
      synthesizer.typeCharacters(chunks[c]);
      const std::optional<size_t> cut = synthesizer.lastPieceCutAt();
      // A piece that was cut counts only up to the cut, so an interrupted event gives the position
      // actually reached.
      typedChars += cut ? std::min(*cut, chunks[c].size()) : chunks[c].size();
      if (cut && interrupted()) return 1;
    }
    progress(false);
    if (synthesizer.lost()) {
      // Only the later pieces are added here; characters missed in pieces already handed over come
      // from charactersNotTyped().
      for (size_t rest = c + 1; rest < chunks.size(); ++rest) neverHanded += chunks[rest].size();
      break;
    }
    if (c + 1 < chunks.size()) env.sleep(kChunkPause);
  }
  if (interrupted()) return 1;
  if (!synthesizer.lost()) progress(true);
  if (o.enter && !synthesizer.lost()) {
    if (n > 0) env.sleep(kChunkPause);
    synthesizer.pressReturn();
  }
  // A lost connection is a failure even when no character is missing. The length is in UTF-16
  // units, the missing count in characters.
  if (const size_t missing = synthesizer.charactersNotTyped() + neverHanded; missing > 0 || synthesizer.lost()) {
    runtime::Json error = protocol::errorEvent(
        protocol::code::charactersNotTyped,
        std::to_string(missing) + " of the characters could not be typed: " + synthesizer.notTypedReason());
    error[protocol::key::length] = n;
    error[protocol::key::notTyped] = missing;
    runtime::emitJson(error);
    return 1;
  }
  // n covers the whole text, including units that were not typed: "a", CR, LF, "b" reports 4.
  runtime::emitJson(protocol::pasteOkEvent(n));
  return 0;  // `desktop` goes last: it restores what typing changed (after a wait for slow applications on X11)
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
  env.interruptTrustCheck = [] { platform::desktop::interruptOpening(); };
  env.takeOverSignals = [](std::function<void(int)> onSignal) {
    std::signal(SIGPIPE, SIG_IGN);
    runtime::installTerminationHandlers(std::move(onSignal), /*includeHangup=*/true);
  };
  env.stdinIsTerminal = [] { return isatty(STDIN_FILENO) == 1; };
  env.readAllStdin = [](size_t limit) {
    std::string all;
    char buf[65536];
    while (all.size() < limit) {
      // Never asks for more than the limit leaves, so the result cannot exceed it. A read
      // interrupted by a signal is repeated; end of input or another error returns what has
      // arrived.
      const ssize_t r = read(STDIN_FILENO, buf, std::min(sizeof buf, limit - all.size()));
      if (r > 0) all.append(buf, size_t(r));
      else if (r == 0 || errno != EINTR) break;
    }
    return all;
  };
  env.sleep = [](std::chrono::microseconds d) { std::this_thread::sleep_for(d); };
  // A steady clock keeps the progress intervals unaffected by changes to the system time.
  env.clock = [] { return std::chrono::steady_clock::now(); };
  return env;
}

}  // namespace brintle::speech
