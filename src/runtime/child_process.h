// ChildProcess: another program run as a child process with pipes on its
// standard input and output, driven without ever blocking the caller: output
// is read line by line as far as it has arrived, input is written as far as
// the pipe takes it and the rest is kept until the child reads it. The caller
// waits for readiness itself (poll on `outputFd()` and, while input is
// pending, `inputFd()`), so any number of children fit in one event loop.
//
// The child starts with default signal dispositions and an empty signal mask
// (whatever the parent ignores or blocks), optionally in a process group of
// its own, so a terminal's Ctrl-C reaches only the parent. Standard error is
// inherited, captured (read with `takeError`) or discarded.
//
// RestartBackoff: the delays before restarting a child that keeps dying.
//
// Not thread-safe: one thread owns a ChildProcess. Destroying it kills a
// child that is still running (SIGKILL) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brintle::runtime {

struct ChildLaunch {
  enum class ErrorOutput { Inherit, Capture, Discard };

  // A path, or a bare name looked up on PATH.
  std::string program;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Variables set (or replaced) in the child's environment, on top of ours.
  std::vector<std::pair<std::string, std::string>> environment;
  ErrorOutput errorOutput = ErrorOutput::Inherit;
  bool ownProcessGroup = false;
};

// How a child ended.
struct ExitStatus {
  int code = 0;    // exit code when !signaled
  int signal = 0;  // terminating signal when signaled
  bool signaled = false;

  bool success() const { return !signaled && code == 0; }
  // The shell's convention: the exit code, or 128 + the signal number.
  int shellStatus() const { return signaled ? 128 + signal : code; }
  // "exit status 1" / "killed by signal 9 (Killed)".
  std::string describe() const;
};

class ChildProcessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ChildProcess {
 public:
  // Starts the program; throws ChildProcessError when it cannot be started
  // (not found, not executable, out of resources).
  static std::unique_ptr<ChildProcess> spawn(const ChildLaunch& launch);

  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  const ChildLaunch& launch() const { return launch_; }

  // --- output -------------------------------------------------------------
  // The descriptor of the child's standard output (non-blocking), or -1 once
  // its end has been read.
  int outputFd() const { return outFd_; }
  // The complete lines that have arrived (terminator and a carriage return
  // before it removed), without blocking. At the end of the output a last
  // line without terminator is returned too. A line longer than
  // `kMaxLineBytes` is dropped whole.
  std::vector<std::string> readLines();
  // The same, reading at most about `maxBytes` (whole reads of up to 64 KiB)
  // so that a child flooding its output cannot keep the caller from its other
  // work; the rest stays in the pipe for the next call.
  std::vector<std::string> readLines(size_t maxBytes);
  bool outputEnded() const { return outFd_ < 0; }
  static constexpr size_t kMaxLineBytes = 4u << 20;

  // Captured standard error so far (ErrorOutput::Capture), emptied by the
  // call. Reads what has arrived without blocking.
  std::string takeError();
  int errorFd() const { return errFd_; }

  // --- input --------------------------------------------------------------
  // Queues `text` + line feed for the child's standard input and writes as
  // much as the pipe takes now. False when the input is closed, the child
  // has stopped reading (broken pipe) or more than `kMaxPendingInput` bytes
  // are already waiting (the line is dropped).
  bool writeLine(std::string_view text);
  bool write(std::string_view bytes);
  // Writes pending input as far as the pipe takes it; true when nothing is
  // left. Call when `inputFd()` is writable.
  bool flushInput();
  bool hasPendingInput() const { return pendingAt_ < pending_.size(); }
  // The descriptor of the child's standard input, or -1 once it is closed.
  int inputFd() const { return inFd_; }
  // Closes standard input once the pending input has been written (at once
  // when nothing is pending), so the child sees the end of its input after
  // everything sent before.
  void closeInput();
  static constexpr size_t kMaxPendingInput = 1u << 20;

  // --- lifetime -------------------------------------------------------------
  // Sends a signal; false when the child has already been reaped.
  bool sendSignal(int signo);
  // Reaps the child if it has ended, without blocking.
  std::optional<ExitStatus> tryWait();
  // Waits at most `limit` for the child to end.
  std::optional<ExitStatus> waitFor(std::chrono::milliseconds limit);
  // The exit status once reaped.
  const std::optional<ExitStatus>& exitStatus() const { return status_; }
  bool running() { return !tryWait().has_value(); }

 private:
  ChildProcess() = default;
  void readAvailable(int& fd, std::string& into, bool splitLines, std::vector<std::string>* lines,
                     size_t maxBytes = static_cast<size_t>(-1));
  void closeInputNow();

  ChildLaunch launch_;
  pid_t pid_ = -1;
  int inFd_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string partial_;
  bool dropping_ = false;  // inside an over-long line
  std::string error_;
  std::string pending_;
  size_t pendingAt_ = 0;
  bool closeWhenFlushed_ = false;
  std::optional<ExitStatus> status_;
};

// Restart delays for a child that dies: `initial`, doubling up to `maximum`.
// A child that ran for at least `healthyAfter` starts again from `initial`.
class RestartBackoff {
 public:
  using Clock = std::chrono::steady_clock;

  RestartBackoff(Clock::duration initial = std::chrono::seconds(1),
                 Clock::duration maximum = std::chrono::seconds(30),
                 Clock::duration healthyAfter = std::chrono::seconds(30))
      : initial_(initial), maximum_(maximum), healthyAfter_(healthyAfter), next_(initial) {}

  void started(Clock::time_point now) { startedAt_ = now; }
  // The delay before the next start, given that the child ended at `now`.
  Clock::duration ended(Clock::time_point now);
  void reset() { next_ = initial_; }

 private:
  Clock::duration initial_, maximum_, healthyAfter_;
  Clock::duration next_;
  std::optional<Clock::time_point> startedAt_;
};

}  // namespace brintle::runtime
