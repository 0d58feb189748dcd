/*
 * Drives the engine's decode loop on its own thread against a scripted recognizer and compares the
 * JSON events it writes. Audio goes in through enqueue or preload; the loop passes the current
 * segment to decodeFn, gets the tokens to reuse from rollbackPrefixFn, and reports through
 * emitJsonFn. A stream ends in two parts, a stop request and a finished producer, and the final
 * pass needs both; an abort skips it. Tests keep step with the loop by waiting for pass starts and
 * events, and sleep for kQuiet where nothing should happen.
 */
#include "session/segmented_decode_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "support/fake_recognizer.h"

namespace brintle::session {
namespace {

using namespace std::chrono_literals;
using testing::RecognizerReply;
using testing::ScriptedRecognizer;

constexpr auto kTick = 5ms;            // the engine's idle wake-up in these tests
constexpr auto kQuiet = 40ms;          // long enough for several idle wake-ups
constexpr auto kPatience = 5s;         // upper bound for things that must happen

std::vector<float> samples(size_t n, float v = 0.01f) { return std::vector<float>(n, v); }

// Connects an engine to a scripted recognizer and collects its events. The callbacks hold this
// object's address and run on the loop thread, so the thread has to be joined before the members
// are destroyed.
class EngineHarness {
 public:
  explicit EngineHarness(bool expectLanguageHeader = false) {
    QwenSegmentedDecodeEngine::Parameters p;
    p.expectLanguageHeader = expectLanguageHeader;
    p.workWaitTimeout = kTick;
    p.decodeFn = [this](std::span<const float> s, const std::vector<int32_t>& prefix,
                        const runtime::CancellationCheck& check) -> std::optional<QwenSegmentedDecodeResult> {
      auto t = recognizer.transcribeSegmentWithCancellation(s, 16000, {}, prefix, check);
      // Checked after the recognizer call, so such a pass still counts as a call and just its
      // result is withheld.
      if (returnNothing) return std::nullopt;
      return QwenSegmentedDecodeResult{t.text, t.tokens};
    };
    p.rollbackPrefixFn = [this](const std::vector<int32_t>& tokens, int64_t count, bool expect) {
      return recognizer.safePrefixTokensForRollback(tokens, count, expect);
    };
    p.emitJsonFn = [this](const runtime::Json& j) {
      // Events are written by the loop thread and read by the test thread, so both sides take this
      // mutex.
      std::lock_guard g(m);
      events.push_back(j);
      eventSignal.signal();
    };
    p.onLoopFinishedFn = [this] { ++loopFinished; };
    engine = QwenSegmentedDecodeEngine::create(std::move(p));
  }
  ~EngineHarness() {
    // Reached with a live thread when an ASSERT leaves a test early. Destroying a joinable
    // std::thread ends the process, so the loop is aborted and joined first.
    if (loop.joinable()) {
      engine->requestStop(true, true);
      loop.join();
    }
  }

