// The brintle-dictate program as a process: its options and exit statuses,
// and its process plumbing with stand-in children (fake_children.py, which
// speak the back ends' protocol and record what they receive): a dictation
// typed end to end, a recogniser that crashes and is restarted, an orderly
// shutdown on SIGTERM/SIGINT and at the end of the desktop session;
// hostile input (bytes that are not UTF-8, a FIFO or a device as the
// configuration, a child flooding its output through a grandchild that
// outlives it); desktop notifications through a private session bus.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "dictate/notification_bus.h"
#include "runtime/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brintle::runtime::ChildProcess;
using brintle::runtime::ChildLaunch;
using brintle::runtime::ExitStatus;

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class DictateProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/brintle-dictate-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir / "model");
    fs::create_directories(dir / "xdg");
    fs::create_directories(dir / "run");
    fake = envOr("BRINTLE_SOURCE_DIR", ".") + "/tests/dictate/fake_children.py";
  }
  void TearDown() override {
    host.reset();
    fs::remove_all(dir);
  }

  // Starts brintle-dictate with the stand-in children.
  void start(std::vector<std::string> args, const std::string& display = "testhost:0") {
    ChildLaunch launch;
    launch.program = envOr("BRINTLE_DICTATE_BIN", "brintle-dictate");
    args.insert(args.end(), {"--speech-program", fake, "--mlx-program", fake, "--verbose"});
    launch.args = args;
    launch.environment = {{"FAKE_DIR", dir.string()}, {"DISPLAY", display},
                          {"XDG_CONFIG_HOME", (dir / "xdg").string()}, {"XDG_STATE_HOME", (dir / "state").string()},
                          // the instance lock and the control socket, apart from other tests' hosts
                          {"XDG_RUNTIME_DIR", (dir / "run").string()}};
    launch.environment.insert(launch.environment.end(), extraEnv.begin(), extraEnv.end());
    launch.errorOutput = ChildLaunch::ErrorOutput::Capture;
    host = ChildProcess::spawn(launch);
  }
  // Collects the host's standard error until `pred` holds.
  bool waitUntil(const std::function<bool()>& pred, std::chrono::seconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pump(20ms);
    }
    return true;
  }
  void pump(std::chrono::milliseconds d) {
    if (host->errorFd() >= 0) {
      pollfd p{host->errorFd(), POLLIN, 0};
      poll(&p, 1, int(d.count()));
    } else {
      std::this_thread::sleep_for(d);
    }
    err += host->takeError();
    host->readLines();
  }
  std::optional<ExitStatus> finish(std::chrono::seconds limit = 20s) {
    waitUntil([&] { return host->exitStatus().has_value() || host->tryWait().has_value(); }, limit);
    err += host->takeError();
    return host->exitStatus();
  }
  std::string file(const char* name) { return readFile(dir / name); }
  void tap() { std::ofstream(dir / "taps", std::ios::app) << "double_tap\n"; }
  // Double taps until the `n`th dictation shows its partial text (taps while
  // the model loads or the last text is typed are ignored).
  void startDictation(size_t n) {
    ASSERT_TRUE(waitUntil([&] {
      tap();
      pump(300ms);
      return count(file("overlay"), R"("state":"listening","text":"partial words")") >= n;
    })) << err;
  }
  bool logged(const char* part) { return file("log").find(part) != std::string::npos; }

  fs::path dir;
  std::string fake;
  std::unique_ptr<ChildProcess> host;
  std::string err;
  std::vector<std::pair<std::string, std::string>> extraEnv;
};

// Runs brintle-dictate to its end with these arguments and environment.
std::pair<ExitStatus, std::string> runToEnd(const std::vector<std::string>& args,
                                            std::vector<std::pair<std::string, std::string>> env) {
  ChildLaunch launch;
  launch.program = envOr("BRINTLE_DICTATE_BIN", "brintle-dictate");
  launch.args = args;
  launch.environment = std::move(env);
  launch.errorOutput = ChildLaunch::ErrorOutput::Capture;
  auto c = ChildProcess::spawn(launch);
  std::string out;
  while (!c->outputEnded()) {
    pollfd p{c->outputFd(), POLLIN, 0};
    poll(&p, 1, 100);
    for (auto& l : c->readLines()) out += l + "\n";
  }
  auto status = c->waitFor(10s);
  return {status.value_or(ExitStatus{-1}), out + c->takeError()};
}

