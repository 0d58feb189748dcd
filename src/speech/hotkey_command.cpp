#include "speech/hotkey_command.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <thread>

#include "speech/shift_double_tap_detector.h"
#include "platform/desktop/desktop_backend.h"
#include "protocol/events.h"
#include "runtime/diagnostics.h"
#include "runtime/json_output.h"
#include "runtime/serial_queue.h"
#include "runtime/signal_watcher.h"

namespace brintle::speech {

namespace {
constexpr const char* kPrefix = "[brintle-speech] ";

// Lines go out on a writer thread of their own, so a host that stops reading
// (a full pipe) never holds up the keyboard events or the end on a signal;
// while it is blocked, at most kMaxWaitingLines wait and newer ones are
// dropped. Lives until the process ends (its thread may stay blocked).
class LineWriter {
 public:
  static constexpr int kMaxWaitingLines = 64;
  void emit(runtime::Json line) {
    if (waiting_.fetch_add(1) >= kMaxWaitingLines) {
      waiting_.fetch_sub(1);
      return;
    }
    queue_.async([this, line = std::move(line)] {
      runtime::emitJson(line);
      waiting_.fetch_sub(1);
    });
  }

 private:
  std::atomic<int> waiting_{0};
  runtime::SerialQueue queue_{"hotkey output", runtime::QueuePriority::UserInteractive};
};

}  // namespace

void waitForModifierRelease(platform::KeyboardState& keyboard, double timeoutSeconds, const Clock& clock,
                            const std::function<void(std::chrono::milliseconds)>& sleep) {
  const Clock now = clock ? clock : Clock([] { return std::chrono::steady_clock::now(); });
  const auto deadline =
      now() + std::chrono::round<std::chrono::nanoseconds>(std::chrono::duration<double>(timeoutSeconds));
  while (now() < deadline) {
    if (!keyboard.shiftOrControlHeld()) return;
    if (sleep) sleep(std::chrono::milliseconds(10));
    else std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int runHotkeyCommand(const std::vector<std::string>& args) {
  std::string error;
  std::unique_ptr<platform::KeyboardMonitor> monitor;
  if (const auto server = platform::desktop::chooseDisplayServer(args, error))
    monitor = platform::desktop::openKeyboardMonitor(*server, error);
  if (!monitor) {
    runtime::writeStderrLine(kPrefix, "hotkey: " + error);
    return 1;
  }

  std::signal(SIGPIPE, SIG_IGN);  // a host that is gone ends the command through its input
  static auto* const writer = new LineWriter;
  auto loop = MainLoop::create();
  auto detector = ShiftDoubleTapDetector::create(
      [](const std::string& kind) { writer->emit(protocol::typedEvent(kind)); }, loop,
      [] { return std::chrono::steady_clock::now(); });
  const platform::KeyboardMonitor::Handlers handlers{
      [detector](uint64_t flags, uint16_t keyCode) { detector->handleFlagsChanged(flags, keyCode); },
      [detector] { detector->handleKeyDown(); },
      // A shortcut the desktop binds for us is the whole gesture.
      [] { writer->emit(protocol::typedEvent(protocol::type::doubleTap)); }};
  platform::KeyboardMonitor* m = monitor.get();
  bool lost = false;
  std::weak_ptr<MainLoop> weakLoop = loop;
  auto dispatch = [m, &handlers, &lost, weakLoop] {
    if (m->dispatchEvents(handlers) || lost) return;
    lost = true;
    if (auto l = weakLoop.lock()) l->stop();
  };
  loop->watchReadable(m->eventFd(), dispatch);
  dispatch();

  std::weak_ptr<MainLoop> weak = loop;
  runtime::installTerminationHandlers([weak](int) {
    if (auto l = weak.lock()) l->stop();
  });
  runtime::runDetached([weak] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n == 0 || (n < 0 && errno != EINTR)) break;
    }
    if (auto l = weak.lock()) l->stop();
  });
  runtime::writeStderrLine(kPrefix, "hotkey: watching the keyboard");
  if (!lost) loop->run();
  if (lost) {
    runtime::writeStderrLine(kPrefix, "hotkey: lost the source of key events");
    return 1;
  }
  return 0;
}

}  // namespace brintle::speech