  void startLoop() {
    // The thread takes its own reference, which keeps the engine alive for as long as the loop
    // runs.
    loop = std::thread([e = engine] { e->runLoop(); });
  }
  // stop(false) as a PCM session does it: stop + producer finished.
  void finishStream() { engine->requestStop(false, true); }
  bool joinLoop() {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (loopFinished.load() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (loop.joinable()) loop.join();
    // Exactly 1: the callback must have come, and must not have come twice.
    return loopFinished.load() == 1;
  }
  // Each call uses up one pass start. Starts that a test did not wait for stay counted, so a later
  // wait may return for an older pass.
  bool waitForPass() { return recognizer.passStarted.waitFor(kPatience); }
  bool waitForEvents(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      {
        std::lock_guard g(m);
        if (events.size() >= n) return true;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      // The semaphore is just a hint to look again. The count under the lock decides, and the 10
      // ms limit makes up for a signal that was already consumed.
      eventSignal.waitFor(10ms);
    }
  }
  std::vector<runtime::Json> eventsCopy() {
    std::lock_guard g(m);
    return events;
  }

  ScriptedRecognizer recognizer;
  // Atomic because the test sets it while the loop thread may be reading it.
  std::atomic<bool> returnNothing{false};
  std::shared_ptr<QwenSegmentedDecodeEngine> engine;
  std::mutex m;
  std::vector<runtime::Json> events;
  runtime::Semaphore eventSignal;
  std::atomic<int> loopFinished{0};
  std::thread loop;
};

runtime::Json result(const std::string& text, bool isFinal) {
  return runtime::Json{{"type", "result"}, {"text", text}, {"isFinal", isFinal}};
}

TEST(SegmentedDecodeEngine, FirstPassAfter12800SamplesThenEvery16000) {
  EngineHarness h;
  h.recognizer.push(RecognizerReply::Text("one", {1, 2, 3, 4, 5, 6, 7}));
  h.recognizer.push(RecognizerReply::Text("one two", {1, 2, 3, 4, 5, 6, 7, 8, 9}));
  h.startLoop();

  // One sample short of the 12800 needed for a first pass; the single sample below completes them.
  h.engine->enqueue(samples(12799));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(h.recognizer.callCount(), 0u);
  h.engine->enqueue(samples(1));
  ASSERT_TRUE(h.waitForPass());
  // Waiting for the event as well makes sure the first result has been taken over before more
  // audio comes in.
  ASSERT_TRUE(h.waitForEvents(1));

  // Again one short, this time of the 16000 new samples needed for the next pass. The count starts
  // at the previous pass, not at the start of the segment.
  h.engine->enqueue(samples(15999));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(h.recognizer.callCount(), 1u);
  h.engine->enqueue(samples(1));
  ASSERT_TRUE(h.waitForPass());
  ASSERT_TRUE(h.waitForEvents(2));

  auto calls = h.recognizer.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].audio.size(), 12800u);
  EXPECT_TRUE(calls[0].prefixTokens.empty());
  // 12800 + 16000 = 28800: a pass decodes the segment from its start, and the prefix tokens carry
  // over what is already settled.
  EXPECT_EQ(calls[1].audio.size(), 28800u);  // the whole segment again
  // The second pass gets the first pass's tokens minus the last five.
  EXPECT_EQ(calls[1].prefixTokens, (std::vector<int32_t>{1, 2}));
  // Partial texts replace each other, so the second event holds the whole text and not just the
  // new word.
  EXPECT_EQ(h.eventsCopy(), (std::vector<runtime::Json>{result("one", false), result("one two", false)}));
}

TEST(SegmentedDecodeEngine, FullSegmentIsCommittedAndTheRestOpensTheNextSegment) {
  EngineHarness h;
  h.recognizer.push(RecognizerReply::Text("first part", {10, 11, 12, 13, 14, 15, 16}));
  h.recognizer.push(RecognizerReply::Text("second", {20, 21}));
  // Everything is queued and the stream closed before the loop starts, so the number and sizes of
  // the passes do not depend on timing.
  h.engine->enqueue(samples(300000));
  h.finishStream();
  h.startLoop();
  ASSERT_TRUE(h.joinLoop());

  auto calls = h.recognizer.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].audio.size(), 216000u);
  // 300000 - 216000 = 84000 samples are left for the second segment.
  EXPECT_EQ(calls[1].audio.size(), 84000u);
  EXPECT_TRUE(calls[1].prefixTokens.empty());  // a new segment starts without prefix
  // The first segment's text is kept and joined to the second with a blank; just the last event is
  // marked final.
  EXPECT_EQ(h.eventsCopy(),
            (std::vector<runtime::Json>{result("first part", false), result("first part second", true)}));
}

TEST(SegmentedDecodeEngine, SameTextTwiceWritesOneEvent) {
  EngineHarness h;
  h.recognizer.push(RecognizerReply::Text("same"));
  h.recognizer.push(RecognizerReply::Text("same"));
  h.startLoop();
  h.engine->enqueue(samples(12800));
  ASSERT_TRUE(h.waitForPass());
  h.engine->enqueue(samples(16000));
  ASSERT_TRUE(h.waitForPass());
  // The second pass writes no event to wait for, so the test gives a wrong one time to appear.
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(h.eventsCopy(), (std::vector<runtime::Json>{result("same", false)}));
}

TEST(SegmentedDecodeEngine, StopAfterEverythingWasPassedClosesWithoutNewPass) {
  EngineHarness h;
  h.recognizer.push(RecognizerReply::Text("x"));
  h.startLoop();
  h.engine->enqueue(samples(12800));
  // The event shows that all 12800 samples have been through a pass, so nothing new is left when
  // the stream closes.
  ASSERT_TRUE(h.waitForEvents(1));
  h.finishStream();
  ASSERT_TRUE(h.joinLoop());
  EXPECT_EQ(h.recognizer.callCount(), 1u);
  // The same text is written again because the reader still needs an event marked final.
  EXPECT_EQ(h.eventsCopy(), (std::vector<runtime::Json>{result("x", false), result("x", true)}));
}

