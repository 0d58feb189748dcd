// ProgramChild: one of the programs as a child process driven like the host:
// arguments (and extra environment entries) in, standard-input lines,
// signals, JSON lines collected from standard output by a reader thread
// (other lines, such as load progress, kept apart), standard error kept as
// text. Killed at destruction if still running. The one way tests start a
// program.
//
// Options bound the child before it runs (address-space and CPU-time limits),
// start it in another directory, or let the test block its standard output
// (a host that stops reading); the peak resident size is read back from the
// kernel when it exits.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brintle::testing {

struct ProgramChildOptions {
  std::vector<std::string> env{};                  // NAME=value entries added to the environment
  std::optional<rlim_t> addressSpace{};             // RLIMIT_AS, bytes
  std::optional<rlim_t> cpuSeconds{};               // RLIMIT_CPU
  std::optional<std::filesystem::path> workingDirectory{};
  bool canBlockStdout = false;                      // see blockStdout
};

class ProgramChild {
 public:
  ProgramChild(const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& extraEnv = {})
      : ProgramChild(binary, args, ProgramChildOptions{extraEnv}) {}

  ProgramChild(const std::string& binary, const std::vector<std::string>& args, const ProgramChildOptions& options) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (const auto& e : options.env) putenv(const_cast<char*>(e.c_str()));
      if (options.workingDirectory && chdir(options.workingDirectory->c_str()) != 0) _exit(126);
      if (options.addressSpace) {
        const rlimit r{*options.addressSpace, *options.addressSpace};
        setrlimit(RLIMIT_AS, &r);
      }
      if (options.cpuSeconds) {
        const rlimit r{*options.cpuSeconds, *options.cpuSeconds};
        setrlimit(RLIMIT_CPU, &r);
      }
      std::vector<std::string> all{binary};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    if (options.canBlockStdout) {
      // A description of its own: making it non-blocking leaves the child's
      // writes blocking.
      stdoutWriter_ = open(("/proc/self/fd/" + std::to_string(out[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    ::signal(SIGPIPE, SIG_IGN);
    reader_ = std::thread([this, o = out[0], e = err[0]] { read(o, e); });
  }
  ~ProgramChild() {
    closeInput();
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    releaseStdout();
    if (reader_.joinable()) reader_.join();
  }
  ProgramChild(const ProgramChild&) = delete;
  ProgramChild& operator=(const ProgramChild&) = delete;

  pid_t pid() const { return pid_; }
  // Blocks until the child has taken all of it; false when it cannot (the
  // child closed its input or ended).
  bool write(const std::string& text) {
    size_t off = 0;
    while (off < text.size()) {
      const ssize_t n = ::write(stdin_, text.data() + off, text.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void closeInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void signal(int signo) { kill(pid_, signo); }

  // (canBlockStdout) Stops reading the child's standard output and fills the
  // pipe, so its next write blocks until the child exits.
  void blockStdout() {
    stdoutPaused_ = true;
    const std::string filler(4096, '\n');
    while (::write(stdoutWriter_, filler.data(), filler.size()) > 0) {
    }
    while (::write(stdoutWriter_, "\n", 1) > 0) {
    }
  }

  // Peak resident size in bytes, once wait() has seen the exit.
  long peakRssBytes() const { return peakRssKb_ * 1024; }

  // JSON objects and arrays of standard output, in order.
  std::vector<nlohmann::json> events() {
    std::lock_guard g(m_);
    return events_;
  }
  // The other lines of standard output.
  std::vector<std::string> plainLines() {
    std::lock_guard g(m_);
    return plainLines_;
  }
  std::string err() {
    std::lock_guard g(m_);
    return err_;
  }
  std::string rawOut() {
    std::lock_guard g(m_);
    return out_;
  }

  bool waitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(events())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred(events());
  }
  // Waits until `count` events of the type have arrived.
  bool waitForType(const std::string& type, size_t count,
                   std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return waitFor(
        [&](const auto& ev) {
          size_t n = 0;
          for (const auto& e : ev) n += e.is_object() && e.value("type", "") == type;
          return n >= count;
        },
        limit);
  }
  bool waitForType(const std::string& type, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return waitForType(type, 1, limit);
  }
  // Exit status (128+n for a signal), or -1 on time-out.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!status_) {
      int st = 0;
      rusage usage{};
      if (wait4(pid_, &st, WNOHANG, &usage) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        peakRssKb_ = usage.ru_maxrss;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    releaseStdout();
    if (reader_.joinable()) reader_.join();  // output complete
    return *status_;
  }

 private:
  // Lets the reader see the end of standard output again.
  void releaseStdout() {
    if (stdoutWriter_ >= 0) close(stdoutWriter_);
    stdoutWriter_ = -1;
    stdoutPaused_ = false;
  }

  void read(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    std::string partial;
    while (open > 0) {
      const bool paused = stdoutPaused_;
      fds[0].events = paused ? 0 : POLLIN;
      if (poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (i == 0 && paused) continue;
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open;
          continue;
        }
        std::lock_guard g(m_);
        if (i == 1) {
          err_.append(buf, size_t(n));
          continue;
        }
        out_.append(buf, size_t(n));
        partial.append(buf, size_t(n));
        size_t nl;
        while ((nl = partial.find('\n')) != std::string::npos) {
          const std::string line = partial.substr(0, nl);
          partial.erase(0, nl + 1);
          auto j = nlohmann::json::parse(line, nullptr, false);
          if (!j.is_discarded() && (j.is_object() || j.is_array())) {
            events_.push_back(j);
          } else {
            plainLines_.push_back(line);  // progress lines
          }
        }
      }
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdoutWriter_ = -1;
  std::atomic<bool> stdoutPaused_{false};
  long peakRssKb_ = 0;
  std::optional<int> status_;
  std::mutex m_;
  std::vector<nlohmann::json> events_;
  std::vector<std::string> plainLines_;
  std::string out_, err_;
  std::thread reader_;
};

}  // namespace brintle::testing
