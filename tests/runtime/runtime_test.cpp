/*
 * Checks the small building blocks of the runtime one after another: lenient base64, Unicode
 * splitting and repair, the serial queue and semaphore, and JSON going out and coming in. The text
 * and JSON reading parts feed literals or tables to free functions and compare the results. The
 * queue parts run real worker threads and read plain variables after drain or sync has returned.
 * The output parts install a shared sink through OutputCapture, so emitted lines land in a vector
 * and two captures must not be active at once.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/base64.h"
#include "runtime/json_input.h"
#include "runtime/json_output.h"
#include "runtime/semaphore.h"
#include "runtime/serial_queue.h"
#include "runtime/unicode.h"

namespace brintle::runtime {
namespace {

using namespace std::chrono_literals;

// --- base64 -----------------------------------------------------------------

TEST(Base64Lenient, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::vector<uint8_t>> expected;
  };
  using B = std::vector<uint8_t>;
  // Characters outside the alphabet are dropped before the text is grouped in fours, so "f w = ="
  // still forms one group. Input with nothing left after that decodes to an empty vector, whereas
  // a broken group or wrong padding gives nullopt; callers can tell "no data" from "bad data".
  const Case cases[] = {
      {"empty", "", B{}},
      {"plain", "AID/fw==", B{0x00, 0x80, 0xff, 0x7f}},
      {"one pad", "AAE=", B{0x00, 0x01}},
      {"no pad", "AAEC", B{0x00, 0x01, 0x02}},
      {"line breaks and blanks skipped", "AI\r\nD/\n f w = =", B{0x00, 0x80, 0xff, 0x7f}},
      {"foreign characters skipped", "A*I!D-/f_w==", B{0x00, 0x80, 0xff, 0x7f}},
      {"only foreign characters", "*** ---", B{}},
      {"incomplete group", "AAA", std::nullopt},
      {"single character", "A", std::nullopt},
      {"data after padding", "AA==AAAA", std::nullopt},
      {"three pads", "A===", std::nullopt},
      {"pad in the middle", "A=AA", std::nullopt},
      {"two groups", "AAECAwQF", B{0, 1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeBase64Lenient(c.text), c.expected) << c.name;
}

TEST(Base64Lenient, RoundTripsEveryLength) {
  std::vector<uint8_t> bytes;
  // The check comes before the push, so round n tests exactly n bytes. Lengths 0 to 63 cover all
  // three remainders modulo 3, and with them no pad, one pad and two pads.
  for (int n = 0; n < 64; ++n) {
    EXPECT_EQ(decodeBase64Lenient(encodeBase64(bytes.data(), bytes.size())), bytes) << n;
    // The cast wraps modulo 256, for example 7 * 37 + 11 = 270 becomes 14, so the bytes vary over
    // the whole range.
    bytes.push_back(static_cast<uint8_t>(n * 37 + 11));
  }
}

// --- unicode ----------------------------------------------------------------

TEST(Unicode, TrimAndClassify) {
  // The blank between x and y stays, since trimming works from the two ends and stops at the first
  // other character.
  EXPECT_EQ(trimWhitespaceAndNewlines(" \t\n\r\v\f\u0085\u00a0\u2028\u2029\u3000x y\u2009 "), "x y");
  EXPECT_EQ(trimWhitespaceAndNewlines(""), "");
  EXPECT_EQ(trimWhitespaceAndNewlines(" \n "), "");
  // A newline is not horizontal whitespace. It stops the trim at the right end, so the blank in
  // front of it survives as well.
  EXPECT_EQ(trimHorizontalWhitespace("\t a \n"), "a \n");
  EXPECT_TRUE(isLetterOrNumber(U'a'));
  EXPECT_TRUE(isLetterOrNumber(U'東'));
  EXPECT_TRUE(isLetterOrNumber(U'٣'));  // Arabic-Indic digit
  EXPECT_TRUE(isLetterOrNumber(U'Ⅷ'));  // letter number
  EXPECT_FALSE(isLetterOrNumber(U'.'));
  EXPECT_FALSE(isLetterOrNumber(U' '));
  EXPECT_FALSE(isLetterOrNumber(U'\u0301'));  // combining mark
  EXPECT_TRUE(isNewline(0x85));
  EXPECT_FALSE(isNewline(U' '));
}

TEST(Unicode, SplitNewlinesKeepsEmptyPieces) {
  // "\r\n" is one break, while "\n\n" is two with an empty piece between them. The break at the
  // very end leaves an empty last piece.
  EXPECT_EQ(splitNewlines("a\r\nb\rc\n\nd\u2028e\u0085"),
            (std::vector<std::string>{"a", "b", "c", "", "d", "e", ""}));
  EXPECT_EQ(splitNewlines(""), (std::vector<std::string>{""}));
  // The first "\r" stands alone and the second pairs with "\n", so two breaks give three empty
  // pieces.
  EXPECT_EQ(splitNewlines("\r\r\n"), (std::vector<std::string>{"", "", ""}));
}

TEST(Unicode, GraphemeClustersAndScalars) {
  const std::string eAcute = "e\u0301";
  const std::string flag = "\U0001F1E9\U0001F1EA";  // regional indicators D E
  // Three emoji tied together by zero-width joiners: five scalars that must come back as one
  // cluster. The flag is two scalars and likewise one cluster.
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  EXPECT_EQ(graphemeClusters("a" + eAcute + flag + family + "\r\n"),
            (std::vector<std::string>{"a", eAcute, flag, family, "\r\n"}));
  EXPECT_TRUE(graphemeClusters("").empty());
  // The invalid byte turns into one U+FFFD, and decoding picks up again at the next character.
  EXPECT_EQ(utf8Scalars("a\xffé"), (std::vector<char32_t>{U'a', 0xFFFD, U'é'}));
}

TEST(Unicode, Utf8ValidityAndRepair) {
  EXPECT_TRUE(isValidUtf8("plain é 東 \U0001F600"));
  EXPECT_FALSE(isValidUtf8("\xff"));
  EXPECT_FALSE(isValidUtf8("\xe6\x9d"));         // truncated
  EXPECT_FALSE(isValidUtf8("\xed\xa0\x80"));     // surrogate
  EXPECT_FALSE(isValidUtf8("\xc0\xaf"));         // overlong
  // The edges of each lead byte's range, alone and after a run of ASCII
  // longer than a word (checked eight bytes at a time).
  const std::pair<std::string, bool> edges[] = {
      {"\xf4\x8f\xbf\xbf", true},  {"\xf4\x90\x80\x80", false},  // U+10FFFF, above it
      {"\xed\x9f\xbf", true},      {"\xe0\x9f\xbf", false},       // U+D7FF, overlong 3-byte
      {"\xf0\x90\x80\x80", true},  {"\xf0\x8f\xbf\xbf", false},  // U+10000, overlong 4-byte
      {"\xc2\x80", true},           {"\xc1\xbf", false},            // U+0080, overlong 2-byte
      {"\x80", false},               {"\xf5\x80\x80\x80", false},  // lone continuation, bad lead
      {"\xe2\x82", false},          {"\xe2\x82\x28", false},       // truncated, bad continuation
      {"\xef\xbf\xbf", true},                                     // U+FFFF (a noncharacter, valid)
  };
  for (const auto& [bytes, valid] : edges) {
    EXPECT_EQ(isValidUtf8(bytes), valid) << testing::PrintToString(bytes);
    // Ten digits push the sequence past the first eight-byte word, so a check by words has to hand
    // over to the slower path at the right place.
    EXPECT_EQ(isValidUtf8("0123456789" + bytes), valid) << testing::PrintToString(bytes);
    // With text behind it, a truncated sequence meets an ordinary byte instead of the end of the
    // string, which is a separate way to fail.
    EXPECT_EQ(isValidUtf8("0123456789" + bytes + "abcdefghij"), valid) << testing::PrintToString(bytes);
  }
  // The literal is split because "\xffb" would be read as a single hexadecimal escape.
  EXPECT_EQ(repairUtf8("a\xff" "b"), "a\uFFFDb");
  EXPECT_EQ(repairUtf8("\xe6\x9d" "x"), "\uFFFDx");  // one replacement for the truncated sequence
  EXPECT_EQ(repairUtf8("ok"), "ok");
  EXPECT_EQ(toLower("AUTO Ä"), "auto ä");
}

// --- serial queue and semaphore --------------------------------------------

TEST(SerialQueue, RunsTasksInOrderOneAtATime) {
  SerialQueue q("test.order");
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlap{false};
  for (int i = 0; i < 200; ++i) {
    q.async([&, i] {
      // fetch_add returns the value from before, so anything but 0 means another task is inside at
      // the same moment.
      if (running.fetch_add(1) != 0) overlap = true;
      // The vector has no lock of its own; it relies on the queue running one task at a time.
      order.push_back(i);
      running.fetch_sub(1);
    });
  }
  // All tasks have finished when drain returns, which is what makes reading the vector from this
  // thread sound.
  q.drain();
  ASSERT_EQ(order.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(order[i], i);
  EXPECT_FALSE(overlap.load());
}

TEST(SerialQueue, SyncWaitsAndRethrows) {
  SerialQueue q("test.sync");
  bool ran = false;
  bool onQueue = false;
  q.sync([&] {
    ran = true;
    onQueue = q.isCurrent();
  });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(onQueue);
  EXPECT_FALSE(q.isCurrent());
  // The exception is thrown on the worker but has to surface in the thread that called sync.
  EXPECT_THROW(q.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
  // A throwing async task does not stop the queue.
  q.async([] { throw std::runtime_error("ignored"); });
  int after = 0;
  // This task is queued behind the throwing one, so its result shows that the worker survived.
  q.sync([&] { after = 1; });
  EXPECT_EQ(after, 1);
  EXPECT_EQ(q.label(), "test.sync");
}

TEST(SerialQueue, DestructionRunsQueuedTasks) {
  std::atomic<int> count{0};
  {
    SerialQueue q("test.drain");
    // Fifty tasks of at least 50 microseconds each take longer than queueing them, so the
    // destructor normally meets a backlog that it has to work off.
    for (int i = 0; i < 50; ++i) q.async([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        ++count;
      });
  }
  EXPECT_EQ(count.load(), 50);
}

TEST(SerialQueue, QueueReleasedFromItsOwnTaskFinishesCleanly) {
  // The last owner of a queue is dropped inside one of its tasks: the queue
  // is destroyed on its own worker, the task queued behind still runs, and
  // nothing touches freed memory.
  auto q = std::make_shared<SerialQueue>("test.self");
  auto go = std::make_shared<Semaphore>();
  auto later = std::make_shared<std::atomic<int>>(0);
  auto done = std::make_shared<Semaphore>();
  // The task owns a reference to its own queue; mutable is needed so that it can reset that
  // captured pointer.
  q->async([q2 = q, go, later]() mutable {
    // Holds the task until the test has dropped its own reference. Without this wait, q2 might not
    // be the last one.
    go->wait();
    ++*later;
    q2.reset();  // the last reference
  });
  // This task captures no reference to the queue, so it does not delay the destruction it is meant
  // to outlast.
  q->async([later, done] {
    ++*later;
    done->signal();
  });
  q.reset();
  go->signal();
  ASSERT_TRUE(done->waitFor(5s));
  EXPECT_EQ(later->load(), 2);
}

TEST(Semaphore, CountsAndTimesOut) {
  Semaphore s(1);
  EXPECT_TRUE(s.waitFor(0ms));
  auto t0 = std::chrono::steady_clock::now();
  // The single initial permit was taken above, so this wait has to run its full 20 ms and must not
  // return early.
  EXPECT_FALSE(s.waitFor(20ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 20ms);
  // Signals add up when nobody waits: two signals allow two waits, and a third one fails.
  s.signal();
  s.signal();
  EXPECT_TRUE(s.waitFor(0ms));
  EXPECT_TRUE(s.waitFor(0ms));
  EXPECT_FALSE(s.waitFor(0ms));
  std::thread t([&] {
    std::this_thread::sleep_for(5ms);
    s.signal();
  });
  s.wait();
  t.join();
}

// --- JSON output ------------------------------------------------------------

class OutputCapture {
 public:
  OutputCapture() {
    // The sink holds the address of this object, so a capture must stay where it was built.
    setOutputSink([this](const std::string& line) { lines.push_back(line); });
  }
  // Removes the sink before the vector goes away; a later line would otherwise be pushed into
  // destroyed memory.
  ~OutputCapture() { setOutputSink(nullptr); }
  std::vector<std::string> lines;  // written under outputLock
};

TEST(EmitJson, OneCompactLinePerObject) {
  OutputCapture out;
  emitJson(Json{{"type", "result"}, {"text", "a\nb \"q\" 東"}, {"isFinal", true}});
  emitJson(Json{{"type", "level"}, {"value", 0.25}});
  ASSERT_EQ(out.lines.size(), 2u);
  for (const auto& l : out.lines) {
    ASSERT_FALSE(l.empty());
    EXPECT_EQ(l.back(), '\n');
    // The first newline found is also the last character, so the break inside the text must have
    // been escaped.
    EXPECT_EQ(l.find('\n'), l.size() - 1);  // no line break inside
    EXPECT_EQ(l.find(": "), std::string::npos);
  }
  EXPECT_EQ(Json::parse(out.lines[0])["text"], "a\nb \"q\" 東");
  EXPECT_EQ(Json::parse(out.lines[1])["value"], 0.25);
}

TEST(EmitJson, InvalidUtf8WritesNothing) {
  OutputCapture out;
  // The line is dropped as a whole rather than repaired, and the exception a JSON library may
  // raise for such text does not reach the caller.
  emitJson(Json{{"type", "result"}, {"text", "bad \xff"}});
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(serializeJsonLine(Json{{"t", "\xc3"}}), "");
  // A dropped line must not disturb the ones that follow it.
  emitJson(Json{{"type", "end"}});
  EXPECT_EQ(out.lines, (std::vector<std::string>{"{\"type\":\"end\"}\n"}));
}

TEST(EmitJson, LinesFromManyThreadsNeverInterleave) {
  OutputCapture out;
  std::vector<std::thread> threads;
  const std::string payload(2000, 'x');
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // The sink pushes into an ordinary vector, so this also checks that emitJson calls it from
      // one thread at a time. Eight threads with 100 lines each give the 800 expected.
      for (int i = 0; i < 100; ++i) emitJson(Json{{"type", "result"}, {"text", payload}, {"n", t * 1000 + i}});
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(out.lines.size(), 800u);
  for (const auto& l : out.lines) EXPECT_EQ(Json::parse(l)["text"], payload);
}

// Waiting for the lines still to come while they flow returns once the
// condition holds.
TEST(EmitJson, WaitingWhileLinesFlowReturnsWhenDone) {
  OutputCapture out;
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) {
      emitJson(Json{{"type", "level"}, {"value", i}});
      // Counted after emitJson has returned, so a count of 50 means that all lines have already
      // reached the sink.
      ++written;
    }
  });
  waitUnlessOutputBlocked([&] { return written == 50; }, 7);
  writer.join();
  EXPECT_EQ(out.lines.size(), 50u);
}

// A writer blocked for ever (a full pipe) holds the output lock: waiting for
// lines after it ends the process with the status given instead of hanging.
// Run in a fresh process of this program.
TEST(EmitJsonDeathTest, WaitingBehindABlockedWriterEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The condition given to the wait is false for good, so the call can end just by closing the
  // process with status 7. Were it to return, exit(1) would give a different status and fail the
  // test.
  EXPECT_EXIT(
      {
        setOutputSink([](const std::string&) {
          for (;;) pause();
        });
        std::thread([] { emitJson(Json{{"type", "level"}, {"value", 0}}); }).detach();
        while (outputLock().try_lock()) {  // until the writer holds it
          outputLock().unlock();
          std::this_thread::yield();
        }
        waitUnlessOutputBlocked([] { return false; }, 7);
        std::exit(1);
      },
      ::testing::ExitedWithCode(7), "");
}


// --- reading JSON -----------------------------------------------------------

TEST(ReadJson, LimitsTable) {
  struct Case {
    const char* name;
    std::string text;
    JsonReadLimits limits;
    std::optional<Json> expected;  // nothing: rejected
  };
  JsonReadLimits topOnly;
  topOnly.keepDepth = 1;
  JsonReadLimits shallow;
  shallow.maxDepth = 2;
  JsonReadLimits unique;
  unique.rejectDuplicateTopLevelKeys = true;
  // keepDepth and maxDepth work separately: members nested deeper than keepDepth are left out, yet
  // they still count for the depth limit and still replace an earlier key. So
  // {"type":"stop","type":{}} yields an empty object, not the old "stop". With maxDepth 2, "[[1]]"
  // passes and "[[[1]]]" is rejected. Duplicate keys are refused at the top level alone; further
  // down the later one wins.
  const Case cases[] = {
      {"plain value", R"( {"a":[1,-2,3.5,true,null,"x"],"b":{"c":{}}} )", {},
       Json{{"a", {1, -2, 3.5, true, nullptr, "x"}}, {"b", {{"c", Json::object()}}}}},
      {"nested members left out", R"({"type":"stop","o":{"k":[1]},"a":[],"n":1})", topOnly,
       Json{{"type", "stop"}, {"n", 1}}},
      {"later key wins even when left out", R"({"type":"stop","type":{}})", topOnly, Json::object()},
      {"later key wins", R"({"a":1,"a":2})", {}, Json{{"a", 2}}},
      {"at the depth limit", "[[1]]", shallow, Json::parse("[[1]]")},
      {"over the depth limit", "[[[1]]]", shallow, std::nullopt},
      {"over the limit even when not kept", R"({"a":{"b":{"c":1}}})", [] {
         JsonReadLimits l;
         l.maxDepth = 2;
         l.keepDepth = 1;
         return l;
       }(), std::nullopt},
      {"duplicate top-level key", R"({"a":{"x":1,"x":2},"a":1})", unique, std::nullopt},
      {"duplicate nested key", R"({"a":{"x":1,"x":2}})", unique, Json{{"a", {{"x", 2}}}}},
      {"trailing garbage", "{} x", {}, std::nullopt},
      {"unterminated", std::string(100000, '['), {}, std::nullopt},
      {"empty", "", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<Json> got = tryReadJson(c.text, c.limits);
    EXPECT_EQ(got, c.expected) << c.name;
  }
  // tryReadJson reports a rejection as nothing; readJson throws instead, and its message has to
  // name the limit that was passed.
  try {
    (void)readJson("[[[1]]]", shallow);
    ADD_FAILURE() << "no error";
  } catch (const JsonReadError& e) {
    EXPECT_NE(std::string(e.what()).find("deeper than 2"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace brintle::runtime