TEST(SegmentedDecodeEngine, StopWithFewNewSamplesMakesFinalPassOverWholeSegment) {
  EngineHarness h;
  h.recognizer.push(RecognizerReply::Text("x"));
  h.recognizer.push(RecognizerReply::Text("x"));  // unchanged text is still written as final
  h.startLoop();
  h.engine->enqueue(samples(12800));
  ASSERT_TRUE(h.waitForEvents(1));
  // 100 samples are far below the 16000 that start a pass on their own, so it is the end of the
  // stream that brings them to the recognizer.
  h.engine->enqueue(samples(100));
  h.finishStream();
  ASSERT_TRUE(h.joinLoop());
  auto calls = h.recognizer.calls();
  ASSERT_EQ(calls.size(), 2u);
  // 12800 + 100: the final pass covers the whole segment, not just the late samples.
  EXPECT_EQ(calls[1].audio.size(), 12900u);
  EXPECT_EQ(h.eventsCopy(), (std::vector<runtime::Json>{result("x", false), result("x", true)}));
}

TEST(SegmentedDecodeEngine, StopWithoutAudioOrTextWritesNothing) {
  EngineHarness h;
  h.startLoop();
  h.finishStream();
  ASSERT_TRUE(h.joinLoop());
  EXPECT_EQ(h.recognizer.callCount(), 0u);
  EXPECT_TRUE(h.eventsCopy().empty());
}

TEST(SegmentedDecodeEngine, StopWithShortAudioMakesOneFinalPass) {
  EngineHarness h;
  h.recognizer.push(RecognizerReply::Text("hi"));
  // 4000 samples are fewer than a first pass normally needs, but the end of the stream lifts that
  // minimum.
  h.engine->preload(samples(4000));
  h.finishStream();
  h.startLoop();
  ASSERT_TRUE(h.joinLoop());
  EXPECT_EQ(h.recognizer.callCount(), 1u);
  EXPECT_EQ(h.eventsCopy(), (std::vector<runtime::Json>{result("hi", true)}));
}

TEST(SegmentedDecodeEngine, EmptyTextsOnFinishRepassAndEndSilently) {
  // Passes that produce no text leave nothing to close with: the final pass
  // runs over the segment again and, still empty, nothing is written.
  EngineHarness h;
  h.startLoop();
  h.engine->enqueue(samples(12800));
  ASSERT_TRUE(h.waitForPass());
  h.finishStream();
  ASSERT_TRUE(h.joinLoop());
  // One partial pass and one final pass. With text from the first, the second would not have been
  // needed, as no new audio came in.
  EXPECT_EQ(h.recognizer.callCount(), 2u);
  EXPECT_TRUE(h.eventsCopy().empty());
}

TEST(SegmentedDecodeEngine, AbortDuringPassCancelsItAndWritesNothing) {
  EngineHarness h;
  h.recognizer.push(RecognizerReply::Text("early"));
  h.recognizer.push(RecognizerReply::BlockUntilCancelled("never"));
  h.startLoop();
  h.engine->enqueue(samples(12800));
  ASSERT_TRUE(h.waitForEvents(1));
  h.engine->enqueue(samples(16000));
  ASSERT_TRUE(h.waitForPass());
  // Waiting for the event did not use up the first pass's start signal, so two waits are needed to
  // be sure that the blocking second pass has begun.
  ASSERT_TRUE(h.waitForPass());
  // The producer is not marked finished here; an abort must end the loop without waiting for that.
  h.engine->requestStop(/*abort=*/true, false);
  ASSERT_TRUE(h.joinLoop());
  auto calls = h.recognizer.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[1].cancelled);
  EXPECT_EQ(h.eventsCopy(), (std::vector<runtime::Json>{result("early", false)}));
  EXPECT_FALSE(h.engine->enqueue(samples(10)));  // abort also closes the producer side
}

