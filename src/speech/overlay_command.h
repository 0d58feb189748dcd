// The `overlay` command: shows the voice overlay panel driven by JSON lines on
// standard input ({"cmd":"show", "state", "title", "text", "level",
// "iconPath"} and {"cmd":"hide"}), until standard input ends or SIGTERM/SIGINT
// arrives; then the panel goes away and the status is 0. Lines are read as
// fast as they come; whatever arrived while the panel was being drawn is
// handled as one run and drawn once, so a flood of updates never builds a
// backlog of drawing. Option "--icon"
// PATH: the initial logo. Nothing is written on standard output; lines that
// are not JSON objects with a string "cmd" are skipped, members of the wrong
// type take their defaults. Without a display, or when the display goes away
// while it runs, it writes a diagnostic on standard error and returns 1.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "speech/overlay_controller.h"

namespace brintle::speech {

struct OverlayCommand {
  std::string cmd;
  std::string state = "listening";
  std::string title;
  std::string text;
  double level = 0;
  std::optional<std::string> iconPath;
};

// One input line as a command; nothing for a line that is skipped.
std::optional<OverlayCommand> parseOverlayCommand(const std::string& line);
// Runs "show" and "hide" on the controller; other commands are ignored.
void handleOverlayCommand(GlobalVoiceOverlayController& controller, const OverlayCommand& command);
// Runs a run of commands that arrived together as one: the state goes
// through every one (the bar history sees every level), but only the outcome
// is drawn (or the panel hidden), once.
void handleOverlayCommands(GlobalVoiceOverlayController& controller, const std::vector<OverlayCommand>& commands);

// Commands read but not yet handled, at most kLimit (beyond it the oldest
// are dropped). Thread-safe: the reader adds, the main loop takes them all.
class PendingOverlayCommands {
 public:
  static constexpr size_t kLimit = 4096;
  // True when the list was empty (the taker must be told).
  bool add(OverlayCommand command);
  std::vector<OverlayCommand> takeAll();

 private:
  std::mutex m_;
  std::deque<OverlayCommand> commands_;
};
std::optional<std::string> parseIconOption(const std::vector<std::string>& args);

int runOverlayCommand(const std::vector<std::string>& args);

}  // namespace brintle::speech
