// The brintle-speech-mlx binary as the host sees it: exit statuses and JSON
// lines for the start-up paths, and (when a generated model directory is
// available) the serve loop fed with malformed and very long lines, sessions,
// and termination by end of input and by signal.
//
// The model-backed tests run on a generated random-weight model (see
// modelDir below): the texts are arbitrary, the pipeline and protocol real.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// The fallback name has no directory part, and execv does no PATH search, so it is resolved
// against the current directory.
std::string binary() {
  const char* b = std::getenv("BRINTLE_MLX_BIN");
  return b ? b : "brintle-speech-mlx";
}

// A running child with pipes on its standard streams.
class Child {
 public:
  explicit Child(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    int in[2], out[2], err[2];
    // O_CLOEXEC closes these descriptors at exec, while the dup2 copies on 0, 1 and 2 do not
    // inherit the flag and stay open. The child therefore holds no write end of its own input pipe
    // and can see end of input.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      // putenv keeps the pointer instead of copying, which is enough here because the strings live
      // until exec. Only the child's environment changes.
      for (const auto& e : extraEnv) putenv(const_cast<char*>(e.c_str()));
      std::vector<std::string> all{binary()};
      all.insert(all.end(), args.begin(), args.end());
      // These pointers refer into the strings of all, so all must not be modified after this
      // point.
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      // Returns only on failure. _exit then leaves without running exit handlers or flushing stdio
      // buffers copied from the test process; the parent sees status 127.
      execv(argv[0], argv.data());
      _exit(127);
    }
    // With the parent's copy of the read end closed, writing to a child that has gone fails with
    // EPIPE instead of filling a pipe nobody reads.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    // Non-blocking reads let pump loop until the pipe is empty without hanging on the last read.
    fcntl(stdout_, F_SETFL, O_NONBLOCK);
    fcntl(stderr_, F_SETFL, O_NONBLOCK);
    ::signal(SIGPIPE, SIG_IGN);
  }
  // A child not yet reaped is killed and waited for, so a failed assertion leaves no process
  // behind. Once status_ is set the pid has been reaped and could belong to another process, so it
  // must not be signalled.
  ~Child() {
    closeInput();
    if (!status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(stdout_);
    close(stderr_);
  }

  bool write(const std::string& data) {
    size_t off = 0;
    while (off < data.size()) {
      pump(0ms);
      pollfd p{stdin_, POLLOUT, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::write(stdin_, data.data() + off, data.size() - off);
      // SIGPIPE is ignored by the constructor, so a closed pipe shows up here as an error return
      // instead of ending the test program.
      if (n < 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  void closeInput() {
    if (stdin_ >= 0) close(stdin_);
    // The -1 makes a second call harmless, which the destructor relies on after an explicit
    // closeInput.
    stdin_ = -1;
  }
  void signal(int signo) { kill(pid_, signo); }

  // Reads output until `pred` holds for the JSON lines read so far.
  bool waitFor(const std::function<bool(const std::vector<Json>&)>& pred, std::chrono::milliseconds limit = 120s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // events() parses every collected line again on each round, so pred sees the full history and
    // not just new lines.
    while (!pred(events())) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      // A child that has exited with nothing left to read ends the wait early, without using up
      // the limit.
      if (!pump(20ms) && exited()) return pred(events());
    }
    return true;
  }
  bool waitForType(const std::string& type, size_t count = 1) {
    return waitFor([&](const std::vector<Json>& ev) {
      size_t n = 0;
      // The is_object check comes first because value() throws on an array, which events() also
      // lets through.
      for (const auto& e : ev) n += e.is_object() && e.value("type", "") == type;
      return n >= count;
    });
  }
  // Waits for the exit; -1 on time-out, 128+n for a signal.
  int wait(std::chrono::milliseconds limit = 120s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited()) {
      if (std::chrono::steady_clock::now() > deadline) return -1;
      pump(20ms);
    }
    // Data in a pipe outlives its writer, so output written just before the exit is still
    // collected here. At end of file pump reads nothing and returns false, which ends the loop.
    while (pump(0ms)) {
    }
    return *status_;
  }

  // JSON lines of standard output (other lines, such as load progress, are
  // kept in `plainLines`).
  std::vector<Json> events() const {
    std::vector<Json> ev;
    for (const auto& l : lines_) {
      // With exceptions turned off, a line that is not JSON gives a discarded value instead of
      // throwing.
      Json j = Json::parse(l, nullptr, false);
      if (!j.is_discarded() && (j.is_object() || j.is_array())) ev.push_back(j);
    }
    return ev;
  }
  std::vector<std::string> plainLines() const {
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      Json j = Json::parse(l, nullptr, false);
      // A bare number or string parses as JSON, so it appears neither here nor in events().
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
    // consumed_ is the offset of the first byte not yet split into lines. With out_ holding
    // "ab\ncd", "ab" is stored, consumed_ becomes 3, and "cd" waits for its newline. A last line
    // without a newline never reaches lines_.
    while ((nl = out_.find('\n', consumed_)) != std::string::npos) {
      lines_.push_back(out_.substr(consumed_, nl - consumed_));
      consumed_ = nl + 1;
    }
    return any;
  }
  bool exited() {
    // The status is remembered because a child can be reaped only once; a second waitpid on the
    // same pid would fail.
    if (status_) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // Follows the shell convention: a child killed by SIGKILL (9) gives 137.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return true;
    }
    return false;
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  // Empty until the child has been reaped; wait() reads it only after exited() returned true.
  std::optional<int> status_;
  std::string out_, err_;
  size_t consumed_ = 0;
  std::vector<std::string> lines_;
};

struct ChildRun {
  int status;
  std::vector<Json> events;
  std::string out;
};
// The result of write is ignored because a child may exit before reading its input. Closing the
// input lets a command that reads to the end finish, and if wait times out with -1, the Child
// destructor kills the process.
ChildRun runToEnd(const std::vector<std::string>& args, const std::string& input = "",
             const std::vector<std::string>& env = {}) {
  Child c(args, env);
  c.write(input);
  c.closeInput();
  int st = c.wait();
  return {st, c.events(), c.rawOut()};
}

Json probe() {
  ChildRun r = runToEnd({"probe"});
  return r.events.empty() ? Json() : r.events[0];
}
// Starts a new probe process on each call; nothing is cached.
bool machineSupported() { return probe().value("mlxSupported", false); }

std::filesystem::path tempDir(const std::string& tag) {
  auto d = std::filesystem::temp_directory_path() / ("brintle-cli-" + tag + "-" + std::to_string(getpid()));
  std::filesystem::create_directories(d);
  return d;
}

// --- start-up paths -----------------------------------------------------------

TEST(MlxCli, NoArgumentsWritesTheProbeObject) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"probe"}, {"probe", "extra"}}) {
    ChildRun r = runToEnd(args);
    EXPECT_EQ(r.status, 0);
    ASSERT_EQ(r.events.size(), 1u) << r.out;
    const Json& p = r.events[0];
    ASSERT_TRUE(p.is_object());
    // The count is exact, so adding a field to the probe object requires a change here too.
    EXPECT_EQ(p.size(), 5u) << p.dump();
    for (const char* key : {"mlxSupported", "metalSupported", "metallibAvailable"}) EXPECT_TRUE(p[key].is_boolean()) << key;
#if defined(__x86_64__)
    EXPECT_EQ(p["arch"], "x86_64");
#elif defined(__aarch64__)
    EXPECT_EQ(p["arch"], "arm64");
#endif
    EXPECT_TRUE(p["metalDevice"].is_string() || p["metalDevice"].is_null());
    // The two derived flags must agree with their sources: metalSupported with a non-null device,
    // and mlxSupported with both the device and the library being there.
    EXPECT_EQ(p["metalSupported"], !p["metalDevice"].is_null());
    EXPECT_EQ(p["mlxSupported"], p["metalSupported"].get<bool>() && p["metallibAvailable"].get<bool>());
    // An event exists only for a line ended by a newline, so out is not empty here; this checks
    // that nothing follows the last newline.
    EXPECT_EQ(r.out.back(), '\n');
  }
}

