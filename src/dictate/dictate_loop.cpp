#include "dictate/dictate_loop.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

namespace brintle::dictate {

using Clock = std::chrono::steady_clock;

namespace {

// A request from the control socket: "toggle" acts as the Shift double tap,
// "start" and "stop" only when they change something.
void onControlRequest(DictationController& controller, ControlServer& control) {
  const std::optional<std::string> word = control.accept();
  if (!word) return;
  const auto phase = controller.phase();
  if (*word == "toggle" || (*word == "start" && phase == DictationController::Phase::Idle) ||
      (*word == "stop" && phase == DictationController::Phase::Listening))
    controller.onLine(ChildRole::Hotkey, protocol::typedEvent(protocol::type::doubleTap).dump(), Clock::now());
  control.answer("ok");
}

// At most this much of one child's output is handled per turn of the loop,
// so a child that floods its output cannot starve the others, the signals
// or the timers.
constexpr size_t kReadPerTurn = 256u << 10;

}  // namespace

int runLoop(int wakeFd, DictationController& controller, ProcessChildren& children, ModelWatch& watch,
            ControlServer* control, const DictationController::Log& logLine) {
  controller.begin(Clock::now());
  while (!controller.finished()) {
    watch.want(controller.waitingForModelChange());
    std::vector<pollfd> fds{{wakeFd, POLLIN, 0}, {control ? control->fd() : -1, POLLIN, 0}};
    if (watch.fd() >= 0) fds.push_back({watch.fd(), POLLIN, 0});
    bool reaping = false;  // a child without a pidfd closed its output but is not reaped yet
    for (size_t i = 0; i < kChildRoleCount; ++i) {
      const ChildRole role = ChildRole(i);
      runtime::ChildProcess* c = children.at(role);
      if (!c) continue;
      if (c->outputFd() >= 0) fds.push_back({c->outputFd(), POLLIN, 0});
      if (children.pidfd(role) >= 0) fds.push_back({children.pidfd(role), POLLIN, 0});
      else if (c->outputEnded()) reaping = true;
      if (children.wantsToWrite(role)) fds.push_back({c->inputFd(), POLLOUT, 0});
    }
    int timeoutMs = -1;
    if (auto deadline = controller.nextDeadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeoutMs = int(std::clamp<long long>(left, 0, 60'000));
    }
    if (reaping && (timeoutMs < 0 || timeoutMs > 20)) timeoutMs = 20;
    if (poll(fds.data(), fds.size(), timeoutMs) < 0 && errno != EINTR) {
      logLine(std::string("poll failed: ") + std::strerror(errno));
      return 1;
    }

    if (fds[0].revents & POLLIN) {
      unsigned char b[16];
      const ssize_t n = read(wakeFd, b, sizeof b);
      for (ssize_t k = 0; k < n; ++k) controller.requestShutdown(Clock::now());
    }
    if (watch.fd() >= 0 && watch.changed()) controller.onModelSourcesChanged(Clock::now());
    if (control && (fds[1].revents & POLLIN)) onControlRequest(controller, *control);
    for (size_t i = 0; i < kChildRoleCount; ++i) {
      const ChildRole role = ChildRole(i);
      runtime::ChildProcess* c = children.at(role);
      if (!c) continue;
      for (const std::string& line : c->readLines(kReadPerTurn)) controller.onLine(role, line, Clock::now());
    }
    for (size_t i = 0; i < kChildRoleCount; ++i) {
      const ChildRole role = ChildRole(i);
      if (!children.at(role)) continue;
      children.feed(role);
      std::vector<std::string> last;
      if (auto status = children.reap(role, last)) {
        for (const std::string& line : last) controller.onLine(role, line, Clock::now());
        controller.onExit(role, *status, Clock::now());
      }
    }
    controller.tick(Clock::now());
  }
  return 0;
}

}  // namespace brintle::dictate
