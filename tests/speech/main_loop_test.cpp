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

}  // namespace
}  // namespace brintle::speech