// What happens to a pass that is running (or just done) when the stream is
// stopped or aborted. The first pass (12800 samples) writes "one"; the second
// is the pass in question; a third, if any, is the final pass.
TEST(SegmentedDecodeEngine, PassInFlightWhenTheStreamEnds) {
  enum class Action { Stop, StopThenProducerFinished, Abort };
  struct Case {
    const char* name;
    size_t secondSamples;    // enqueued after the first result; they start the second pass
    bool secondBlocks;       // the second pass runs until cancelled or released
    bool waitForSecondText;  // act only after the second pass has written its text
    size_t lateSamples;      // enqueued after the second pass began, before the action
    Action action;
    bool secondCancelled;
    size_t finalPassSamples;  // 0: no final pass
    std::vector<runtime::Json> events;
  };
  // The sizes add up from 12800: with 16000 more the final pass sees 28800, with 4000 late samples
  // 32800, with 100 late ones 28900. In the last case the segment fills to 216000 and 1000 samples
  // are left over. That pass must not be cancelled, because the final pass covers just the next
  // segment and could not replace its text.
  const std::vector<Case> cases = {
      {"stop during a partial pass: the final pass supersedes it and sees all audio", 16000, true, false, 0,
       Action::Stop, true, 28800, {result("one", false), result("one two!", true)}},
      {"stop during a partial pass, with audio that came after the pass began", 16000, true, false, 4000,
       Action::Stop, true, 32800, {result("one", false), result("one two!", true)}},
      {"stop between passes: the last partial stays, then the final pass", 16000, false, true, 100, Action::Stop,
       false, 28900, {result("one", false), result("one two", false), result("one two!", true)}},
      {"stop alone leaves the pass running until the producer has finished", 16000, true, false, 0,
       Action::StopThenProducerFinished, true, 28800, {result("one", false), result("one two!", true)}},
      {"abort during a partial pass: cancelled, no final pass, nothing more written", 16000, true, false, 0,
       Action::Abort, true, 0, {result("one", false)}},
      {"stop during a pass over a full segment: it finishes and its text is committed", 216000 - 12800 + 1000, true,
       false, 0, Action::Stop, false, 1000,
       {result("one", false), result("one two", false), result("one two two!", true)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineHarness h;
    h.recognizer.push(RecognizerReply::Text("one", {1, 2, 3, 4, 5, 6, 7}));
    h.recognizer.push(c.secondBlocks ? RecognizerReply::BlockUntilCancelled("one two")
                                     : RecognizerReply::Text("one two", {1, 2, 3, 4, 5, 6, 7, 8}));
    // A final pass under 12800 samples is the new segment of the last case, so the reply holds
    // just its own words and the engine puts the committed "one two" in front. Otherwise the pass
    // covers the whole segment and answers with the full text.
    h.recognizer.push(RecognizerReply::Text(c.finalPassSamples < 12800 ? "two!" : "one two!"));
    h.startLoop();
    h.engine->enqueue(samples(12800));
    ASSERT_TRUE(h.waitForEvents(1));
    h.engine->enqueue(samples(c.secondSamples));
    ASSERT_TRUE(h.waitForPass());
    // The second wait makes sure that the pass in question has begun before late audio or the
    // action follows.
    ASSERT_TRUE(h.waitForPass());
    if (c.waitForSecondText) { ASSERT_TRUE(h.waitForEvents(2)); }
    // The running pass was started without these samples, so they can appear just in the final
    // one.
    if (c.lateSamples > 0) h.engine->enqueue(samples(c.lateSamples));

    switch (c.action) {
      case Action::Stop:
        h.finishStream();
        break;
      case Action::Abort:
        h.engine->requestStop(/*abort=*/true, false);
        break;
      case Action::StopThenProducerFinished:
        // A stop by itself promises nothing about audio still on its way, so cancelling the
        // running pass now would be too early.
        h.engine->requestStop(false, false);
        std::this_thread::sleep_for(kQuiet);
        EXPECT_FALSE(h.recognizer.calls()[1].cancelled);
        EXPECT_EQ(h.recognizer.callCount(), 2u);
        h.engine->markProducerFinished();
        break;
    }
    if (c.secondBlocks && !c.secondCancelled) {
      // Nothing cancels this pass; it ends when the recognizer lets it.
      std::this_thread::sleep_for(kQuiet);
      EXPECT_EQ(h.recognizer.callCount(), 2u);
      EXPECT_EQ(h.loopFinished.load(), 0);
      // Lets the blocked pass return its text, which is then committed.
      h.recognizer.release.signal();
    }
    ASSERT_TRUE(h.joinLoop());

    const auto calls = h.recognizer.calls();
    // Two passes happen in each case; a third is expected just where a final pass has a size.
    ASSERT_EQ(calls.size(), c.finalPassSamples > 0 ? 3u : 2u);
    EXPECT_EQ(calls[1].cancelled, c.secondCancelled);
    if (c.finalPassSamples > 0) {
      EXPECT_EQ(calls[2].audio.size(), c.finalPassSamples);
      EXPECT_FALSE(calls[2].cancelled);
    }
    EXPECT_EQ(h.eventsCopy(), c.events);
    // A superseded pass has to be over before the next one starts, as both use the same
    // recognizer.
    EXPECT_FALSE(h.recognizer.sawConcurrentUse());
  }
}

TEST(SegmentedDecodeEngine, RepetitionLoopIsCleanedAndEmptiesThePrefix) {
  EngineHarness h;
  h.recognizer.push(RecognizerReply::Text("go", {1, 2, 3, 4, 5, 6, 7, 8}));
  h.recognizer.push(RecognizerReply::Text("go hahahahahahahahaha", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  h.recognizer.push(RecognizerReply::Text("go on", {1, 2}));
  h.startLoop();
  h.engine->enqueue(samples(12800));
  ASSERT_TRUE(h.waitForPass());
  ASSERT_TRUE(h.waitForEvents(1));
  h.engine->enqueue(samples(16000));
  ASSERT_TRUE(h.waitForPass());  // the pass over 28800 has begun
  // Queued after the second pass has begun, so that pass covers 28800 samples and these bring
  // about a third one. Added earlier, they could have been merged into the second.
  h.engine->enqueue(samples(16000));
  ASSERT_TRUE(h.waitForEvents(2));
  auto calls = h.recognizer.calls();
  ASSERT_EQ(calls.size(), 3u);
  // Eight tokens minus the last five leave three.
  EXPECT_EQ(calls[1].prefixTokens, (std::vector<int32_t>{1, 2, 3}));
  // Tokens from a repeating output must not be offered again, since they could lead the next pass
  // into the same loop.
  EXPECT_TRUE(calls[2].prefixTokens.empty());
  // The loop pass cleaned to "go", the text already written: no event for it.
  EXPECT_EQ(h.eventsCopy(), (std::vector<runtime::Json>{result("go", false), result("go on", false)}));
}

TEST(SegmentedDecodeEngine, FailedPassIsDroppedAndPrefixKept) {
  EngineHarness h;
  h.recognizer.push(RecognizerReply::Text("a", {1, 2, 3, 4, 5, 6}));
  h.recognizer.push(RecognizerReply::Fail());
  h.recognizer.push(RecognizerReply::Text("a b", {1}));
  h.startLoop();
  h.engine->enqueue(samples(12800));
  ASSERT_TRUE(h.waitForPass());
  ASSERT_TRUE(h.waitForEvents(1));
  h.engine->enqueue(samples(16000));
  // A failed pass writes no event, so its start is the one thing that can be waited for.
  ASSERT_TRUE(h.waitForPass());
  h.engine->enqueue(samples(16000));
  ASSERT_TRUE(h.waitForEvents(2));
  auto calls = h.recognizer.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].prefixTokens, (std::vector<int32_t>{1}));
  // The failed pass brought no tokens, so the prefix from the last good pass, six tokens minus
  // five, is used again.
  EXPECT_EQ(calls[2].prefixTokens, (std::vector<int32_t>{1}));  // unchanged by the failure
  EXPECT_EQ(h.eventsCopy(), (std::vector<runtime::Json>{result("a", false), result("a b", false)}));
}

TEST(SegmentedDecodeEngine, FailedPassOverFullSegmentCommitsPreviousText) {
  EngineHarness h;
  h.recognizer.push(RecognizerReply::Text("earlier"));
  h.recognizer.push(RecognizerReply::Fail());
  h.recognizer.push(RecognizerReply::Text("later"));
  h.startLoop();
  h.engine->enqueue(samples(12800));
  ASSERT_TRUE(h.waitForEvents(1));
  // 204200 samples: 203200 fill the segment to 216000 and 1000 open the next.
  h.engine->enqueue(samples(216000 - 12800 + 1000));  // fills the segment, 1000 wait
  ASSERT_TRUE(h.waitForPass());
  h.finishStream();
  ASSERT_TRUE(h.joinLoop());
  auto calls = h.recognizer.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].audio.size(), 216000u);
  EXPECT_EQ(calls[2].audio.size(), 1000u);
  // A full segment has to be closed even if its last pass fails. The text of the earlier pass
  // stands in, so the words already shown do not disappear from the final result.
  EXPECT_EQ(h.eventsCopy(), (std::vector<runtime::Json>{result("earlier", false), result("earlier later", true)}));
}