TEST(MlxCli, UnknownCommand) {
  // The capital L is deliberate input: command names are matched by case, and the name is echoed
  // as it was given.
  ChildRun r = runToEnd({"Listen", "--model-dir", "/tmp"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.events, (std::vector<Json>{Json{{"type", "error"}, {"code", "unknown_command"}, {"command", "Listen"}}}));
}

TEST(MlxCli, MissingModelDir) {
  // A flag without a value, an empty value and an absent flag must all give the same error. Status
  // 2 marks a bad command line, while the failures to load or start below give 1.
  for (std::vector<std::string> args : {std::vector<std::string>{"listen", "--model-dir"},
                                        {"listen", "--model-dir", ""},
                                        {"listen", "--variant", "1.7b"},
                                        {"serve"},
                                        {"serve", "--model-dir", ""}}) {
    ChildRun r = runToEnd(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.events, (std::vector<Json>{Json{{"type", "error"}, {"code", "missing_model_dir"}}}));
  }
}

TEST(MlxCli, DevicesWritesAnArray) {
  ChildRun r = runToEnd({"devices"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.events.size(), 1u) << r.out;
  EXPECT_TRUE(r.events[0].is_array());
}

TEST(MlxCli, ServeWithMissingModelDirectory) {
  if (!machineSupported()) {
    ChildRun r = runToEnd({"serve", "--model-dir", "/nonexistent/brintle"});
    EXPECT_EQ(r.status, 1);
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0]["code"], "mlx_unsupported");
    return;
  }
  // The variant argument is repeated in the loading event even though the directory does not
  // exist, so that event precedes the load attempt.
  ChildRun r = runToEnd({"serve", "--model-dir", "/nonexistent/brintle", "--variant", "1.7b"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.events.size(), 2u) << r.out;
  EXPECT_EQ(r.events[0], (Json{{"type", "loading"}, {"variant", "1.7b"}}));
  EXPECT_EQ(r.events[1]["type"], "error");
  EXPECT_EQ(r.events[1]["code"], "model_load_failed");
  EXPECT_TRUE(r.events[1]["message"].is_string());
  EXPECT_FALSE(r.events[1]["message"].get<std::string>().empty());
}

TEST(MlxCli, ListenChecksTheMicrophoneBeforeLoading) {
  if (!machineSupported()) GTEST_SKIP() << "this CPU cannot run the kernels";
  // Whatever the audio server answers, the microphone is decided first: a
  // refusal ends before "loading"; otherwise the missing directory fails the
  // load. Either way the status is 1 and no session event follows.
  for (std::vector<std::string> env : {std::vector<std::string>{}, {"PULSE_SERVER=unix:/nonexistent/brintle-pulse"}}) {
    ChildRun r = runToEnd({"listen", "--model-dir", "/nonexistent/brintle"}, "", env);
    EXPECT_EQ(r.status, 1);
    ASSERT_FALSE(r.events.empty()) << r.out;
    if (r.events[0].value("type", "") == "error") {
      // Comparing the whole list also proves that nothing was written after the refusal.
      EXPECT_EQ(r.events, (std::vector<Json>{Json{{"type", "error"}, {"code", "permission_denied"}, {"target", "mic"}}}));
    } else {
      ASSERT_EQ(r.events.size(), 2u) << r.out;
      EXPECT_EQ(r.events[0], (Json{{"type", "loading"}, {"variant", "0.6b"}}));
      EXPECT_EQ(r.events[1]["code"], "model_load_failed");
    }
  }
}

// --- with a model -------------------------------------------------------------

// A random-weight 0.6B 4-bit model in the real checkpoint layout, generated
// once into the build tree (about 5 s, 680 MB) by tools/make_test_model.py,
// or the directory named by $BRINTLE_MLX_TEST_MODEL_DIR. Absent (the tests
// skip) only when the generator or the tokenizer files are not there; a
// generator that is there but fails fails the test.
std::optional<std::filesystem::path> modelDir() {
  namespace fs = std::filesystem;
  // A named directory without vocab.json is not an error; the search goes on to the generated
  // model.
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
  // Having the same parent directory keeps the rename within one file system, and the process id
  // keeps parallel generators apart.
  const fs::path scratch = target.string() + ".tmp-" + std::to_string(getpid());
  const std::string cmd = "/usr/bin/python3 '" + generator.string() + "' '" + scratch.string() +
                          "' --size small --bits 4 --seed 1 --tokenizer-dir '" + tok + "' > /dev/null";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "test model generation failed: " << cmd;
    return std::nullopt;
  }
  std::error_code ec;
  // Renaming onto a directory that already has content fails, so whoever comes second discards its
  // scratch copy and uses the model already in place. The error code overload keeps that case from
  // throwing.
  fs::rename(scratch, target, ec);
  if (ec) fs::remove_all(scratch, ec);  // another test generated it first
  if (fs::exists(target / "vocab.json")) return target;
  ADD_FAILURE() << "test model not found after generation: " << target;
  return std::nullopt;
}

