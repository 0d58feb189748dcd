// Paste latency, Wayland against X11: `brintle-speech paste` of one
// 343-character dictated text into a focused test client, on a private
// headless sway (virtual keyboard, native Wayland client) and on a private
// Xvfb (XTEST, X client), in interleaved runs (X11, Wayland, X11, ...), so a
// change in the machine's load falls on both alike.
//
// Per run: from starting the command to the whole text in the client
// ("text in"), and to the command's end ("command"; on X11 it includes the
// wait before the keymap is restored). Prints the median, minimum and
// maximum of each, with the machine and its load.
//
//   desktop_paste_latency [runs per side, default 15]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "support/program_child.h"
#include "wayland/sway_server.h"
#include "wayland/wayland_test_client.h"
#include "x11/xvfb_server.h"
// Last: Xlib defines macros (None, Status) that other headers use as names.
#include "x11/x11_test_support.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A dictated paragraph: lower-case words, spaces, commas and full stops,
// 343 characters.
std::string dictatedText() {
  const std::string base =
      "mr john dashwood had then leisure to consider how much there might be prudently in his power to do for them, "
      "and the conversation turned to the house in sussex. they walked on together and talked of the weather, the "
      "roads and the letters that had come that morning. it was late when they came back, and the lamps were lit in "
      "the hall.";
  std::string t = base;
  while (t.size() < 343) t += " " + base;
  return t.substr(0, 343);
}

struct Run {
  double textIn = -1;    // seconds until the client had the whole text
  double command = -1;   // seconds until the command ended
};

template <class Target>
Run pasteOnce(const std::string& helper, const std::string& backend, Target& target, const std::string& text) {
  target.clear();
  Run r;
  const auto t0 = Clock::now();
  brintle::testing::ProgramChild paste(helper, {"paste", "--backend", backend, "--text", text});
  paste.closeInput();
  // Polled every millisecond; the text arrives over several hundred.
  while (Clock::now() - t0 < 120s) {
    if (r.textIn < 0 && target.text() == text) r.textIn = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.textIn >= 0) break;
    std::this_thread::sleep_for(1ms);
  }
  const int status = paste.wait(120s);
  r.command = std::chrono::duration<double>(Clock::now() - t0).count();
  if (status != 0) std::fprintf(stderr, "paste --backend %s: exit %d: %s\n", backend.c_str(), status, paste.err().c_str());
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return -1;
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// The first line of a file, or the value of its first "key : value" line.
std::string firstLine(const char* path, const char* key = nullptr) {
  std::ifstream in(path);
  for (std::string l; std::getline(in, l);) {
    if (!key) return l;
    if (l.rfind(key, 0) == 0) return l.substr(l.find(':') == std::string::npos ? 0 : l.find(':') + 2);
  }
  return "";
}

void report(const char* side, const std::vector<Run>& runs) {
  std::vector<double> textIn, command;
  size_t failed = 0;
  for (const Run& r : runs) {
    if (r.textIn < 0) {
      ++failed;
      continue;
    }
    textIn.push_back(r.textIn * 1000);
    command.push_back(r.command * 1000);
  }
  if (textIn.empty()) {
    std::printf("%-8s no run delivered the whole text\n", side);
    return;
  }
  std::printf("%-8s text in: median %7.1f ms (min %7.1f, max %7.1f)   command: median %7.1f ms (min %7.1f, max %7.1f)%s\n",
              side, median(textIn), *std::min_element(textIn.begin(), textIn.end()),
              *std::max_element(textIn.begin(), textIn.end()), median(command),
              *std::min_element(command.begin(), command.end()), *std::max_element(command.begin(), command.end()),
              failed ? "   (some runs incomplete)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  std::string helper;
  if (const char* h = std::getenv("BRINTLE_HELPER_BIN")) helper = h;
  else {
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) self[n] = 0;
    helper = std::string(self, n > 0 ? size_t(n) : 0);
    helper = helper.substr(0, helper.rfind('/')) + "/../brintle-speech";
  }
  const std::string text = dictatedText();
  std::printf("paste of %zu characters, %d interleaved runs per side\n", text.size(), runs);
  std::printf("machine: %s, %ld cores; load before: %s\n",
              firstLine("/proc/cpuinfo", "model name").c_str(), sysconf(_SC_NPROCESSORS_ONLN),
              firstLine("/proc/loadavg").c_str());

  // sway first: it clears DISPLAY, which Xvfb then sets.
  brintle::testing::SwayServer sway;
  brintle::testing::UserKeyboard user;
  brintle::testing::FocusedTextClient waylandTarget;
  if (!brintle::testing::waitUntil([&] { return waylandTarget.focused(); })) {
    std::fprintf(stderr, "the Wayland client did not get the focus\n");
    return 1;
  }
  brintle::testing::XvfbServer x;
  brintle::testing::FocusedTextWindow x11Target;

  // One unmeasured run per side (first keymap upload, page cache).
  pasteOnce(helper, "x11", x11Target, text);
  pasteOnce(helper, "wayland", waylandTarget, text);
  std::vector<Run> x11Runs, waylandRuns;
  for (int i = 0; i < runs; ++i) {
    x11Runs.push_back(pasteOnce(helper, "x11", x11Target, text));
    waylandRuns.push_back(pasteOnce(helper, "wayland", waylandTarget, text));
  }
  report("X11", x11Runs);
  report("Wayland", waylandRuns);
  std::printf("load after: %s\n", firstLine("/proc/loadavg").c_str());
  return 0;
}
