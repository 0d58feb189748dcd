/*
 * Carries termination signals out of signal context through a pipe. The handler writes the signal
 * number as one byte; a detached watcher reads it, copies the current action under a mutex and
 * starts a thread to run it. Installation stores the action and creates the pipe before it sets
 * the handlers, so a signal that arrives at once finds both.
 */
#include "runtime/signal_watcher.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <thread>

namespace brintle::runtime {

namespace {

int g_pipe[2] = {-1, -1};
std::mutex g_actionMutex;
std::function<void(int)> g_action;

extern "C" void forwardSignal(int signo) {
  // The interrupted code may be about to check errno, which write can change.
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(signo);
  ssize_t r = write(g_pipe[1], &b, 1);
  (void)r;
  errno = saved;
}

void watch() {
  for (;;) {
    unsigned char b = 0;
    ssize_t r = read(g_pipe[0], &b, 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return;
    std::function<void(int)> action;
    {
      std::lock_guard<std::mutex> g(g_actionMutex);
      action = g_action;
    }
    // With an empty action the signal is consumed and has no effect.
    if (!action) continue;
    // Each delivery gets its own thread so a second signal is handled even
    // while the first action is still waiting for something.
    std::thread([action, b] { action(b); }).detach();
  }
}

}  // namespace

void installTerminationHandlers(std::function<void(int)> action, bool includeHangup) {
  {
    std::lock_guard<std::mutex> g(g_actionMutex);
    g_action = std::move(action);
  }
  static std::once_flag once;
  std::call_once(once, [] {
    if (pipe2(g_pipe, O_CLOEXEC) != 0) {
      std::perror("pipe2");
      // Without the pipe the signals still must not kill the process.
      signal(SIGTERM, SIG_IGN);
      signal(SIGINT, SIG_IGN);
      return;
    }
    std::thread(watch).detach();
    struct sigaction sa {};
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    // System calls that can be restarted resume after the handler instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
  });
  if (includeHangup) {
    static std::once_flag hangupOnce;
    std::call_once(hangupOnce, [] {
      struct sigaction sa {};
      // The first setup has finished by now; if it got no pipe, the descriptor is still -1 and
      // hangups are ignored like the other signals.
      sa.sa_handler = g_pipe[1] >= 0 ? forwardSignal : SIG_IGN;
      sigemptyset(&sa.sa_mask);
      sa.sa_flags = SA_RESTART;
      sigaction(SIGHUP, &sa, nullptr);
    });
  }
}

}  // namespace brintle::runtime
