// Typing speed of `brintle-speech paste` on X11: a 243-character French
// paragraph (accented letters outside the US layout) and a 965-character
// mixed-script text (accents, Cyrillic, 300 distinct CJK ideographs, emoji:
// more distinct characters than the server has spare keycodes), into the X
// tests' text window (reading each key at once or 50 ms per key, answering
// _NET_WM_PING or not) and into xterm when it is installed, on a private
// Xvfb. Given a second program (`--before PATH`, an earlier build), runs
// alternate between the two (after, before, after, ...), so a change in the
// machine's load falls on both alike.
//
// Per run: seconds from starting the command to the whole text in the
// client ("text in") and to the command's end ("command": on X11 it
// includes the wait before the keymap is restored). Prints the median of
// each, with the machine's load.
//
//   x11_paste_typing [runs, default 3] [--before PATH] [--only REGEX-free substring of a row name]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/program_child.h"
#include "x11/xvfb_server.h"
// Last: Xlib defines macros (None, Status) that other headers use as names.
#include "x11/x11_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using brintle::testing::ProgramChild;

void appendUtf8(std::string& s, char32_t c) {
  if (c < 0x80) {
    s += char(c);
  } else if (c < 0x800) {
    s += char(0xC0 | (c >> 6));
    s += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += char(0xE0 | (c >> 12));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  } else {
    s += char(0xF0 | (c >> 18));
    s += char(0x80 | ((c >> 12) & 0x3F));
    s += char(0x80 | ((c >> 6) & 0x3F));
    s += char(0x80 | (c & 0x3F));
  }
}
size_t characters(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

const std::string kFrench =
    "À l'été, nous étions réunis près du lac ; les enfants jouaient à cache-cache derrière les hêtres. "
    "Où était passée Hélène ? Déjà, le soleil déclinait et l'air fraîchissait. « Ça suffit ! » s'écria "
    "Noël, qui préférait rentrer dîner avant la nuit tombée, ému.";

std::string frenchText() {
  std::string t = kFrench;
  while (characters(t) < 243) t += " à";
  std::string out;
  size_t n = 0;
  for (size_t i = 0; i < t.size() && n < 243; ++i) {
    out += t[i];
    if ((static_cast<unsigned char>(t[i + 1]) & 0xC0) != 0x80) ++n;
  }
  return out;
}

std::string mixedText() {
  std::string t = frenchText() + " Съешь же ещё этих мягких французских булок, да выпей чаю. ";
  for (int i = 0; i < 300; ++i) {
    appendUtf8(t, char32_t(0x4E00 + i * 7));
    if (i % 12 == 11) t += "\u3002";
  }
  t += " ";
  for (int i = 0; i < 24; ++i) {
    appendUtf8(t, char32_t(0x1F600 + i));
    t += ' ';
  }
  const std::string filler = " Größe über Straße, Ærøskøbing, Καλημέρα κόσμε, ";
  while (characters(t) < 965) t += filler;
  std::string out;
  size_t n = 0;
  for (size_t i = 0; i < t.size() && n < 965; ++i) {
    out += t[i];
    if (i + 1 == t.size() || (static_cast<unsigned char>(t[i + 1]) & 0xC0) != 0x80) ++n;
  }
  return out;
}

struct Run {
  double textIn = -1;
  double command = -1;
};

// A client of one kind: clears its text, reads what it has.
struct Target {
  std::function<void()> clear;
  std::function<std::string()> text;
};

Run pasteOnce(const std::string& helper, Target& target, const std::string& text) {
  target.clear();
  Run r;
  const auto t0 = Clock::now();
  ProgramChild paste(helper, {"paste", "--stdin"});
  paste.write(text);
  paste.closeInput();
  std::atomic<bool> ended{false};
  std::thread waiter([&] {
    paste.wait(300s);
    r.command = std::chrono::duration<double>(Clock::now() - t0).count();
    ended = true;
  });
  // A slow client may still be reading after the command ended: the text
  // counts as complete or not once it has not grown for 3 s.
  size_t seen = 0;
  auto grew = Clock::now();
  while (Clock::now() - t0 < 300s && r.textIn < 0) {
    const size_t size = target.text().size();
    if (size >= text.size()) r.textIn = std::chrono::duration<double>(Clock::now() - t0).count();
    if (size != seen) seen = size, grew = Clock::now();
    if (ended && Clock::now() - grew > 3s) break;
    std::this_thread::sleep_for(2ms);
  }
  waiter.join();
  if (target.text() != text) r.textIn = -1;  // wrong text: reported as such
  return r;
}

// xterm with `cat` in raw mode writing what it types to a file.
struct Xterm {
  std::string file;
  std::unique_ptr<ProgramChild> child;
  explicit Xterm(const std::string& path) : file(path + ".out") {
    restart();
  }
  void restart() {
    child.reset();
    std::remove(file.c_str());
    child = std::make_unique<ProgramChild>(
        "/usr/bin/env", std::vector<std::string>{"LC_ALL=C.UTF-8", "xterm", "-u8", "-geometry", "80x24+0+0", "-e", "sh", "-c",
                                                 "stty raw -echo; exec cat > " + file});
    for (int i = 0; i < 500; ++i) {
      struct stat st{};
      if (stat(file.c_str(), &st) == 0) break;
      std::this_thread::sleep_for(10ms);
    }
    std::system("xdotool search --sync --class xterm windowfocus --sync >/dev/null 2>&1");
  }
  std::string text() {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    std::replace(s.begin(), s.end(), '\r', '\n');
    return s;
  }
};

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  std::string before, only;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--before" && i + 1 < argc) before = argv[++i];
    else if (a == "--only" && i + 1 < argc) only = argv[++i];
    else runs = std::max(1, std::atoi(argv[i]));
  }
  std::string after = std::getenv("BRINTLE_HELPER_BIN") ? std::getenv("BRINTLE_HELPER_BIN") : "";
  if (after.empty()) {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    self[n > 0 ? n : 0] = 0;
    after = std::string(self).substr(0, std::string(self).rfind('/')) + "/../brintle-speech";
  }
  struct Side {
    const char* name;
    std::string bin;
  };
  std::vector<Side> sides{{"after", after}};
  if (!before.empty()) sides.push_back({"before", before});

  const std::vector<std::pair<const char*, std::string>> texts = {{"French 243", frenchText()},
                                                                  {"mixed 965", mixedText()}};
  {
    std::ifstream load("/proc/loadavg");
    std::string l;
    std::getline(load, l);
    std::printf("load (1, 5, 15 min): %s; %d runs per side, interleaved\n", l.c_str(), runs);
  }
  std::printf("%-34s %-11s %-7s %9s %9s\n", "client", "text", "side", "text in", "command");

  struct ClientKind {
    const char* name;
    std::chrono::milliseconds perKey;
    bool pings;
    bool xterm;
  };
  const std::vector<ClientKind> kinds = {{"test window, at once, pings", 0ms, true, false},
                                         {"test window, at once, no pings", 0ms, false, false},
                                         {"test window, 50 ms/key, pings", 50ms, true, false},
                                         {"test window, 50 ms/key, no pings", 50ms, false, false},
                                         {"xterm", 0ms, false, true}};
  for (const ClientKind& kind : kinds) {
    if (!only.empty() && std::string(kind.name).find(only) == std::string::npos) continue;
    if (kind.xterm && access("/usr/bin/xterm", X_OK) != 0) continue;
    brintle::testing::XvfbServer x;
    std::unique_ptr<brintle::testing::FocusedTextWindow> window;
    std::unique_ptr<Xterm> xterm;
    Target target;
    if (kind.xterm) {
      xterm = std::make_unique<Xterm>("/tmp/x11_paste_typing_" + std::to_string(getpid()));
      target.clear = [&] { xterm->restart(); };
      target.text = [&] { return xterm->text(); };
    } else {
      window = std::make_unique<brintle::testing::FocusedTextWindow>(kind.perKey, kind.pings);
      target.clear = [&] { window->clear(); };
      target.text = [&] { return window->text(); };
    }
    for (const auto& [textName, text] : texts) {
      std::vector<std::vector<Run>> got(sides.size());
      for (int r = 0; r < runs; ++r)
        for (size_t s = 0; s < sides.size(); ++s) got[s].push_back(pasteOnce(sides[s].bin, target, text));
      for (size_t s = 0; s < sides.size(); ++s) {
        std::vector<double> in, cmd;
        int wrong = 0;
        for (const Run& r : got[s]) {
          if (r.textIn < 0) ++wrong;
          else in.push_back(r.textIn);
          cmd.push_back(r.command);
        }
        std::printf("%-34s %-11s %-7s %9.2f %9.2f%s\n", kind.name, textName, sides[s].name, median(in), median(cmd),
                    wrong ? (" (" + std::to_string(wrong) + " run(s) with a wrong text)").c_str() : "");
        std::fflush(stdout);
      }
    }
  }
  return 0;
}