// Sends samples low byte first, then base64. A single sample of 1 gives the bytes 01 00, which
// encode to "AQA=".
std::string pcmLine(const char* type, const std::vector<int16_t>& samples) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string bytes;
  for (int16_t s : samples) {
    // The conversion to unsigned makes negative samples split into plain bytes: -2 is 0xFFFE and
    // is sent as FE FF.
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) & 0xFF));
    bytes.push_back(static_cast<char>(static_cast<uint16_t>(s) >> 8));
  }
  std::string b64;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // char may be signed, so without the uint8_t casts a byte of 0x80 or more would be
    // sign-extended and overwrite the higher bits of the group.
    uint32_t g = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    b64 += a[g >> 18];
    b64 += a[(g >> 12) & 63];
    b64 += a[(g >> 6) & 63];
    b64 += a[g & 63];
  }
  if (i < bytes.size()) {
    uint32_t g = uint8_t(bytes[i]) << 16;
    // One byte left over gives two characters and "==", two bytes give three characters and "=".
    // 4000 samples are 8000 bytes, which leaves two.
    if (i + 1 < bytes.size()) g |= uint8_t(bytes[i + 1]) << 8;
    b64 += a[g >> 18];
    b64 += a[(g >> 12) & 63];
    b64 += i + 1 < bytes.size() ? a[(g >> 6) & 63] : '=';
    b64 += '=';
  }
  return Json{{"type", type}, {"data", b64}}.dump() + "\n";
}