TEST(SegmentedDecodeEngine, EmptyResultIsDropped) {
  EngineHarness h;
  // The decode call succeeds but hands back no result; the loop must still reach its end and write
  // nothing.
  h.returnNothing = true;
  h.engine->enqueue(samples(12800));
  h.finishStream();
  h.startLoop();
  ASSERT_TRUE(h.joinLoop());
  EXPECT_TRUE(h.eventsCopy().empty());
}

TEST(SegmentedDecodeEngine, StopAloneKeepsPassingUntilProducerFinishes) {
  EngineHarness h;
  h.recognizer.push(RecognizerReply::Text("a"));
  h.recognizer.push(RecognizerReply::Text("a b"));
  h.startLoop();
  h.engine->requestStop(false, false);  // capture mode: stop first, producer later
  h.engine->enqueue(samples(12800));
  ASSERT_TRUE(h.waitForEvents(1));
  // A stop was already requested, yet the loop goes on because the producer may still deliver
  // audio.
  EXPECT_EQ(h.loopFinished.load(), 0);
  // These 50 samples arrive after the stop and must still be part of the final text.
  h.engine->enqueue(samples(50));
  h.engine->markProducerFinished();
  ASSERT_TRUE(h.joinLoop());
  EXPECT_EQ(h.eventsCopy(), (std::vector<runtime::Json>{result("a", false), result("a b", true)}));
}