TEST_F(DictateProgram, HelpVersionAndConfigurationErrors) {
  const std::pair<std::string, std::string> env[] = {{"XDG_CONFIG_HOME", (dir / "xdg").string()},
                                                     {"DISPLAY", ":0"}};
  auto [status, out] = runToEnd({"--help"}, {env[0], env[1]});
  EXPECT_EQ(status.shellStatus(), 0);
  EXPECT_NE(out.find("Usage: brintle-dictate"), std::string::npos) << out;
  std::tie(status, out) = runToEnd({"--version"}, {env[0], env[1]});
  EXPECT_EQ(status.shellStatus(), 0);
  EXPECT_EQ(out.rfind("brintle-dictate ", 0), 0u) << out;

  std::tie(status, out) = runToEnd({"--variant", "3b"}, {env[0], env[1]});
  EXPECT_EQ(status.shellStatus(), 2);
  EXPECT_NE(out.find("[brintle-dictate] --variant must be"), std::string::npos) << out;

  fs::create_directories(dir / "xdg" / "brintle-dictate");
  std::ofstream(dir / "xdg" / "brintle-dictate" / "config.json") << R"({"enter": "always"})";
  std::tie(status, out) = runToEnd({}, {env[0], env[1]});
  EXPECT_EQ(status.shellStatus(), 2);
  EXPECT_NE(out.find("\"enter\" must be true or false"), std::string::npos) << out;
  fs::remove(dir / "xdg" / "brintle-dictate" / "config.json");

  std::tie(status, out) = runToEnd({"--speech-program", fake}, {env[0], {"DISPLAY", ""}});
  EXPECT_EQ(status.shellStatus(), 1);
  EXPECT_NE(out.find("DISPLAY is not set"), std::string::npos) << out;
}

TEST_F(DictateProgram, ModelDictationIsTypedAndSigtermShutsDownInOrder) {
  start({"--model-dir", (dir / "model").string(), "--locale", "en-US"});
  ASSERT_TRUE(waitUntil([&] { return file("overlay").find(R"("cmd":"hide")") != std::string::npos; })) << err;
  EXPECT_NE(file("overlay").find(R"("state":"loading")"), std::string::npos);
  for (int round = 1; round <= 2; ++round) {
    startDictation(round);
    tap();
    ASSERT_TRUE(waitUntil([&] { return count(file("typed"), "final words from serve") == size_t(round); })) << err;
  }
  EXPECT_EQ(file("typed"), "final words from servefinal words from serve");
  ASSERT_TRUE(waitUntil([&] { return count(err, "typed 22 characters") == 2; })) << err;
  EXPECT_NE(err.find("final text: \"final words from serve\""), std::string::npos);

  // A second instance for the same display leaves at once.
  auto [second, secondErr] = runToEnd({"--speech-program", fake},
                                        {{"DISPLAY", "testhost:0"}, {"XDG_RUNTIME_DIR", (dir / "run").string()}});
  EXPECT_EQ(second.shellStatus(), 0);
  EXPECT_NE(secondErr.find("already running for display testhost:0"), std::string::npos) << secondErr;

  ASSERT_TRUE(host->sendSignal(SIGTERM));
  auto status = finish();
  ASSERT_TRUE(status) << err;
  EXPECT_EQ(status->shellStatus(), 0) << err;
  for (const char* line : {"serve shutdown", "serve exit", "hotkey exit", "overlay exit"})
    EXPECT_TRUE(logged(line)) << line << "\n" << file("log");
  const std::string overlay = file("overlay");
  EXPECT_EQ(overlay.substr(overlay.rfind('{')), "{\"cmd\":\"hide\"}\n");
}

TEST_F(DictateProgram, CrashedRecognizerIsRestartedAndSigintStops) {
  std::ofstream(dir / "serve-crash") << "";
  start({"--model-dir", (dir / "model").string()});
  ASSERT_TRUE(waitUntil([&] { return file("overlay").find(R"("cmd":"hide")") != std::string::npos; })) << err;
  tap();
  ASSERT_TRUE(waitUntil([&] { return err.find("error: serve: child_exited: killed by signal 9") != std::string::npos; }))
      << err;
  ASSERT_TRUE(waitUntil([&] { return count(file("log"), "serve start") == 2; })) << err;
  EXPECT_NE(err.find("restarting serve in 1000 ms"), std::string::npos) << err;
  // Ready again after the back-off: the next dictation is typed.
  startDictation(1);
  tap();
  ASSERT_TRUE(waitUntil([&] { return file("typed") == "final words from serve"; })) << err;

  ASSERT_TRUE(host->sendSignal(SIGINT));
  auto status = finish();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->shellStatus(), 0) << err;
  EXPECT_TRUE(logged("serve shutdown"));
}

