/*
 * Starts the speech helper with an argument list and checks the exit status and the output of each
 * command word. A test scripts the harness's fake hardware and speech service first, then calls
 * start, then compares status, the logged JSON events and the number of permission prompts, so a
 * script set after start would come too late. Two tests skip the harness and call the status
 * mappings and the option parser directly. The devices listing is read from the raw output,
 * because it does not pass through the JSON log.
 */
#include "speech/speech_program.h"

#include <gtest/gtest.h>

#include "speech/permissions.h"
#include "speech_harness.h"

namespace brintle::speech {
namespace {

using platform::MicAuthorization;
using platform::SpeechAuthorization;
using runtime::Json;
using testsupport::HelperHarness;

// The events are compared as whole objects, so this must hold exactly the keys that status and
// request write. There is no "type" key, unlike in the error events.
Json statusObject(const char* mic, const char* speech, bool available) {
  return Json{{"mic", mic}, {"speech", speech}, {"speechAvailable", available}};
}

TEST(HelperProgram, DispatchesCommandWordsExactly) {
  struct Case {
    std::vector<std::string> args;
    std::vector<Json> events;
    int status;
  };
  const Json unknownStatus{{"type", "error"}, {"code", "unknown_command"}, {"command", "Status"}};
  // No arguments act like "status", and words after the command are ignored. Anything else must
  // match exactly: another case, a leading space or an empty word gives status 2. The byte \xff is
  // not valid UTF-8, so it is echoed as EF BF BD, the encoding of U+FFFD, which keeps the line
  // valid JSON.
  const std::vector<Case> cases{
      {{}, {statusObject("authorized", "authorized", true)}, 0},
      {{"status", "--ignored"}, {statusObject("authorized", "authorized", true)}, 0},
      {{"request"}, {statusObject("authorized", "authorized", true)}, 0},
      {{"Status"}, {unknownStatus}, 2},
      {{"LISTEN"}, {{{"type", "error"}, {"code", "unknown_command"}, {"command", "LISTEN"}}}, 2},
      {{" status"}, {{{"type", "error"}, {"code", "unknown_command"}, {"command", " status"}}}, 2},
      {{""}, {{{"type", "error"}, {"code", "unknown_command"}, {"command", ""}}}, 2},
      {{"probe"}, {{{"type", "error"}, {"code", "unknown_command"}, {"command", "probe"}}}, 2},
      {{"st\xff"}, {{{"type", "error"}, {"code", "unknown_command"}, {"command", "st\xef\xbf\xbd"}}}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
    HelperHarness h;
    h.start(c.args);
    EXPECT_EQ(h.status(), c.status);
    EXPECT_EQ(h.log.events(), c.events);
    EXPECT_EQ(h.hardware->micRequests() + h.speech->authorizationRequests(), 0) << "decided: nobody asked";
  }
}

// Both commands exit with 0 whatever they find, because a refused permission is reported as data
// here and not as a failure. The speechAvailable flag is separate from the two permissions: it can
// be false while both read "authorized".
TEST(HelperProgram, StatusAndRequestReportBothPermissionsAndAvailability) {
  struct Case {
    const char* name;
    std::string command;
    std::function<void(HelperHarness&)> script;
    Json expected;
    int micRequests, speechRequests;
  };
  const std::vector<Case> cases{
      {"recognizer unavailable although both are authorized", "status",
       [](HelperHarness& h) { h.speech->setCreatable({{"en-US", false}}); },
       statusObject("authorized", "authorized", false), 0, 0},
      {"no recognizer for the current locale", "status", [](HelperHarness& h) { h.speech->setCurrentLocale("de_DE"); },
       statusObject("authorized", "authorized", false), 0, 0},
      {"status never asks", "status",
       [](HelperHarness& h) {
         h.hardware->setMicStatus(MicAuthorization::NotDetermined);
         h.speech->setStatus(SpeechAuthorization::NotDetermined);
       },
       statusObject("not-determined", "not-determined", true), 0, 0},
      {"request asks both when undecided", "request",
       [](HelperHarness& h) {
         h.hardware->setMicStatus(MicAuthorization::NotDetermined);
         h.speech->setStatus(SpeechAuthorization::NotDetermined);
         // Only the speech answer is scripted. The "authorized" expected for the microphone is the
         // harness's own answer to the prompt.
         h.speech->setRequestOutcome(SpeechAuthorization::Restricted);
       },
       statusObject("authorized", "restricted", true), 1, 1},
      {"request: mic restricted, speech denied, neither asked", "request",
       [](HelperHarness& h) {
         // A refusal counts as decided, so request reports it without prompting again and both
         // counters stay at 0.
         h.hardware->setMicStatus(MicAuthorization::Restricted);
         h.speech->setStatus(SpeechAuthorization::Denied);
       },
       statusObject("restricted", "denied", true), 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HelperHarness h;
    c.script(h);
    h.start({c.command});
    EXPECT_EQ(h.status(), 0);
    EXPECT_EQ(h.log.events(), std::vector<Json>{c.expected});
    EXPECT_EQ(h.hardware->micRequests(), c.micRequests);
    EXPECT_EQ(h.speech->authorizationRequests(), c.speechRequests);
  }
}

TEST(HelperProgram, StatusMappingsGoByCase) {
  EXPECT_STREQ(mapMicStatus(MicAuthorization::NotDetermined), "not-determined");
  EXPECT_STREQ(mapMicStatus(MicAuthorization::Restricted), "restricted");
  EXPECT_STREQ(mapMicStatus(MicAuthorization::Denied), "denied");
  EXPECT_STREQ(mapMicStatus(MicAuthorization::Authorized), "authorized");
  // A raw number cast in place of a named status comes out as "denied", here and for speech below,
  // so it cannot be taken for a granted permission.
  EXPECT_STREQ(mapMicStatus(static_cast<MicAuthorization>(7)), "denied");
  EXPECT_STREQ(mapSpeechStatus(SpeechAuthorization::NotDetermined), "not-determined");
  EXPECT_STREQ(mapSpeechStatus(SpeechAuthorization::Denied), "denied");
  EXPECT_STREQ(mapSpeechStatus(SpeechAuthorization::Restricted), "restricted");
  EXPECT_STREQ(mapSpeechStatus(SpeechAuthorization::Authorized), "authorized");
  EXPECT_STREQ(mapSpeechStatus(static_cast<SpeechAuthorization>(9)), "denied");
}

TEST(HelperProgram, DevicesWritesTheListingAsOneLine) {
  HelperHarness h;
  h.start({"devices"});
  EXPECT_EQ(h.status(), 0);
  EXPECT_TRUE(h.log.lines().empty()) << "written without the JSON channel";
  const Json devices = Json::parse(h.raw());
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["uid"], "mic");
  EXPECT_EQ(devices[0]["transport"], "usb");
  EXPECT_EQ(h.raw().back(), '\n');

  HelperHarness broken;  // a name that is not UTF-8 cannot be serialised
  // One bad name costs the whole listing: the output falls back to an empty array, still ending in
  // a newline and with exit status 0.
  broken.hardware->setDevices({{1, "mic", std::string("Mic \xff"), platform::TransportCode::usb}});
  broken.start({"devices"});
  EXPECT_EQ(broken.status(), 0);
  EXPECT_EQ(broken.raw(), "[]\n");
}

TEST(HelperProgram, ListenOptions) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> locale, device;
  };
  // A flag takes the next word as its value, whatever it looks like. In "--locale --device x" the
  // locale becomes "--device", and "x" is then left over and skipped, so no device is set. A flag
  // without a following word is dropped, the last of a repeated flag wins, and an empty value is
  // kept as distinct from no value.
  const std::vector<Case> cases{
      {{"listen"}, std::nullopt, std::nullopt},
      {{"listen", "--locale"}, std::nullopt, std::nullopt},
      {{"listen", "--locale", "de-DE", "--device"}, "de-DE", std::nullopt},
      {{"listen", "--device", "a", "--device", "b"}, std::nullopt, "b"},
      {{"listen", "--verbose", "--locale", "ja"}, "ja", std::nullopt},
      {{"listen", "--locale", "--device", "x"}, "--device", std::nullopt},
      {{"listen", "--LOCALE", "fr", "--device", ""}, std::nullopt, ""},
  };
  for (const auto& c : cases) {
    const ListenOptions o = parseListenOptions(c.args);
    EXPECT_EQ(o.localeTag, c.locale);
    EXPECT_EQ(o.deviceUID, c.device);
  }
}

TEST(HelperProgram, ListenUsesItsOptionsAndSignalsAbort) {
  HelperHarness h;
  h.hardware->setDevices({{1, "mic", "USB Mic", platform::TransportCode::usb},
                          {2, "other", "Desk Mic", platform::TransportCode::usb}});
  h.speech->setSupported({"en-US", "de-DE"});
  h.speech->setCreatable({{"en-US", true}, {"de-DE", true}});
  h.start({"listen", "--device", "mic", "--locale", "de_DE", "--device", "other"});
  // The opened device and the created recognizer are looked at only after "start", when capture is
  // known to be running.
  ASSERT_TRUE(h.log.waitForType("start"));
  EXPECT_EQ(h.capture->openedDevice()->uid, "other");
  // The tag was given as "de_DE" and is matched to the supported "de-DE".
  EXPECT_EQ(h.speech->createdFor().back(), "de-DE");
  ASSERT_TRUE(h.signal(15));
  EXPECT_EQ(h.status(), 0);
  // No audio is delivered in this test, so no "level" lines can get between these two.
  EXPECT_EQ(h.log.types(), (std::vector<std::string>{"start", "end"}));
}

}  // namespace
}  // namespace brintle::speech
