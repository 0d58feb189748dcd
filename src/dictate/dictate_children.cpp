/*
 * Finds the helper programs and runs them as child processes, one entry per role. start() fills an
 * entry, send() and closeInput() record what is wanted and leave the moving of bytes to feed(),
 * and reap() collects the exit and the last output. release() brings an entry back to its empty
 * state and is shared by start(), reap() and the destructor. Signals go to the negative pid, which
 * addresses the child's whole process group.
 */
#include "dictate/dictate_children.h"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace brintle::dictate {

namespace fs = std::filesystem;

namespace {

// The regular-file test is needed because directories usually pass the X_OK test too.
bool isExecutable(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0;
}

}  // namespace

// A given path is final: when it is not executable the result is nothing, and no other copy is
// searched for.
std::optional<std::string> findProgram(const std::string& given, const std::string& name) {
  if (!given.empty()) return isExecutable(given) ? std::optional(given) : std::nullopt;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec && isExecutable(self.parent_path() / name)) return (self.parent_path() / name).string();
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const size_t colon = rest.find(':');
      // For the last element colon is npos and substr takes the rest, so "/usr/bin:/bin" yields
      // "/usr/bin" and then "/bin". Empty elements, which a shell reads as the current directory,
      // are skipped.
      const std::string dir(rest.substr(0, colon));
      if (!dir.empty() && isExecutable(fs::path(dir) / name)) return (fs::path(dir) / name).string();
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::nullopt;
}

namespace {

std::optional<struct stat> statOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

}  // namespace

// A program whose path is empty or cannot be examined now is not noted, so checkPrograms() will
// not report on it later.
ProcessChildren::ProcessChildren(std::string speechProgram, std::string mlxProgram, std::string selfProgram)
    : speech_(std::move(speechProgram)), mlx_(std::move(mlxProgram)) {
  for (const std::string* path : {&speech_, &mlx_, &selfProgram}) {
    if (path->empty()) continue;
    if (const auto st = statOf(*path)) programs_.push_back({*path, st->st_dev, st->st_ino, st->st_mtim});
  }
}

// A missing program outranks a replaced one, so Removed returns at once while Replaced waits for
// the end of the loop: with the first file replaced and the second gone, the answer is Removed.
ChildControl::Programs ProcessChildren::checkPrograms() {
  bool replaced = false;
  for (const ProgramFile& p : programs_) {
    const auto st = statOf(p.path);
    if (!st || !isExecutable(p.path)) return Programs::Removed;
    if (st->st_dev != p.device || st->st_ino != p.inode || st->st_mtim.tv_sec != p.modified.tv_sec ||
        st->st_mtim.tv_nsec != p.modified.tv_nsec) {
      replaced = true;
    }
  }
  return replaced ? Programs::Replaced : Programs::Unchanged;
}

ProcessChildren::~ProcessChildren() {
  for (size_t i = 0; i < kChildRoleCount; ++i) release(ChildRole(i));
}

bool ProcessChildren::start(ChildRole role, const std::vector<std::string>& args, std::string& error) {
  runtime::ChildLaunch launch;
  launch.program = role == ChildRole::Serve ? mlx_ : speech_;
  launch.args = args;
  launch.ownProcessGroup = true;  // a terminal's Ctrl-C reaches the host only
  try {
    // Ends any child still in this role first. If the spawn then throws, the entry stays empty.
    release(role);
    Entry& e = entries_[size_t(role)];
    e.child = runtime::ChildProcess::spawn(launch);
    // On a kernel without pidfd_open this yields -1, which reap() handles by waiting for the end
    // of the output.
    e.pidfd = int(syscall(SYS_pidfd_open, e.child->pid(), 0));
    return true;
  } catch (const runtime::ChildProcessError& e) {
    error = e.what();
    return false;
  }
}