std::vector<int16_t> tone(size_t n) {
  std::vector<int16_t> s(n);
  // 220 Hz at 16 kHz, with a peak of 6000, well inside the 16-bit range.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<int16_t>(6000 * std::sin(i * 2 * M_PI * 220.0 / 16000.0));
  return s;
}

std::vector<std::string> typesAfterReady(const std::vector<Json>& ev) {
  std::vector<std::string> out;
  bool ready = false;
  for (const auto& e : ev) {
    if (!e.is_object()) continue;
    std::string t = e.value("type", "");
    // Testing the flag before updating it keeps "ready" itself out of the list.
    if (ready) out.push_back(t);
    if (t == "ready") ready = true;
  }
  return out;
}

TEST(MlxCliModel, ServeIgnoresBadInputAndRunsSessions) {
  auto dir = modelDir();
  if (!dir) GTEST_SKIP() << "no test model: generator or tokenizer files missing";
  if (!machineSupported()) GTEST_SKIP() << "this CPU cannot run the kernels";
  Child c({"serve", "--model-dir", dir->string()});
  ASSERT_TRUE(c.waitForType("ready")) << c.rawOut() << c.err();
  auto first = c.events();
  EXPECT_EQ(first[0], (Json{{"type", "loading"}, {"variant", "0.6b"}}));

  // Ignored lines: nothing may be written for any of them.
  std::string bad;
  bad += "\n   \nstop\n{\n[]\n42\nnull\n\"start\"\n{\"type\":1}\n{\"type\":null}\n{\"kind\":\"stop\"}\n";
  bad += "{\"type\":\"Start\"}\n{\"type\":\"pcm\",\"data\":\"AAAA\"}\n{\"type\":\"prefill_pcm\",\"data\":5}\n";
  bad += "{\"type\":\"prefill_pcm\",\"data\":\"@@@\"}\n{\"type\":\"prefill_pcm\",\"data\":\"AAA\"}\n";
  // The 0xFF byte is not valid UTF-8, and the run of brackets nests 100000 levels deep to strain a
  // recursive parser.
  bad += "{\"type\":\"stop\xff\"}\n" + std::string(100000, '[') + "\n";
  bad += std::string(30u << 20, 'x') + "\n";                                            // 30 MB of garbage
  bad += "{\"type\":\"pcm\",\"data\":\"" + std::string(20u << 20, 'A') + "\"}\n";        // 20 MB, no session
  // This base64 text decodes to 15728640 bytes, or 7864320 samples, about 491 s at 16 kHz.
  bad += "{\"type\":\"prefill_pcm\",\"data\":\"" + std::string(20u << 20, 'A') + "\"}\n";  // trimmed to 30 s
  bad += "{\"type\":\"prefill_reset\"}\n{\"type\":\"stop\"}\n{\"type\":\"abort\"}\n";
  ASSERT_TRUE(c.write(bad));
  // A PCM session with 0.5 s of audio: "start", at most one final result, "end".
  ASSERT_TRUE(c.write("  {\"type\":\"start_pcm\",\"locale\":\"en-US\"}  \n" + pcmLine("pcm", tone(8001)) +
                      "{\"type\":\"stop\"}\n"));
  ASSERT_TRUE(c.waitForType("end")) << c.err();
  ASSERT_TRUE(c.write("{\"type\":\"shutdown\"}\n"));
  EXPECT_EQ(c.wait(), 0) << c.err();
  auto types = typesAfterReady(c.events());
  ASSERT_GE(types.size(), 2u);
  // Any output caused by the ignored lines would come before "start", so this check also covers
  // them.
  EXPECT_EQ(types.front(), "start");
  EXPECT_EQ(types.back(), "end");
  for (size_t i = 1; i + 1 < types.size(); ++i) EXPECT_EQ(types[i], "result");
  EXPECT_LE(types.size(), 3u);
  for (const auto& e : c.events()) {
    if (e.value("type", "") == "result") {
      EXPECT_TRUE(e["text"].is_string());
      EXPECT_EQ(e["isFinal"], true);
    }
  }
}

