// ProgramChild: one of the programs as a child process driven like the host:
// arguments in, standard-input lines, JSON lines collected from standard
// output (by a reader thread), standard error kept as text. Killed at
// destruction if still running.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brintle::testing {

// The reader thread fills events_, out_ and err_, which the accessors copy under m_. status_ and
// stdin_ are used without the lock, so the methods that touch them belong on one thread.
class ProgramChild {
 public:
  ProgramChild(const std::string& binary, const std::vector<std::string>& args) {
    int in[2], out[2], err[2];
    // Close-on-exec keeps the child from inheriting the pipe ends themselves; the copies dup2
    // makes stay open. Otherwise the child would hold the write end of its own input and never see
    // it end.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<std::string> all{binary};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      // Reached only when execv fails; wait() then returns 127.
      _exit(127);
    }
    // The parent gives up the child's ends. As long as it held out[1] or err[1], the reader would
    // see no end of file and the joins would hang.
    close(in[0]);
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
    if (reader_.joinable()) reader_.join();
  }

  pid_t pid() const { return pid_; }
  // False for a short or failed write. SIGPIPE is ignored, so a child that has gone gives false
  // here instead of killing the test.
  bool write(const std::string& text) { return ::write(stdin_, text.data(), text.size()) == ssize_t(text.size()); }
  // Sends a signal to the child (SIGTERM, SIGINT as the host would).
  void sendSignal(int signo) { kill(pid_, signo); }
  void closeInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }

  std::vector<nlohmann::json> events() {
    std::lock_guard g(m_);
    return events_;
  }
  std::string err() {
    std::lock_guard g(m_);
    return err_;
  }
  std::string rawOut() {
    std::lock_guard g(m_);
    return out_;
  }

  bool waitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& pred, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (pred(events())) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred(events());
  }
  bool waitForType(const std::string& type, std::chrono::seconds limit) {
    return waitFor(
        [&](const auto& ev) {
          for (const auto& e : ev)
            if (e.is_object() && e.value("type", "") == type) return true;
          return false;
        },
        limit);
  }
  // Exit status (128+n for a signal), or -1 on time-out.
  int wait(std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The status is stored, since a child can be reaped only once; a later call returns it at
    // once. SIGTERM, signal 15, gives 143. On time-out it stays unset, so the destructor still
    // kills the child.
    while (!status_) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (reader_.joinable()) reader_.join();  // output complete
    return *status_;
  }

 private:
  void read(int out, int err) {
    pollfd fds[2] = {{out, POLLIN, 0}, {err, POLLIN, 0}};
    int open = 2;
    char buf[65536];
    // Holds the start of a line whose newline has not arrived yet: {"type":"st followed by art"}
    // and a newline gives one event. Text left without a newline at the end is in out_ only.
    std::string partial;
    while (open > 0) {
      if (poll(fds, 2, 100) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          close(fds[i].fd);
          // poll ignores a negative descriptor, so the other stream is still served until both
          // have ended.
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
          if (!j.is_discarded()) events_.push_back(j);  // progress lines are not JSON
        }
      }
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::optional<int> status_;
  std::mutex m_;
  std::vector<nlohmann::json> events_;
  std::string out_, err_;
  std::thread reader_;
};

}  // namespace brintle::testing