// Bytes sent after closeInput() are dropped, since the end of the input has already been promised.
void ProcessChildren::send(ChildRole role, const std::string& bytes) {
  Entry& e = entries_[size_t(role)];
  if (!e.child || e.closeWhenFed) return;
  e.backlog += bytes;
  feed(role);
}

void ProcessChildren::closeInput(ChildRole role) {
  Entry& e = entries_[size_t(role)];
  if (!e.child) return;
  e.closeWhenFed = true;
  feed(role);
}

// Once the exit status has been collected the pid may belong to another process, so nothing is
// signalled then. The entry stays filled until reap() or release().
void ProcessChildren::kill(ChildRole role) {
  Entry& e = entries_[size_t(role)];
  if (e.child && !e.child->exitStatus()) ::kill(-e.child->pid(), SIGKILL);
}

void ProcessChildren::feed(ChildRole role) {
  Entry& e = entries_[size_t(role)];
  if (!e.child) return;
  e.child->flushInput();
  // The next piece is written only when the queue is empty, and it is at most half the queue's
  // limit, so a long text never overfills it. What remains stays in the backlog until the next
  // call.
  while (!e.backlog.empty() && !e.child->hasPendingInput() && e.child->inputFd() >= 0) {
    const size_t n = std::min(e.backlog.size(), runtime::ChildProcess::kMaxPendingInput / 2);
    if (!e.child->write(std::string_view(e.backlog).substr(0, n))) {
      e.backlog.clear();  // the child stopped reading
      break;
    }
    e.backlog.erase(0, n);
  }
  // With the input closed the backlog can no longer be delivered; clearing it also lets a pending
  // close go ahead.
  if (e.child->inputFd() < 0) e.backlog.clear();
  if (e.closeWhenFed && e.backlog.empty()) e.child->closeInput();
}

// False when nothing waits, because polling an idle pipe for writability would return immediately
// again and again.
bool ProcessChildren::wantsToWrite(ChildRole role) const {
  const Entry& e = entries_[size_t(role)];
  return e.child && e.child->inputFd() >= 0 && (e.child->hasPendingInput() || !e.backlog.empty());
}

std::optional<runtime::ExitStatus> ProcessChildren::reap(ChildRole role, std::vector<std::string>& lastLines) {
  Entry& e = entries_[size_t(role)];
  if (!e.child) return std::nullopt;
  // Without a pidfd, the exit is looked for once the output has ended.
  if (e.pidfd < 0 && !e.child->outputEnded()) return std::nullopt;
  // Peek first (the child stays a zombie, so its pid and group id are not
  // reused meanwhile); whatever it left running in its group goes before
  // the rest of the output is read, so that the output has an end.
  siginfo_t info{};
  // With WNOHANG the call also succeeds when the child is still running; si_pid then stays 0,
  // which is why info starts zeroed.
  if (waitid(P_PID, id_t(e.child->pid()), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
    return std::nullopt;
  }
  ::kill(-e.child->pid(), SIGKILL);
  const std::optional<runtime::ExitStatus> status = e.child->tryWait();
  if (!status) return std::nullopt;
  // The remaining lines must be taken before release(), which destroys the child object and its
  // output.
  for (std::string& l : e.child->readLines(runtime::ChildProcess::kMaxLineBytes * 2)) {
    lastLines.push_back(std::move(l));
  }
  release(role);
  return status;
}

bool ProcessChildren::anyRunning() const {
  for (const Entry& e : entries_)
    if (e.child) return true;
  return false;
}

// The group is killed before the child is reset, while its pid is still its own. The fresh Entry
// also drops the backlog and the close request, so the role's next child does not inherit them.
void ProcessChildren::release(ChildRole role) {
  Entry& e = entries_[size_t(role)];
  if (e.child && !e.child->exitStatus()) ::kill(-e.child->pid(), SIGKILL);
  e.child.reset();  // reaps it
  if (e.pidfd >= 0) close(e.pidfd);
  e = Entry{};
}

}  // namespace brintle::dictate
