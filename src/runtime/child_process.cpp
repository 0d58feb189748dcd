/*
 * Starts a program with its standard streams on pipes, passes bytes both ways without blocking and
 * records how it ended. spawn returns an object whose descriptors are closed one by one as the
 * streams end, with -1 marking a closed one. Reading goes through readAvailable and writing
 * through flushInput. tryWait is where status_ is set, after which the pid is no longer signalled
 * or waited for. RestartBackoff is independent of the process handling and only computes delays.
 */
#include "runtime/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

extern char** environ;

namespace brintle::runtime {

namespace {

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Both ends close-on-exec: the child gets its ends through dup2 only, so no
// child inherits a pipe of another one (which would hide that pipe's end).
void makePipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw ChildProcessError(std::string("pipe: ") + std::strerror(errno));
}

void setNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

std::vector<std::string> childEnvironment(const ChildLaunch& launch) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view kv(*e);
    const std::string_view name = kv.substr(0, kv.find('='));
    // Inherited entries that launch sets are left out, so no name is both inherited and set;
    // PATH=/bin is dropped when launch has its own PATH.
    bool replaced = false;
    for (const auto& [k, v] : launch.environment) replaced = replaced || k == name;
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : launch.environment) env.push_back(k + "=" + v);
  return env;
}

// WEXITSTATUS is valid in the else branch because waitpid is called without WUNTRACED or
// WCONTINUED, so it reports only children that ended.
ExitStatus fromWaitStatus(int st) {
  ExitStatus s;
  if (WIFSIGNALED(st)) {
    s.signaled = true;
    s.signal = WTERMSIG(st);
  } else {
    s.code = WEXITSTATUS(st);
  }
  return s;
}

}  // namespace

std::string ExitStatus::describe() const {
  if (!signaled) return "exit status " + std::to_string(code);
  const char* name = strsignal(signal);
  return "killed by signal " + std::to_string(signal) + (name ? std::string(" (") + name + ")" : "");
}

