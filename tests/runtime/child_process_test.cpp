// ChildProcess with real child processes (/bin/sh scripts): line reading,
// input that outgrows the pipe, exit statuses, signals, environment,
// process groups; RestartBackoff's delays.
#include "runtime/child_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <string>
#include <vector>

namespace brintle::runtime {
namespace {

using namespace std::chrono_literals;

// Overwrites just program and args, so the environment, process group and error settings of a
// launch passed in stay in force. The launch is a copy, so the caller's object does not change.
std::unique_ptr<ChildProcess> sh(const std::string& script, ChildLaunch launch = {}) {
  launch.program = "/bin/sh";
  launch.args = {"-c", script};
  return ChildProcess::spawn(launch);
}

// Reads (and writes pending input) until the child's output ends.
std::vector<std::string> drain(ChildProcess& c) {
  std::vector<std::string> lines;
  // The deadline keeps a child that holds its output open from hanging the test; the lines read so
  // far are then returned and the caller's comparison fails.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!c.outputEnded() && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> fds{{c.outputFd(), POLLIN, 0}};
    // The input end is polled just while something is queued. A pipe with room is writable at
    // once, so polling it idle would turn this loop into a busy one.
    if (c.hasPendingInput() && c.inputFd() >= 0) fds.push_back({c.inputFd(), POLLOUT, 0});
    poll(fds.data(), fds.size(), 100);
    c.flushInput();
    for (auto& l : c.readLines()) lines.push_back(std::move(l));
  }
  return lines;
}

TEST(ChildProcess, LinesIncludingCarriageReturnAndUnterminatedLast) {
  // The raw string leaves the backslashes for printf to interpret. The bytes hold three newlines
  // and an unterminated tail, hence four lines, the third one empty.
  auto c = sh(R"(printf 'one\ntwo\r\n\nthree')");
  EXPECT_EQ(drain(*c), (std::vector<std::string>{"one", "two", "", "three"}));
  auto status = c->waitFor(5s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

TEST(ChildProcess, InputLargerThanThePipeIsWrittenWithoutBlocking) {
  auto c = sh("sleep 0.3; wc -c");
  // A Linux pipe usually holds 64 KiB, so 300000 bytes cannot fit while the child sleeps and the
  // rest has to be queued in the parent.
  const std::string big(300000, 'x');
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->write(big));
  EXPECT_TRUE(c->writeLine("tail"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 200ms);  // the child is still asleep
  EXPECT_TRUE(c->hasPendingInput());
  c->closeInput();           // takes effect once everything is written
  // The descriptor stays open because bytes are still queued; closing it now would cut the input
  // short.
  EXPECT_GE(c->inputFd(), 0);
  const auto lines = drain(*c);
  ASSERT_EQ(lines.size(), 1u);
  // The extra 5 are "tail" and its newline, so wc must count 300005.
  EXPECT_EQ(std::stoul(lines[0]), big.size() + 5);
  EXPECT_LT(c->inputFd(), 0);
  EXPECT_FALSE(c->write("more"));  // closed
}

TEST(ChildProcess, PendingInputHasALimit) {
  auto c = sh("exec sleep 5");
  // Four quarters add up to exactly the limit and must be accepted. What the pipe itself absorbs
  // may let a few more through, but ten must not fit.
  const std::string chunk(ChildProcess::kMaxPendingInput / 4, 'y');
  int accepted = 0;
  while (accepted < 10 && c->write(chunk)) ++accepted;
  EXPECT_GE(accepted, 4);
  EXPECT_LT(accepted, 10);
  EXPECT_TRUE(c->sendSignal(SIGKILL));
}

TEST(ChildProcess, ExitStatusesAndSignals) {
  auto exits = sh("exit 3");
  drain(*exits);
  auto s = exits->waitFor(5s);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->code, 3);
  EXPECT_EQ(s->shellStatus(), 3);
  EXPECT_EQ(s->describe(), "exit status 3");

  // The parent ignores SIGTERM; the child must not inherit that.
  auto old = ::signal(SIGTERM, SIG_IGN);
  // The echo shows that the script is running before the signal is sent, and exec puts sleep in
  // the shell's place, so the signal reaches the process that is being waited for.
  auto sleeper = sh("echo up; exec sleep 30");
  ::signal(SIGTERM, old);
  std::vector<std::string> first;
  while (first.empty()) {
    pollfd p{sleeper->outputFd(), POLLIN, 0};
    poll(&p, 1, 1000);
    first = sleeper->readLines();
  }
  EXPECT_TRUE(sleeper->running());
  EXPECT_TRUE(sleeper->sendSignal(SIGTERM));
  s = sleeper->waitFor(5s);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->signaled);
  EXPECT_EQ(s->signal, SIGTERM);
  // Shells report death by a signal as 128 plus its number, here 128 + 15 = 143.
  EXPECT_EQ(s->shellStatus(), 128 + SIGTERM);
  EXPECT_NE(s->describe().find("signal 15"), std::string::npos);
  EXPECT_FALSE(sleeper->sendSignal(SIGTERM));  // reaped
}

TEST(ChildProcess, BrokenPipeIsAnErrorNotADeath) {
  // The child closes its standard input before anything is written. Writing to a pipe without a
  // reader raises SIGPIPE, which by default would kill the test process itself.
  auto c = sh("exec 0<&-; echo closed; sleep 0.2");
  drain(*c);
  bool ok = true;
  for (int i = 0; i < 10 && ok; ++i) ok = c->writeLine("hello");
  EXPECT_FALSE(ok);
  EXPECT_TRUE(c->waitFor(5s));
}

TEST(ChildProcess, EnvironmentProcessGroupAndCapturedErrors) {
  ChildLaunch launch;
  launch.environment = {{"BRINTLE_CHILD_TEST", "forty two"}, {"PATH", "/usr/bin:/bin"}};
  launch.ownProcessGroup = true;
  launch.errorOutput = ChildLaunch::ErrorOutput::Capture;
  // Field 5 of /proc/<pid>/stat is the process group. Cutting at blanks works because the command
  // name in field 2 has none.
  auto c = sh(R"(echo "$BRINTLE_CHILD_TEST"; echo "$PATH"; cut -d' ' -f5 /proc/$$/stat; echo oops >&2)", launch);
  const auto lines = drain(*c);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "forty two");
  EXPECT_EQ(lines[1], "/usr/bin:/bin");
  EXPECT_EQ(lines[2], std::to_string(c->pid()));  // leads its own group
  c->waitFor(5s);
  EXPECT_EQ(c->takeError(), "oops\n");
}