TEST(MlxCliModel, ServeEndsOnSignalAndOnEndOfInput) {
  auto dir = modelDir();
  if (!dir) GTEST_SKIP() << "no test model: generator or tokenizer files missing";
  if (!machineSupported()) GTEST_SKIP() << "this CPU cannot run the kernels";
  // 0 stands for closing the input instead of sending a signal.
  for (int how : {SIGTERM, SIGINT, 0}) {
    SCOPED_TRACE(how);
    Child c({"serve", "--model-dir", dir->string(), "--variant", "0.6b"});
    ASSERT_TRUE(c.waitForType("ready")) << c.err();
    ASSERT_TRUE(c.write("{\"type\":\"start_pcm\"}\n" + pcmLine("pcm", tone(4000))));
    // Waiting for "start" makes sure that the signal or end of input arrives while a session is
    // open.
    ASSERT_TRUE(c.waitForType("start"));
    if (how) c.signal(how);
    else c.closeInput();
    // Status 0 means the program handled the signal itself; dying from SIGTERM would give 143.
    EXPECT_EQ(c.wait(), 0) << c.err();
    auto types = typesAfterReady(c.events());
    EXPECT_EQ(types, (std::vector<std::string>{"start", "end"}));  // aborted: no final result
  }
}

TEST(MlxCliModel, ListenWithoutAudioServerFailsToStart) {
  auto dir = modelDir();
  if (!dir) GTEST_SKIP() << "no test model: generator or tokenizer files missing";
  if (!machineSupported()) GTEST_SKIP() << "this CPU cannot run the kernels";
  ChildRun r = runToEnd({"listen", "--model-dir", dir->string()}, "", {"PULSE_SERVER=unix:/nonexistent/brintle-pulse"});
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.events.empty());
  const Json& last = r.events.back();
  // Refused outright, or loaded and then found no microphone; never an "end".
  if (r.events.size() == 1) {
    EXPECT_EQ(last["code"], "permission_denied");
  } else {
    EXPECT_EQ(r.events[0]["type"], "loading");
    EXPECT_EQ(last["type"], "error");
    EXPECT_TRUE(last["code"] == "no_audio_input" || last["code"] == "audio_engine_failed") << last.dump();
  }
  for (const auto& e : r.events) EXPECT_NE(e.value("type", ""), "end");
}

}  // namespace