std::unique_ptr<ChildProcess> ChildProcess::spawn(const ChildLaunch& launch) {
  // A child that stops reading must give the writer an error, not kill it.
  static std::once_flag ignorePipe;
  // This changes the disposition for the whole process; flushInput relies on it to see a broken
  // pipe as a failed write.
  std::call_once(ignorePipe, [] { ::signal(SIGPIPE, SIG_IGN); });

  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto closeAll = [&] {
    for (int* p : {in, out, err}) {
      closeFd(p[0]);
      closeFd(p[1]);
    }
  };
  try {
    makePipe(in);
    makePipe(out);
    if (launch.errorOutput == ChildLaunch::ErrorOutput::Capture) makePipe(err);
  } catch (...) {
    closeAll();
    throw;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (launch.errorOutput == ChildLaunch::ErrorOutput::Capture) {
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  } else if (launch.errorOutput == ChildLaunch::ErrorOutput::Discard) {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // Ignored signals and the mask survive exec, so without these flags the child would inherit the
  // SIGPIPE setting made above.
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  if (launch.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group named after the child's pid; sendSignal still reaches only the
    // child itself.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // argv and envp point into these strings, so each store is complete before its pointers are
  // taken and outlives the call.
  std::vector<std::string> argStore{launch.program};
  argStore.insert(argStore.end(), launch.args.begin(), launch.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = childEnvironment(launch);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, launch.program.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    closeAll();
    throw ChildProcessError("cannot start " + launch.program + ": " + std::strerror(rc));
  }

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  child->launch_ = launch;
  child->pid_ = pid;
  // The parent must drop the child's ends: a write end kept here would keep outFd_ from ever
  // reporting the end of output, and a kept read end would hide a broken pipe.
  closeFd(in[0]);
  closeFd(out[1]);
  closeFd(err[1]);
  child->inFd_ = in[1];
  child->outFd_ = out[0];
  child->errFd_ = err[0];
  setNonBlocking(child->inFd_);
  setNonBlocking(child->outFd_);
  if (child->errFd_ >= 0) setNonBlocking(child->errFd_);
  return child;
}

ChildProcess::~ChildProcess() {
  closeInputNow();
  closeFd(outFd_);
  closeFd(errFd_);
  // Once status_ is set the pid may belong to another process, so only an unreaped child is
  // killed; SIGKILL cannot be caught, and waitpid then removes the zombie.
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

// Reads until the pipe is empty, the budget is used or the stream ends; lines may be null only
// when splitLines is false. An unfinished line stays in into and dropping_ keeps its value, so a
// line can span several calls.
void ChildProcess::readAvailable(int& fd, std::string& into, bool splitLines, std::vector<std::string>* lines,
                                 size_t maxBytes) {
  char buf[65536];
  size_t taken = 0;
  while (fd >= 0 && taken < maxBytes) {
    // Never more than what is left of the budget, so a flood returns after it.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, maxBytes - taken));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      closeFd(fd);
      if (splitLines) {
        if (!into.empty() && !dropping_) lines->push_back(std::move(into));
        into.clear();
        dropping_ = false;
      }
      return;
    }
    taken += size_t(n);
    if (!splitLines) {
      into.append(buf, size_t(n));
      continue;
    }
    std::string_view chunk(buf, size_t(n));
    while (!chunk.empty()) {
      const size_t nl = chunk.find('\n');
      const std::string_view piece = chunk.substr(0, nl);
      if (!dropping_) {
        // The count excludes the line feed but includes a carriage return; past the limit, the
        // rest is skipped up to the next line feed.
        if (into.size() + piece.size() > kMaxLineBytes) {
          dropping_ = true;
          into.clear();
        } else {
          into.append(piece);
        }
      }
      if (nl == std::string_view::npos) break;
      if (!dropping_) {
        if (!into.empty() && into.back() == '\r') into.pop_back();
        lines->push_back(std::move(into));
      }
      into.clear();
      dropping_ = false;
      chunk.remove_prefix(nl + 1);
    }
  }
}

std::vector<std::string> ChildProcess::readLines() {
  std::vector<std::string> lines;
  readAvailable(outFd_, partial_, true, &lines);
  return lines;
}

std::vector<std::string> ChildProcess::readLines(size_t maxBytes) {
  std::vector<std::string> lines;
  readAvailable(outFd_, partial_, true, &lines, maxBytes);
  return lines;
}

std::string ChildProcess::takeError() {
  readAvailable(errFd_, error_, false, nullptr);
  return std::exchange(error_, {});
}

bool ChildProcess::write(std::string_view bytes) {
  if (inFd_ < 0 || closeWhenFlushed_) return false;
  // All or nothing: with 1000000 bytes unsent, 50000 more would pass 1048576 and are refused
  // whole.
  if (pending_.size() - pendingAt_ + bytes.size() > kMaxPendingInput) return false;
  if (pendingAt_ > 0 && pendingAt_ == pending_.size()) {
    pending_.clear();
    pendingAt_ = 0;
  }
  pending_.append(bytes);
  flushInput();
  return inFd_ >= 0 || closeWhenFlushed_;
}

bool ChildProcess::writeLine(std::string_view text) {
  std::string line(text);
  line.push_back('\n');
  return write(line);
}

// Returns true after a broken pipe as well, because closeInputNow discards the queue; inputFd()
// tells the two cases apart.
bool ChildProcess::flushInput() {
  while (inFd_ >= 0 && pendingAt_ < pending_.size()) {
    const ssize_t n = ::write(inFd_, pending_.data() + pendingAt_, pending_.size() - pendingAt_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
    if (n <= 0) {  // broken pipe: the child no longer reads
      closeInputNow();
      return true;
    }
    pendingAt_ += size_t(n);
  }
  if (pendingAt_ >= pending_.size()) {
    pending_.clear();
    pendingAt_ = 0;
    if (closeWhenFlushed_) closeInputNow();
  }
  return pendingAt_ >= pending_.size();
}

// Later write calls are refused from here on; if the pipe is full, the flushInput call that
// empties the queue does the closing.
void ChildProcess::closeInput() {
  closeWhenFlushed_ = true;
  flushInput();
}

void ChildProcess::closeInputNow() {
  closeFd(inFd_);
  pending_.clear();
  pendingAt_ = 0;
}

bool ChildProcess::sendSignal(int signo) {
  if (status_ || pid_ <= 0) return false;
  return ::kill(pid_, signo) == 0;
}

std::optional<ExitStatus> ChildProcess::tryWait() {
  if (status_ || pid_ <= 0) return status_;
  int st = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &st, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = fromWaitStatus(st);
  return status_;
}

std::optional<ExitStatus> ChildProcess::waitFor(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto s = tryWait()) return s;
    // Checked after tryWait, so a zero limit still polls once; the 5 ms steps can overrun the
    // limit slightly.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

RestartBackoff::Clock::duration RestartBackoff::ended(Clock::time_point now) {
  // With the default settings, quick deaths give 1, 2, 4, 8, 16, 30, 30 seconds; a run of 30
  // seconds or more brings the delay back to 1.
  if (startedAt_ && now - *startedAt_ >= healthyAfter_) next_ = initial_;
  // Cleared so that a second call without started() cannot count as a healthy run.
  startedAt_.reset();
  const Clock::duration delay = next_;
  next_ = std::min(next_ * 2, maximum_);
  return delay;
}

}  // namespace brintle::runtime