TEST(ChildProcess, OverlongLineIsDroppedWhole) {
  // The 5000000 letters and the newline from the bare echo form one line. Neither its start nor
  // its tail may turn up between the two neighbours.
  auto c = sh("echo before; head -c 5000000 /dev/zero | tr '\\000' a; echo; echo after");
  EXPECT_EQ(drain(*c), (std::vector<std::string>{"before", "after"}));
}

// A child that floods its output (`yes`) cannot hold the reader: each call
// with a budget returns after about that much, the lines whole.
TEST(ChildProcess, ReadingWithABudgetReturnsWhileTheChildFloods) {
  auto c = sh("exec yes");
  size_t lines = 0;
  for (int turn = 0; turn < 20; ++turn) {
    pollfd p{c->outputFd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1);
    const std::vector<std::string> got = c->readLines(64u << 10);
    // Each line is "y" and a newline, so 65536 bytes hold 32768 lines; one more may be completed
    // by a byte left from the call before.
    EXPECT_LE(got.size(), (64u << 10) / 2 + 1);
    for (const std::string& l : got) ASSERT_EQ(l, "y");
    lines += got.size();
  }
  EXPECT_GT(lines, 0u);
  ASSERT_TRUE(c->sendSignal(SIGKILL));
}

TEST(ChildProcess, MissingProgramThrows) {
  ChildLaunch launch;
  launch.program = "/nonexistent/brintle-program";
  EXPECT_THROW(ChildProcess::spawn(launch), ChildProcessError);
  launch.program = "brintle-no-such-program-on-path";
  EXPECT_THROW(ChildProcess::spawn(launch), ChildProcessError);
}

TEST(ChildProcess, DestructionKillsARunningChild) {
  pid_t pid;
  {
    auto c = sh("exec sleep 30");
    pid = c->pid();
  }
  // Signal 0 delivers nothing and just asks whether the pid exists. A killed but unreaped child
  // would still exist, so this checks both steps.
  EXPECT_NE(::kill(pid, 0), 0);  // gone and reaped
}

TEST(RestartBackoff, DoublesToTheMaximumAndResetsAfterAHealthyRun) {
  using Clock = RestartBackoff::Clock;
  RestartBackoff b(1s, 8s, 30s);
  // Times are passed in by hand, so the test covers half a minute of runs without sleeping.
  Clock::time_point t{};
  std::vector<Clock::duration> got;
  for (int i = 0; i < 6; ++i) {
    b.started(t);
    t += 1s;
    got.push_back(b.ended(t));
  }
  EXPECT_EQ(got, (std::vector<Clock::duration>{1s, 2s, 4s, 8s, 8s, 8s}));
  b.started(t);
  // A run of exactly 30 s already counts as healthy, so the delay falls from 8 s back to 1 s.
  t += 30s;
  EXPECT_EQ(b.ended(t), 1s);
}

}  // namespace
}  // namespace brintle::runtime
