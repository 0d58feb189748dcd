// Hostile input at each entry point of brintle-speech-mlx, and termination
// signals at each phase, each case run as the real program in a child process
// under bounds this harness enforces: an address-space and CPU-time limit set
// before the program starts, a wall-clock deadline after which it is killed,
// and a ceiling on its peak resident size (read from the kernel at exit)
// relative to the same command on benign input. These are limits against
// hangs and unbounded growth, not speed measurements: the deadlines are many
// times what a healthy run needs.
//
// Tables: serve command lines, model directories, the standard input of
// listen (against a private PulseAudio server), and signals while loading,
// right after "ready", during a decode pass and with standard output blocked.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "speech_mlx/process/cli_helpers.h"
#include "pulse/pulse_server.h"

namespace brintle::clitest {
namespace {

namespace fs = std::filesystem;

constexpr rlim_t kAddressSpace = rlim_t{8} << 30;
constexpr rlim_t kCpuSeconds = 600;
constexpr long kMiB = 1 << 20;

using testing::ProgramChildOptions;

ProgramChildOptions bounded() {
  ProgramChildOptions o;
  o.addressSpace = kAddressSpace;
  o.cpuSeconds = kCpuSeconds;
  return o;
}

bool modelAvailable(std::optional<fs::path>& dir) {
  dir = modelDir();
  return dir && machineSupported();
}

bool pulseAudioAvailable() {
  return std::system("command -v pulseaudio > /dev/null 2>&1") == 0;
}

std::vector<std::string> typesOf(const std::vector<Json>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.is_object() ? e.value("type", "") : "");
  return out;
}

// Writes `total` bytes made by `piece` (called with the offset) without
// holding them all at once; false when the child stopped taking them.
bool stream(Child& child, size_t total, const std::function<std::string(size_t)>& piece) {
  for (size_t off = 0; off < total;) {
    std::string p = piece(off);
    if (p.size() > total - off) p.resize(total - off);
    if (!child.write(p)) return false;
    off += p.size();
  }
  return true;
}

// What the program answers right away, without a decode pass: a PCM session
// that is started and aborted.
const std::string kProbe = "{\"type\":\"start_pcm\"}\n{\"type\":\"abort\"}\n";

// Peak resident size of serve loading the test model and answering the probe,
// measured once per test program.
long servePeakRss(const fs::path& model) {
  static long peak = [&] {
    Child c({"serve", "--model-dir", model.string()}, bounded());
    EXPECT_TRUE(c.waitForType("ready", 1, 300s)) << c.err();
    c.write(kProbe);
    EXPECT_TRUE(c.waitForType("end", 1, 60s)) << c.err();
    c.write("{\"type\":\"shutdown\"}\n");
    EXPECT_EQ(c.wait(60s), 0) << c.err();
    return c.peakRssBytes();
  }();
  return peak;
}

// --- serve command lines -------------------------------------------------------

TEST(HostileServeLines, Table) {
  std::optional<fs::path> model;
  if (!modelAvailable(model)) GTEST_SKIP() << "no test model, or this CPU cannot run the kernels";
  const long baseline = servePeakRss(*model);

  std::string members = "{\"type\":\"prefill_reset\"";
  for (int i = 0; i < 80000; ++i) members += ",\"k" + std::to_string(i) + "\":\"\",\"o" + std::to_string(i) + "\":{}";
  members += "}\n";

  struct Case {
    const char* name;
    size_t bytes;                                  // streamed in pieces from `piece`
    std::function<std::string(size_t)> piece;
    std::chrono::seconds deadline;                 // from the first byte to the probe's "end"
    long extraRss;                                 // over the benign run
  };
  const Case cases[] = {
      {"80000 members with nested values (1.9 MB)", members.size(), [&](size_t) { return members; }, 20s,
       96 * kMiB},
      {"512 MB without a line feed, then one", (size_t{512} << 20) + 1,
       [](size_t off) { return off + (1 << 20) >= (size_t{512} << 20) ? std::string(1 << 20, 'A') + "\n"
                                                                      : std::string(1 << 20, 'A'); },
       120s, 96 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child({"serve", "--model-dir", model->string()}, bounded());
    ASSERT_TRUE(child.waitForType("ready", 1, 300s)) << child.err();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(stream(child, c.bytes, c.piece));
    ASSERT_TRUE(child.write(kProbe));
    const auto left = c.deadline - (std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(child.waitForType("end", 1, std::chrono::duration_cast<std::chrono::milliseconds>(left)))
        << "no answer within " << c.deadline.count() << " s";
    child.write("{\"type\":\"shutdown\"}\n");
    EXPECT_EQ(child.wait(60s), 0) << child.err();
    EXPECT_EQ(typesAfterReady(child.events()), (std::vector<std::string>{"start", "end"}));
    EXPECT_LE(child.peakRssBytes(), baseline + c.extraRss)
        << "peak " << child.peakRssBytes() / kMiB << " MiB, benign run " << baseline / kMiB << " MiB";
  }
}

// --- model directories -------------------------------------------------------

// A safetensors file whose header lists `count` one-element tensors.
void writeWideHeader(const fs::path& path, int count) {
  std::string header = "{";
  for (int i = 0; i < count; ++i) {
    if (i) header += ",";
    header += "\"t" + std::to_string(i) + "\":{\"dtype\":\"F32\",\"shape\":[1],\"data_offsets\":[" +
              std::to_string(4 * i) + "," + std::to_string(4 * i + 4) + "]}";
  }
  header += "}";
  while (header.size() % 8) header += " ";
  std::ofstream f(path, std::ios::binary);
  const uint64_t n = header.size();
  for (int i = 0; i < 8; ++i) f.put(static_cast<char>((n >> (8 * i)) & 0xFF));
  f << header << std::string(4 * static_cast<size_t>(count), '\0');
}

TEST(HostileModelDirectories, Table) {
  std::optional<fs::path> model;
  if (!modelAvailable(model)) GTEST_SKIP() << "no test model, or this CPU cannot run the kernels";
  const long baseline = servePeakRss(*model);
  const fs::path root = tempDir("dirs");

  auto copyTokenizer = [&](const fs::path& dir) {
    for (const char* f : {"vocab.json", "merges.txt", "tokenizer_config.json"})
      fs::copy_file(*model / f, dir / f, fs::copy_options::overwrite_existing);
  };
  // The test model's files as links, so the directory loads like the model.
  auto linkModel = [&](const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(*model)) fs::create_symlink(e.path(), dir / e.path().filename());
  };
  const std::string loadFailed = "Failed to load model 'morvick/Qwen3-ASR-0.6B-MLX-4bit': ";

  struct Case {
    const char* name;
    std::string argument;                        // as passed to --model-dir (relative to `root`)
    std::function<void(const fs::path&)> make;  // fills the directory
    std::optional<std::string> message;          // "model_load_failed" text (a part of it), or loads
    std::chrono::seconds deadline;
    long maxRss;
  };
  const Case cases[] = {
      {"relative path with a trailing separator, no vocabulary", "empty/", [](const fs::path&) {},
       loadFailed + "Missing vocab.json at " + (root / "empty").string(), 30s, 512 * kMiB},
      {"only a FIFO named *.safetensors", "fifo",
       [&](const fs::path& d) {
         copyTokenizer(d);
         ASSERT_EQ(mkfifo((d / "model.safetensors").c_str(), 0600), 0);
       },
       "No safetensors files found in: " + (root / "fifo").string(), 30s, 512 * kMiB},
      {"a device named *.safetensors", "device",
       [&](const fs::path& d) {
         copyTokenizer(d);
         fs::create_symlink("/dev/zero", d / "model.safetensors");
       },
       "No safetensors files found in: " + (root / "device").string(), 30s, 512 * kMiB},
      {"merges.txt is a FIFO", "merges",
       [&](const fs::path& d) {
         copyTokenizer(d);
         fs::remove(d / "merges.txt");
         ASSERT_EQ(mkfifo((d / "merges.txt").c_str(), 0600), 0);
       },
       "not a regular file", 30s, 512 * kMiB},
      {"a header listing 100000 tensors", "wide",
       [&](const fs::path& d) {
         copyTokenizer(d);
         writeWideHeader(d / "model.safetensors", 100000);
       },
       "Missing required weight: audio_tower.", 60s, 1024 * kMiB},
      {"a broken file after the real ones", "broken-last",
       [&](const fs::path& d) {
         linkModel(d);
         std::ofstream(d / "zz-last.safetensors", std::ios::binary) << std::string("\x08\0\0\0\0\0\0\0{\"a\":1} ", 16);
       },
       "zz-last.safetensors", 30s, 1024 * kMiB},
      {"hotwords.txt is a FIFO", "hotwords-fifo",
       [&](const fs::path& d) {
         linkModel(d);
         ASSERT_EQ(mkfifo((d / "hotwords.txt").c_str(), 0600), 0);
       },
       std::nullopt, 300s, baseline + 96 * kMiB},
      {"hotwords.txt is a device without end", "hotwords-zero",
       [&](const fs::path& d) {
         linkModel(d);
         fs::create_symlink("/dev/zero", d / "hotwords.txt");
       },
       std::nullopt, 300s, baseline + 96 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / fs::path(c.argument).relative_path();
    fs::create_directories(dir);
    c.make(dir);
    ProgramChildOptions options = bounded();
    options.workingDirectory = root;
    Child child({"serve", "--model-dir", c.argument}, options);
    const auto start = std::chrono::steady_clock::now();
    if (c.message) {
      EXPECT_EQ(child.wait(c.deadline), 1) << child.err();
      const auto events = child.events();
      EXPECT_EQ(typesOf(events), (std::vector<std::string>{"loading", "error"})) << child.rawOut();
      if (events.size() == 2) {
        EXPECT_EQ(events[1]["code"], "model_load_failed");
        const std::string message = events[1].value("message", "");
        EXPECT_NE(message.find(*c.message), std::string::npos) << message;
      }
    } else {
      if (!child.waitForType("ready", 1, c.deadline)) {
        ADD_FAILURE() << "no \"ready\" within " << c.deadline.count() << " s: " << child.rawOut() << child.err();
        continue;
      }
      ASSERT_TRUE(child.write(kProbe));
      const auto left = c.deadline - (std::chrono::steady_clock::now() - start);
      EXPECT_TRUE(child.waitForType("end", 1, std::chrono::duration_cast<std::chrono::milliseconds>(left)));
      child.write("{\"type\":\"shutdown\"}\n");
      EXPECT_EQ(child.wait(60s), 0) << child.err();
      EXPECT_EQ(typesAfterReady(child.events()), (std::vector<std::string>{"start", "end"}));
    }
    EXPECT_LE(child.peakRssBytes(), c.maxRss) << "peak " << child.peakRssBytes() / kMiB << " MiB";
  }
  fs::remove_all(root);
}

// --- standard input of listen ----------------------------------------------------

std::vector<std::string> micServer(const std::string& dir) {
  return {"load-module module-pipe-source source_name=mic file=" + dir +
              "/mic.fifo format=s16le rate=16000 channels=1 "
              "source_properties=\"device.bus=usb device.description='USB Mic'\"",
          "set-default-source mic"};
}

TEST(HostileListenInput, Table) {
  std::optional<fs::path> model;
  if (!modelAvailable(model)) GTEST_SKIP() << "no test model, or this CPU cannot run the kernels";
  if (!pulseAudioAvailable()) GTEST_SKIP() << "no pulseaudio";
  testing::PulseServer server(micServer);

  // The benign run: a session stopped at once.
  long baseline = 0;
  {
    Child c({"listen", "--model-dir", model->string()}, bounded());
    ASSERT_TRUE(c.waitForType("start", 1, 300s)) << c.rawOut() << c.err();
    c.write("stop\n");
    ASSERT_EQ(c.wait(120s), 0) << c.err();
    baseline = c.peakRssBytes();
  }

  const size_t big = size_t{512} << 20;
  struct Case {
    const char* name;
    std::string after;  // what follows 512 MB without a line feed
    bool closeInput;
  };
  const Case cases[] = {
      {"then a line feed and stop", "\nstop\n", false},
      {"then the end of input", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Child child({"listen", "--model-dir", model->string()}, bounded());
    ASSERT_TRUE(child.waitForType("start", 1, 300s)) << child.rawOut() << child.err();
    ASSERT_TRUE(stream(child, big, [](size_t) { return std::string(1 << 20, 's'); }));
    ASSERT_TRUE(child.write(c.after));
    if (c.closeInput) child.closeInput();
    EXPECT_EQ(child.wait(120s), 0) << child.err();
    const auto types = typesOf(child.events());
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), "end");
    EXPECT_EQ(std::count(types.begin(), types.end(), "error"), 0) << child.rawOut();
    EXPECT_LE(child.peakRssBytes(), baseline + 96 * kMiB)
        << "peak " << child.peakRssBytes() / kMiB << " MiB, benign run " << baseline / kMiB << " MiB";
  }
}

// --- signals at each phase -----------------------------------------------------

TEST(SignalsAtEachPhase, Table) {
  std::optional<fs::path> model;
  if (!modelAvailable(model)) GTEST_SKIP() << "no test model, or this CPU cannot run the kernels";

  enum class Phase { loading, ready, midPass, stdoutBlocked };
  struct Case {
    const char* name;
    const char* command;
    Phase phase;
    int signo;
    std::vector<std::string> typesAfterLoading;  // JSON events after "loading"
  };
  const Case cases[] = {
      {"serve, SIGTERM while the model loads", "serve", Phase::loading, SIGTERM, {}},
      {"listen, SIGINT while the model loads", "listen", Phase::loading, SIGINT, {}},
      {"serve, SIGINT right after ready", "serve", Phase::ready, SIGINT, {"ready"}},
      {"serve, SIGTERM during a decode pass", "serve", Phase::midPass, SIGTERM, {"ready", "start", "end"}},
      {"serve, standard output blocked, SIGTERM twice", "serve", Phase::stdoutBlocked, SIGTERM, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::PulseServer> server;
    if (std::string(c.command) == "listen") {
      if (!pulseAudioAvailable()) continue;
      server.emplace(micServer);
    }
    ProgramChildOptions options = bounded();
    options.canBlockStdout = c.phase == Phase::stdoutBlocked;
    Child child({c.command, "--model-dir", model->string()}, options);
    switch (c.phase) {
      case Phase::loading:
        ASSERT_TRUE(child.waitForType("loading", 1, 120s)) << child.err();
        child.signal(c.signo);
        break;
      case Phase::ready:
        ASSERT_TRUE(child.waitForType("ready", 1, 300s)) << child.err();
        child.signal(c.signo);
        break;
      case Phase::midPass:
        ASSERT_TRUE(child.waitForType("ready", 1, 300s)) << child.err();
        // 2 s of audio at once: the first pass starts as soon as it arrives.
        ASSERT_TRUE(child.write("{\"type\":\"start_pcm\"}\n" + pcmLine("pcm", tone(32000))));
        ASSERT_TRUE(child.waitForType("start", 1, 60s));
        std::this_thread::sleep_for(300ms);
        child.signal(c.signo);
        break;
      case Phase::stdoutBlocked:
        ASSERT_TRUE(child.waitForType("ready", 1, 300s)) << child.err();
        ASSERT_TRUE(child.write("{\"type\":\"start_pcm\"}\n"));
        ASSERT_TRUE(child.waitForType("start", 1, 60s));
        // The session's "end" cannot be written: the first request waits for
        // it for ever; the second must end the process at once.
        child.blockStdout();
        child.signal(c.signo);
        std::this_thread::sleep_for(500ms);
        child.signal(c.signo);
        break;
    }
    EXPECT_EQ(child.wait(30s), 0) << child.err();
    if (c.phase == Phase::stdoutBlocked) continue;  // its output is the filler
    auto types = typesOf(child.events());
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "loading");
    types.erase(types.begin());
    std::erase(types, "level");
    std::erase(types, "result");  // partial results of the pass, never a final one
    // A small model can finish loading before a signal sent at "loading"
    // arrives; "ready" is then rightly written before the process ends.
    if (c.phase == Phase::loading && types == std::vector<std::string>{"ready"}) types.clear();
    EXPECT_EQ(types, c.typesAfterLoading) << child.rawOut();
    for (const auto& e : child.events()) EXPECT_NE(e.value("isFinal", false), true) << e.dump();
  }
}

}  // namespace
}  // namespace brintle::clitest