TEST(SegmentedDecodeEngine, ClosedEngineRefusesSamples) {
  EngineHarness h;
  // An open engine refuses an empty buffer too, so false does not by itself mean that the engine
  // is closed.
  EXPECT_FALSE(h.engine->enqueue({}));
  EXPECT_TRUE(h.engine->enqueue(samples(10)));
  h.engine->markProducerFinished();
  EXPECT_FALSE(h.engine->enqueue(samples(10)));
  h.engine->preload(samples(10));
  // Still the 10 samples from before the close: neither the refused enqueue nor the preload added
  // to them.
  EXPECT_EQ(h.engine->bufferedSampleCount(), 10);
}

TEST(SegmentedDecodeEngine, LanguageHeaderFlagReachesRollback) {
  for (bool expect : {false, true}) {
    EngineHarness h(expect);
    // Seven tokens give the rollback something to work on; the flag travels from the parameters
    // through that call to the recognizer.
    h.recognizer.push(RecognizerReply::Text("t", {1, 2, 3, 4, 5, 6, 7}));
    h.startLoop();
    h.engine->enqueue(samples(12800));
    ASSERT_TRUE(h.waitForEvents(1));
    EXPECT_EQ(h.recognizer.lastExpectLanguageHeader.load(), expect);
  }
}

TEST(SegmentedDecodeEngine, ManySmallAppendsAcrossSegments) {
  // 20 ms buffers for 30 s: every pass sees a whole segment prefix, segments
  // are cut at 216000, and the final text joins all committed segments.
  EngineHarness h;
  std::atomic<int> n{0};
  h.recognizer.setResponder([&](const testing::RecognizerCall& c) {
    // Integer division names each pass by its whole seconds: 216000 samples give "w13", although
    // they last 13.5 s, and 48000 give "w3".
    return RecognizerReply::Text(std::string("w") + std::to_string(c.audio.size() / 16000), {1, 2, 3, 4, 5, 6});
  });
  h.startLoop();
  // 1500 buffers of 320 samples make 480000. They arrive while the loop runs, so how many partial
  // passes happen depends on timing; the checks below cover limits and the last event instead of
  // an exact list.
  for (int i = 0; i < 1500; ++i) h.engine->enqueue(samples(320));
  h.finishStream();
  ASSERT_TRUE(h.joinLoop());
  for (const auto& c : h.recognizer.calls()) EXPECT_LE(c.audio.size(), 216000u);
  auto ev = h.eventsCopy();
  ASSERT_FALSE(ev.empty());
  EXPECT_TRUE(ev.back()["isFinal"].get<bool>());
  int finals = 0;
  for (const auto& e : ev) finals += e["isFinal"].get<bool>() ? 1 : 0;
  // However many partial events were written, the stream closes with exactly one final event.
  EXPECT_EQ(finals, 1);
  // 480000 samples = two full segments (13 s each, "w13") and 48000 left ("w3").
  EXPECT_EQ(ev.back()["text"], "w13 w13 w3");
  (void)n;
}

}  // namespace
}  // namespace brintle::session