TEST_F(DictateProgram, SystemRecognizerAndEndOfDesktopSession) {
  // A local display whose socket the test listens on, as an X server would.
  std::error_code ec;
  fs::create_directories("/tmp/.X11-unix", ec);
  const std::string digits = std::to_string(7000 + int(getpid() % 1000));
  const fs::path socket = fs::path("/tmp/.X11-unix") / (std::string("X") += digits);
  fs::remove(socket, ec);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listener, 8) != 0) {
    close(listener);
    GTEST_SKIP() << "cannot listen on " << socket;
  }

  start({"--locale", "en-US"}, std::string(":") += digits);
  ASSERT_TRUE(waitUntil([&] { return logged("hotkey start"); })) << err;
  tap();
  ASSERT_TRUE(waitUntil([&] { return logged("listen start --locale en-US"); })) << err;
  tap();
  ASSERT_TRUE(waitUntil([&] { return file("typed") == "final words from listen"; })) << err;
  EXPECT_TRUE(logged("listen stop"));

  // While the display lives, a hotkey that ends is an error and restarted.
  std::ofstream(dir / "taps", std::ios::app) << "exit\n";
  ASSERT_TRUE(waitUntil([&] { return count(file("log"), "hotkey start") == 2; })) << err;
  EXPECT_NE(err.find("error: hotkey: child_exited: exit status 1"), std::string::npos) << err;

  // The server goes away and leaves its socket file behind, as after a
  // crash; the hotkey ends again: the session is over.
  close(listener);
  ASSERT_TRUE(fs::exists(socket));
  std::ofstream(dir / "taps", std::ios::app) << "exit\n";
  auto status = finish();
  fs::remove(socket, ec);
  ASSERT_TRUE(status) << err << file("log") << file("taps") << file("taps-consumed");
  EXPECT_EQ(status->shellStatus(), 0) << err;
  EXPECT_NE(err.find("the desktop session has ended"), std::string::npos) << err;
  EXPECT_TRUE(logged("overlay exit"));
}

// Bytes that are not UTF-8, control characters and files that never end:
// a configuration error on one readable line (exit 2), never an abort or a
// hang.
TEST_F(DictateProgram, HostileConfigurationInput) {
  fs::create_directories(dir / "xdg" / "brintle-dictate");
  const fs::path defaultFile = dir / "xdg" / "brintle-dictate" / "config.json";
  const fs::path oddHome = dir / "h\xff";
  fs::create_directories(oddHome / ".config" / "brintle-dictate");
  std::ofstream(oddHome / ".config" / "brintle-dictate" / "config.json") << R"({"locale": 7})";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::function<void()> prepare;
    std::string mentions;
  };
  const std::pair<std::string, std::string> xdg{"XDG_CONFIG_HOME", (dir / "xdg").string()};
  const Case cases[] = {
      {"variant", {"--variant", "\xff"}, {xdg}, nullptr, "--variant must be"},
      {"locale", {"--locale", "en\xff"}, {xdg}, nullptr, "--locale is not valid UTF-8"},
      {"option name", {"--\xff"}, {xdg}, nullptr, "unknown option"},
      {"home", {}, {{"HOME", oddHome.string()}, {"XDG_CONFIG_HOME", ""}}, nullptr, "\"locale\" must be a text"},
      {"config folder", {"--config", (oddHome / ".config" / "brintle-dictate" / "config.json").string()}, {xdg},
       nullptr, "\"locale\" must be a text"},
      {"FIFO at the default path", {}, {xdg}, [&] { mkfifo(defaultFile.c_str(), 0600); }, "not a regular file"},
      {"FIFO named", {"--config", defaultFile.string()}, {xdg}, nullptr, "not a regular file"},
      {"/dev/zero", {"--config", "/dev/zero"}, {xdg}, [&] { fs::remove(defaultFile); }, "not a regular file"},
      {"key with a line feed", {}, {xdg},
       [&] { std::ofstream(defaultFile) << "{\"en\\nter\\u001b[31m\": true}"; }, "is not a known key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.prepare) c.prepare();
    auto env = c.env;
    env.push_back({"DISPLAY", "testhost:0"});
    env.push_back({"DBUS_SESSION_BUS_ADDRESS", ""});
    const auto [status, out] = runToEnd(c.args, env);
    EXPECT_EQ(status.shellStatus(), 2) << out;
    EXPECT_NE(out.find(c.mentions), std::string::npos) << out;
    // One line for the error, one pointing to --help; no raw escape bytes.
    EXPECT_EQ(count(out, "\n"), 2u) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;
  }
}

TEST_F(DictateProgram, UnreachableDisplayIsAStartFailure) {
  // A display number nothing listens on.
  std::string display;
  for (int n = 7900; n < 8000 && display.empty(); ++n) {
    if (!fs::exists(std::string("/tmp/.X11-unix/X") + std::to_string(n))) display = std::string(":") + std::to_string(n);
  }
  const auto [status, out] =
      runToEnd({"--speech-program", fake}, {{"DISPLAY", display}, {"XDG_CONFIG_HOME", (dir / "xdg").string()}});
  EXPECT_EQ(status.shellStatus(), 1) << out;
  EXPECT_NE(out.find("cannot reach the X display " + display), std::string::npos) << out;
}

