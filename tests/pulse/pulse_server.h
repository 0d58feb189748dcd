// PulseServer: a private PulseAudio daemon for one test, on its own socket in
// a fresh temporary directory. The test process is pointed at it through
// PULSE_SERVER (and a private cookie path). The daemon dies with the test
// process (parent-death signal) and is stopped by the destructor, so it never
// outlives a failing test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../support/server_process.h"

namespace brintle::testing {

class PulseServer {
 public:
  // `configLines` are appended to a configuration that loads the native
  // protocol on this server's socket (`nativeOptions` added to that line).
  // `config(dir)` gives the lines, knowing the server's directory (for FIFOs).
  explicit PulseServer(const std::function<std::vector<std::string>(const std::string& dir)>& config,
                       const std::string& nativeOptions = "auth-anonymous=1") {
    char tmpl[] = "/tmp/brintle-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    socket_ = dir_ + "/native";
    const std::vector<std::string> configLines = config(dir_);
    std::ofstream pa(dir_ + "/server.pa");
    pa << "load-module module-native-protocol-unix socket=" << socket_ << " " << nativeOptions << "\n";
    for (const auto& l : configLines) pa << l << "\n";
    pa.close();
    start();
    setenv("PULSE_SERVER", ("unix:" + socket_).c_str(), 1);
    setenv("PULSE_COOKIE", (dir_ + "/client-cookie").c_str(), 1);
  }
  ~PulseServer() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  const std::string& dir() const { return dir_; }
  pid_t pid() const { return pid_; }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  std::string log() const {
    std::ifstream in(dir_ + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Kills the daemon at once (SIGKILL), as a crash would.
  void kill() { killServerProcess(pid_); }
  void stop() { stopServerProcess(pid_, std::chrono::seconds(2)); }

 private:
  void start() {
    const std::string config = dir_ + "/server.pa";
    const std::string logPath = dir_ + "/server.log";
    const std::string runtime = dir_ + "/runtime";
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      setenv("PULSE_RUNTIME_PATH", runtime.c_str(), 1);
      setenv("HOME", dir_.c_str(), 1);
      setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
      unsetenv("PULSE_SERVER");
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
      execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--system=false",
             "--disallow-exit", "--use-pid-file=false", "--log-target=stderr", "--log-level=notice", "-F",
             config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once the socket accepts connections.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        throw std::runtime_error("pulseaudio exited at start:\n" + log());
      }
      if (canConnect()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();
    throw std::runtime_error("pulseaudio did not come up:\n" + log());
  }

  bool canConnect() const {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", socket_.c_str());
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
  }

  std::string dir_;
  std::string socket_;
  pid_t pid_ = -1;
};

// Writes raw s16le frames into a pipe source's FIFO at real-time pace from a
// thread of its own, in 10 ms pieces. Stops at destruction.
class PaceWriter {
 public:
  PaceWriter(const std::string& fifo, std::vector<int16_t> interleaved, unsigned rate, unsigned channels)
      : data_(std::move(interleaved)), rate_(rate), channels_(channels) {
    fd_ = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd_ < 0) throw std::runtime_error("cannot open " + fifo);
    fcntl(fd_, F_SETFL, 0);  // blocking writes from here on
    thread_ = std::thread([this] { run(); });
  }
  ~PaceWriter() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool finished() const { return finished_; }
  // Steady-clock time at which the frame with this index was written.
  std::chrono::steady_clock::time_point startTime() const { return start_; }

 private:
  void run() {
    const size_t piece = rate_ / 100 * channels_;
    start_ = std::chrono::steady_clock::now();
    for (size_t at = 0, k = 0; at < data_.size() && !stop_; at += piece, ++k) {
      std::this_thread::sleep_until(start_ + std::chrono::milliseconds(10 * k));
      const size_t n = std::min(piece, data_.size() - at);
      const char* p = reinterpret_cast<const char*>(data_.data() + at);
      size_t left = n * sizeof(int16_t);
      while (left > 0) {
        ssize_t w = write(fd_, p, left);
        if (w <= 0) return;
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    finished_ = true;
  }

  std::vector<int16_t> data_;
  unsigned rate_, channels_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> finished_{false};
  std::chrono::steady_clock::time_point start_;
  std::thread thread_;
};

}  // namespace brintle::testing
