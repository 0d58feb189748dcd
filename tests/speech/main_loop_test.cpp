#include "speech/main_loop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

namespace brintle::speech {
namespace {

using namespace std::chrono_literals;

TEST(MainLoop, RunsPostedDelayedAndReadableWorkOnItsThreadAndStops) {
  auto loop = MainLoop::create();
  std::vector<std::string> order;
  const auto loopThread = std::this_thread::get_id();
  bool allOnLoop = true;
  auto note = [&](const char* what) {
    allOnLoop = allOnLoop && std::this_thread::get_id() == loopThread;
    order.push_back(what);
  };
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  loop->watchReadable(p[0], [&] {
    char c;
    ASSERT_EQ(read(p[0], &c, 1), 1);
    note("readable");
    loop->schedule(30ms, [&] {
      note("late");
      loop->stop();
    });
  });
  auto cancelled = loop->schedule(10ms, [&] { note("cancelled"); });
  loop->schedule(20ms, [&] { note("delayed"); });
  cancelled->cancel();
  std::thread other([&] {
    loop->post([&] { note("posted"); });
    ASSERT_EQ(write(p[1], "x", 1), 1);
  });
  loop->run();
  other.join();
  EXPECT_TRUE(allOnLoop);
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order.back(), "late");
  EXPECT_EQ(std::count(order.begin(), order.end(), "cancelled"), 0);
  close(p[0]);
  close(p[1]);
}

TEST(MainLoop, StopBeforeRunReturnsAtOnce) {
  auto loop = MainLoop::create();
  loop->schedule(3600s, [] {});
  loop->stop();
  loop->run();  // does not wait for the hour-long task
  SUCCEED();
}

// A watched descriptor's writability counts only while it is wanted.
TEST(MainLoop, WritableIsWatchedOnlyWhileWanted) {
  auto loop = MainLoop::create();
  int p[2];
  ASSERT_EQ(pipe(p), 0);  // the write end is writable at once; nothing is ever readable on it
  bool wanted = false;
  int calls = 0, callsBeforeWanted = -1;
  loop->watchReadable(p[1], [&] {
    ++calls;
    wanted = false;
    loop->stop();
  }, [&] { return wanted; });
  // The loop waits (in poll) before this runs: a writable end that counted
  // without being wanted would have been handled by then.
  loop->schedule(20ms, [&] {
    callsBeforeWanted = calls;
    wanted = true;
  });
  loop->run();
  EXPECT_EQ(callsBeforeWanted, 0);
  EXPECT_EQ(calls, 1);
  close(p[0]);
  close(p[1]);
}

}  // namespace
}  // namespace brintle::speech
