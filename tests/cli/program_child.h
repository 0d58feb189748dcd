// brintle-speech-mlx as a child process driven like the host: arguments and
// environment in, standard input written, JSON lines of standard output
// collected, standard error kept, exit status and peak memory out.
//
// Bounds are enforced here, not measured: a child may be given an address-
// space limit (RLIMIT_AS) and a CPU-time limit (RLIMIT_CPU) before it runs,
// every wait has a wall-clock deadline after which the child is killed, and
// the peak resident size is read back from the kernel (wait4) when it exits.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brintle::clitest {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string binary() {
  const char* b = std::getenv("BRINTLE_MLX_BIN");
  return b ? b : "brintle-speech-mlx";
}

struct ChildOptions {
  std::vector<std::string> env;           // NAME=value entries added to the environment
  std::optional<rlim_t> addressSpace;      // RLIMIT_AS in bytes
  std::optional<rlim_t> cpuSeconds;        // RLIMIT_CPU
  std::optional<int> stdoutPipeBytes;      // F_SETPIPE_SZ of the standard-output pipe
  bool keepStdoutWriter = false;           // lets the test fill the pipe (fillStdout)
  std::optional<std::filesystem::path> workingDirectory;
};

// A running child with pipes on its standard streams.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const ChildOptions& options = {}) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
    if (options.stdoutPipeBytes) fcntl(out[1], F_SETPIPE_SZ, *options.stdoutPipeBytes);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      for (const auto& e : options.env) putenv(const_cast<char*>(e.c_str()));
      if (options.workingDirectory && chdir(options.workingDirectory->c_str()) != 0) _exit(126);
      if (options.addressSpace) {
        rlimit r{*options.addressSpace, *options.addressSpace};
        setrlimit(RLIMIT_AS, &r);
      }
      if (options.cpuSeconds) {
        rlimit r{*options.cpuSeconds, *options.cpuSeconds};
        setrlimit(RLIMIT_CPU, &r);
      }
      std::vector<std::string> all{binary()};
      all.insert(all.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(err[1]);
    if (options.keepStdoutWriter) {
      // A description of its own, so making it non-blocking leaves the
      // child's writes blocking.
      stdoutWriter_ = open(("/proc/self/fd/" + std::to_string(out[1])).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    }
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
    fcntl(stderr_, F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~Child() {
    closeInput();
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdoutWriter_ >= 0) close(stdoutWriter_);
    close(stdout_);
    close(stderr_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Writes all of `data` (reading the child's output meanwhile); false when
  // the child stopped reading for good or `limit` passed.
  bool write(const std::string& data, std::chrono::milliseconds limit = 600s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    size_t off = 0;
    while (off < data.size()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (reading_) pump(0ms);
      pollfd p{stdin_, POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::write(stdin_, data.data() + off, std::min<size_t>(data.size() - off, 1 << 20));
      if (n < 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Streams `total` bytes made by `chunk` (called with the offset) without
  // holding them in memory at once.
  bool stream(size_t total, const std::function<std::string(size_t offset)>& chunk,
              std::chrono::milliseconds limit = 600s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (size_t off = 0; off < total;) {
      std::string piece = chunk(off);
      if (piece.size() > total - off) piece.resize(total - off);
      if (!write(piece, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())))
        return false;
      off += piece.size();
    }
    return true;
  }
  void closeInput() {
    if (stdin_ >= 0) close(stdin_);
    stdin_ = -1;
  }
  void signal(int signo) { kill(pid_, signo); }
  pid_t pid() const { return pid_; }

  // Fills the standard-output pipe from the test's side (keepStdoutWriter),
  // and stops reading it, so the child's next write blocks.
  void fillStdout() {
    reading_ = false;
    const std::string junk(4096, '\n');
    while (::write(stdoutWriter_, junk.data(), junk.size()) > 0) {
    }
    while (::write(stdoutWriter_, "\n", 1) > 0) {
    }
  }

  // Reads output until `pred` holds for the JSON lines read so far.
  bool waitFor(const std::function<bool(const std::vector<Json>&)>& pred, std::chrono::milliseconds limit = 120s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred(events())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (!pump(20ms) && exited()) return pred(events());
    }
    return true;
  }
  bool waitForType(const std::string& type, size_t count = 1, std::chrono::milliseconds limit = 120s) {
    return waitFor(
        [&](const std::vector<Json>& ev) {
          size_t n = 0;
          for (const auto& e : ev) n += e.is_object() && e.value("type", "") == type;
          return n >= count;
        },
        limit);
  }
  // Waits for the exit; -1 on time-out (the child is then killed), 128+n
  // for a signal.
  int wait(std::chrono::milliseconds limit = 120s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        while (!exited()) std::this_thread::sleep_for(5ms);
        return -1;
      }
      if (reading_) {
        pump(20ms);
      } else {
        std::this_thread::sleep_for(20ms);
      }
    }
    if (reading_)
      while (pump(0ms)) {
      }
    return *status_;
  }
  // Peak resident size of the exited child in bytes.
  long peakRssBytes() const { return peakRssKb_ * 1024; }

  // JSON lines of standard output (other lines, such as load progress, are
  // kept in `plainLines`).
  std::vector<Json> events() const {
    std::vector<Json> ev;
    for (const auto& l : lines_) {
      Json j = Json::parse(l, nullptr, false);
      if (!j.is_discarded() && (j.is_object() || j.is_array())) ev.push_back(j);
    }
    return ev;
  }
  std::vector<std::string> plainLines() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      Json j = Json::parse(l, nullptr, false);
      if (j.is_discarded()) out.push_back(l);
    }
    return out;
  }
  const std::string& err() const { return err_; }
  const std::string& rawOut() const { return out_; }

 private:
  // Reads what is available; true when anything was read.
  bool pump(std::chrono::milliseconds timeout) {
    pollfd fds[2] = {{stdout_, POLLIN, 0}, {stderr_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(timeout.count())) <= 0) return false;
    bool any = false;
    char buf[65536];
    for (;;) {
      ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) break;
      any = true;
      out_.append(buf, static_cast<size_t>(n));
    }
    for (;;) {
      ssize_t n = read(stderr_, buf, sizeof buf);
      if (n <= 0) break;
      any = true;
      err_.append(buf, static_cast<size_t>(n));
    }
    size_t nl;
    while ((nl = out_.find('\n', consumed_)) != std::string::npos) {
      lines_.push_back(out_.substr(consumed_, nl - consumed_));
      consumed_ = nl + 1;
    }
    return any;
  }
  bool exited() {
    if (status_) return true;
    int st = 0;
    rusage usage{};
    if (wait4(pid_, &st, WNOHANG, &usage) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      peakRssKb_ = usage.ru_maxrss;
      return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1, stdoutWriter_ = -1;
  bool reading_ = true;
  std::optional<int> status_;
  long peakRssKb_ = 0;
  std::string out_, err_;
  size_t consumed_ = 0;
  std::vector<std::string> lines_;
};

struct ChildRun {
  int status;
  std::vector<Json> events;
  std::string out;
};
inline ChildRun runToEnd(const std::vector<std::string>& args, const std::string& input = "",
                         const std::vector<std::string>& env = {}) {
  Child c(args, ChildOptions{env});
  c.write(input);
  c.closeInput();
  int st = c.wait();
  return {st, c.events(), c.rawOut()};
}

inline Json probe() {
  ChildRun r = runToEnd({"probe"});
  return r.events.empty() ? Json() : r.events[0];
}
inline bool machineSupported() { return probe().value("mlxSupported", false); }

inline std::filesystem::path tempDir(const std::string& tag) {
  auto d = std::filesystem::temp_directory_path() / ("brintle-cli-" + tag + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d;
}

// A random-weight 0.6B 4-bit model in the real checkpoint layout, generated
// once into the build tree (about 5 s, 680 MB) by tools/make_test_model.py,
// or the directory named by $BRINTLE_MLX_TEST_MODEL_DIR. Absent (the tests
// skip) only when the generator or the tokenizer files are not there; a
// generator that is there but fails fails the test.
inline std::optional<std::filesystem::path> modelDir() {
  namespace fs = std::filesystem;
  if (const char* d = std::getenv("BRINTLE_MLX_TEST_MODEL_DIR")) {
    if (fs::exists(fs::path(d) / "vocab.json")) return fs::path(d);
  }
  const char* src = std::getenv("BRINTLE_SOURCE_DIR");
  const char* bin = std::getenv("BRINTLE_BINARY_DIR");
  const char* tok = std::getenv("BRINTLE_TOKENIZER_DIR");
  if (!src || !bin || !tok) return std::nullopt;
  const fs::path generator = fs::path(src) / "tools/make_test_model.py";
  if (!fs::exists(generator) || !fs::exists(fs::path(tok) / "vocab.json")) return std::nullopt;
  const fs::path target = fs::path(bin) / "test-models/qwen3-asr-0.6b-4bit";
  if (fs::exists(target / "vocab.json")) return target;
  // Generate beside the target and rename into place, so tests running in
  // parallel never see a half-written directory.
  fs::create_directories(target.parent_path());
  const fs::path scratch = target.string() + ".tmp-" + std::to_string(getpid());
  const std::string cmd = "/usr/bin/python3 '" + generator.string() + "' '" + scratch.string() +
                          "' --size small --bits 4 --seed 1 --tokenizer-dir '" + tok + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "test model generation failed: " << cmd;
    return std::nullopt;
  }
  std::error_code ec;
  fs::rename(scratch, target, ec);
  if (ec) fs::remove_all(scratch, ec);  // another test generated it first
  if (fs::exists(target / "vocab.json")) return target;
  ADD_FAILURE() << "test model not found after generation: " << target;
  return std::nullopt;
}

// A serve command line carrying 16-bit PCM as base64.
inline std::string pcmLine(const char* type, const std::vector<int16_t>& samples) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (int16_t s : samples) {
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  std::string b64;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t g = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    b64 += a[g >> 18];
    b64 += a[(g >> 12) & 63];
    b64 += a[(g >> 6) & 63];
    b64 += a[g & 63];
  }
  if (i < bytes.size()) {
    uint32_t g = uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) g |= uint8_t(bytes[i + 1]) << 8;
    b64 += a[g >> 18];
    b64 += a[(g >> 12) & 63];
    b64 += i + 1 < bytes.size() ? a[(g >> 6) & 63] : '=';
    b64 += '=';
  }
  return Json{{"type", type}, {"data", b64}}.dump() + "\n";
}

inline std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> s(n);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(6000 * std::sin(i * 2 * M_PI * 220.0 / 16000.0));
  return s;
}

inline std::vector<std::string> typesAfterReady(const std::vector<Json>& ev) {
  std::vector<std::string> out;
  bool ready = false;
  for (const auto& e : ev) {
    if (!e.is_object()) continue;
    std::string t = e.value("type", "");
    if (ready) out.push_back(t);
    if (t == "ready") ready = true;
  }
  return out;
}

}  // namespace brintle::clitest
