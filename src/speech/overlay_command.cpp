/*
 * Drives the overlay panel from lines on standard input, with reading and drawing on separate
 * threads. A detached reader parses each line into a shared pending list and posts a task to the
 * main loop only when the list was empty; that task takes the whole list, applies each command to
 * the controller and draws or hides once. End of input and termination signals share one path,
 * which posts a hide followed by a stop. A lost display instead stops the loop directly and makes
 * the status 1.
 */
#include "speech/overlay_command.h"

#include <unistd.h>

#include <csignal>

#include "speech/main_loop.h"
#include "platform/desktop/desktop_backend.h"
#include "runtime/diagnostics.h"
#include "runtime/json_output.h"
#include "runtime/line_reader.h"
#include "runtime/serial_queue.h"
#include "runtime/signal_watcher.h"
#include "runtime/unicode.h"

namespace brintle::speech {

namespace {
constexpr size_t kMaxOverlayLineBytes = size_t{64} << 20;
}  // namespace

std::optional<OverlayCommand> parseOverlayCommand(const std::string& line) {
  const std::string trimmed = runtime::trimWhitespaceAndNewlines(line);
  if (trimmed.empty()) return std::nullopt;
  const runtime::Json j = runtime::Json::parse(trimmed, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  const auto cmd = j.find("cmd");
  if (cmd == j.end() || !cmd->is_string()) return std::nullopt;
  OverlayCommand c;
  c.cmd = cmd->get<std::string>();
  // Leaves the target untouched when the member is missing or not a string, so the struct's
  // defaults hold: a bare "show" has the state "listening".
  auto str = [&](const char* key, std::string& out) {
    const auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  str("state", c.state);
  str("title", c.title);
  str("text", c.text);
  if (const auto it = j.find("level"); it != j.end() && it->is_number()) c.level = it->get<double>();
  if (const auto it = j.find("iconPath"); it != j.end() && it->is_string()) c.iconPath = it->get<std::string>();
  return c;
}

void handleOverlayCommand(GlobalVoiceOverlayController& controller, const OverlayCommand& c) {
  if (c.cmd == "hide") controller.hide();
  else if (c.cmd == "show") controller.show(c.state, c.title, c.text, c.level, c.iconPath);
}

void handleOverlayCommands(GlobalVoiceOverlayController& controller, const std::vector<OverlayCommand>& commands) {
  // Only the last show or hide counts. For show, hide, show, the controller gets two updates and
  // one draw, and the hide never reaches it; for show, hide, the update still moves the state on
  // before the panel is hidden.
  enum class Outcome { None, Shown, Hidden } outcome = Outcome::None;
  for (const OverlayCommand& c : commands) {
    if (c.cmd == "hide") {
      outcome = Outcome::Hidden;
    } else if (c.cmd == "show") {
      controller.update(c.state, c.title, c.text, c.level, c.iconPath);
      outcome = Outcome::Shown;
    }
  }
  if (outcome == Outcome::Shown) controller.presentScene();
  else if (outcome == Outcome::Hidden) controller.hide();
}

bool PendingOverlayCommands::add(OverlayCommand command) {
  std::lock_guard g(m_);
  // Read before the push, so one add per batch reports true and one task is posted for it. A
  // 4097th command drops the oldest and still returns false.
  const bool wasEmpty = commands_.empty();
  commands_.push_back(std::move(command));
  if (commands_.size() > kLimit) commands_.pop_front();
  return wasEmpty;
}

std::vector<OverlayCommand> PendingOverlayCommands::takeAll() {
  std::lock_guard g(m_);
  std::vector<OverlayCommand> out(std::make_move_iterator(commands_.begin()), std::make_move_iterator(commands_.end()));
  // Emptied under the same lock as the copy, so the next add() finds an empty list and asks for a
  // new task.
  commands_.clear();
  return out;
}

std::optional<std::string> parseIconOption(const std::vector<std::string>& args) {
  std::optional<std::string> icon;
  for (size_t i = 1; i < args.size(); ++i) {
    // The last "--icon" wins, and one without a value after it is ignored.
    if (args[i] == "--icon" && i + 1 < args.size()) {
      icon = args[i + 1];
      ++i;
    }
  }
  return icon;
}

int runOverlayCommand(const std::vector<std::string>& args) {
  const std::optional<std::string> icon = parseIconOption(args);
  std::string error, warning;
  std::shared_ptr<platform::desktop::OverlayBackend> backend;
  const auto server = platform::desktop::chooseDisplayServer(args, error);
  if (server) backend = platform::desktop::openOverlay(*server, error, warning);
  if (!backend) {
    runtime::writeStderrLine("[brintle-speech] ", "overlay: " + error);
    return 1;
  }
  if (!warning.empty()) runtime::writeStderrLine("[brintle-speech] ", "overlay: " + warning);
  auto loop = MainLoop::create();
  auto controller = std::make_shared<GlobalVoiceOverlayController>(backend->view(), backend->screens(), icon);
  // A display that went away ends the command (as an X display's
  // connection does on its own, see x11_connection.h).
  bool lost = false;
  const std::string display =
      *server == platform::desktop::DisplayServer::Wayland ? "the Wayland compositor" : "the X display";
  // The loop stores this handler, so a shared pointer in it would be a cycle that keeps the loop
  // alive for good.
  MainLoop* rawLoop = loop.get();
  loop->watchReadable(
      backend->eventFd(),
      [backend, rawLoop, display, &lost] {
        if (lost || backend->dispatchEvents()) return;
        lost = true;
        runtime::writeStderrLine("[brintle-speech] ", "lost the connection to " + display + "; exiting");
        rawLoop->stop();
      },
      [backend] { return backend->wantsWritable(); });

  // The reader may still be blocked on input when this function returns. Weak pointers let the
  // loop and controller go, and the reader finds that out when lock() fails.
  std::weak_ptr<MainLoop> weakLoop = loop;
  std::weak_ptr<GlobalVoiceOverlayController> weakController = controller;
  // Posted rather than run in place because the controller belongs to the loop's thread. The hide
  // comes before the stop, since the loop runs nothing more once stopped.
  auto finish = [weakLoop, weakController] {
    if (auto l = weakLoop.lock())
      l->post([weakLoop, weakController] {
        if (auto c = weakController.lock()) c->hide();
        if (auto l = weakLoop.lock()) l->stop();
      });
  };
  std::signal(SIGPIPE, SIG_IGN);
  runtime::installTerminationHandlers([finish](int) { finish(); });
  auto pending = std::make_shared<PendingOverlayCommands>();
  runtime::runDetached([weakLoop, weakController, finish, pending] {
    // Lines are bounded so a writer that never ends its line cannot grow
    // memory without limit; a 10 MB transcript still fits.
    auto input = runtime::LineReader::fromFd(STDIN_FILENO, /*closeWhenDone=*/false, kMaxOverlayLineBytes);
    while (std::optional<std::string> line = input->readLine()) {
      std::optional<OverlayCommand> command = parseOverlayCommand(*line);
      if (!command) continue;
      if (!pending->add(std::move(*command))) continue;  // a handling task is already on its way
      auto l = weakLoop.lock();
      if (!l) return;
      l->post([weakController, pending] {
        const std::vector<OverlayCommand> run = pending->takeAll();
        if (auto controller = weakController.lock()) handleOverlayCommands(*controller, run);
      });
    }
    // Goes through the same queue as the handling tasks, so commands read before the end of input
    // are handled before the panel is hidden.
    finish();
  });
  loop->run();
  return lost ? 1 : 0;
}

}  // namespace brintle::speech