// A child that floods its output through a grandchild (`yes`) that keeps the
// output open after the child has ended: the host still sees the stop
// double tap, reaps the child, types its final text, kills the grandchild
// with the child's process group and ends on SIGTERM.
TEST_F(DictateProgram, FloodingChildAndItsLeftoverGrandchild) {
  std::ofstream(dir / "listen-flood") << "";
  start({"--locale", "en-US"});
  ASSERT_TRUE(waitUntil([&] { return logged("hotkey start"); })) << err;
  tap();
  ASSERT_TRUE(waitUntil([&] { return fs::exists(dir / "yes-pid") && logged("listen start"); })) << err;
  std::this_thread::sleep_for(500ms);  // flooding meanwhile
  tap();
  ASSERT_TRUE(waitUntil([&] { return logged("listen stop"); }, 60s)) << err;
  ASSERT_TRUE(waitUntil([&] { return file("typed") == "final words from listen"; }, 60s)) << err;
  const pid_t yes = std::stoi(file("yes-pid"));
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(yes) + "/stat");
    std::string pid, name, state;
    return !(stat >> pid >> name >> state) || state == "Z";
  };
  EXPECT_TRUE(waitUntil(gone, 30s)) << "yes (" << yes << ") still runs";
  ASSERT_TRUE(host->sendSignal(SIGTERM));
  auto status = finish(30s);
  ASSERT_TRUE(status) << err;
  EXPECT_EQ(status->shellStatus(), 0) << err;
}

// A model that does not load is not loaded again until its directory
// changes; the message names the directory, not the model's internal name.
TEST_F(DictateProgram, BrokenModelWaitsForItsDirectoryToChange) {
  std::ofstream(dir / "serve-broken") << "";
  start({"--model-dir", (dir / "model").string()});
  ASSERT_TRUE(waitUntil([&] { return err.find("error: serve: model_load_failed") != std::string::npos; })) << err;
  ASSERT_TRUE(waitUntil([&] { return err.find("loaded again when its directory") != std::string::npos; })) << err;
  // (the stand-in panel writes its file when it gets to it)
  EXPECT_TRUE(waitUntil([&] { return file("overlay").find("The model in " + (dir / "model").string()) != std::string::npos; }))
      << file("overlay");
  EXPECT_EQ(file("overlay").find("morvick"), std::string::npos) << file("overlay");
  // Well past the first restart delays: no new attempt.
  for (int i = 0; i < 20; ++i) pump(200ms);
  EXPECT_EQ(count(file("log"), "serve start"), 1u) << file("log");

  fs::remove(dir / "serve-broken");
  std::ofstream(dir / "model" / "config.json") << "{}";
  ASSERT_TRUE(waitUntil([&] { return count(file("log"), "serve start") == 2; })) << err;
  ASSERT_TRUE(waitUntil([&] { return err.find("the speech model is ready") != std::string::npos; })) << err;
  ASSERT_TRUE(host->sendSignal(SIGTERM));
  auto status = finish();
  ASSERT_TRUE(status) << err;
  EXPECT_EQ(status->shellStatus(), 0) << err;
}

// What the panel cannot show for long goes to the desktop's notification
// service: a configuration error and a missing program at start.
TEST_F(DictateProgram, StartFailuresAreNotified) {
  if (!brintle::testing::haveNotificationParts()) GTEST_SKIP() << "dbus-daemon or python3-dbus missing";
  brintle::testing::NotificationBus bus(dir);
  ASSERT_TRUE(bus.ready());
  const std::pair<std::string, std::string> env[] = {
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"XDG_CONFIG_HOME", (dir / "xdg").string()},
      {"DISPLAY", "testhost:0"}};
  auto [status, out] = runToEnd({"--variant", "9b"}, {env[0], env[1], env[2]});
  EXPECT_EQ(status.shellStatus(), 2) << out;
  std::tie(status, out) = runToEnd({"--speech-program", (dir / "missing").string()}, {env[0], env[1], env[2]});
  EXPECT_EQ(status.shellStatus(), 1) << out;
  const auto got = bus.received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["summary"], "Dictation not started: configuration error");
  EXPECT_NE(got[0]["body"].get<std::string>().find("--variant must be"), std::string::npos) << got[0];
  EXPECT_EQ(got[0]["urgency"], 2);
  EXPECT_EQ(got[1]["summary"], "Dictation not started");
  EXPECT_NE(got[1]["body"].get<std::string>().find("cannot run brintle-speech"), std::string::npos) << got[1];
}

}  // namespace
