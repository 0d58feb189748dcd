/*
 * Checks that the protocol's names and JSON lines agree between the tables in docs/protocol.md,
 * the builders that write events, and the parser the host reads them with. The first group reads
 * the document and compares its tables with the name lists in both directions. The second pins the
 * exact text of built lines, and the third sends built events through serializeJsonLine and
 * parseEvent and compares the fields. The last test feeds the parser lines written by hand, among
 * them some that are no event. The tests share no state.
 */
#include "protocol/events.h"

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace brintle::protocol {
namespace {

// Gives an empty string when the variable is unset or the file cannot be opened; the vocabulary
// test turns that into a failure that names the missing file.
std::string readProtocolDoc() {
  const char* src = std::getenv("BRINTLE_SOURCE_DIR");
  if (!src) return {};
  std::ifstream in(std::string(src) + "/docs/protocol.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The first-column names (in backticks) of the table under `heading`.
std::set<std::string> tableNames(const std::string& doc, const std::string& heading) {
  std::set<std::string> names;
  std::istringstream in(doc);
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    // Any line that starts with # ends the current section, whatever its level, and a heading must
    // match in full to open one.
    if (line.rfind("#", 0) == 0) {
      inSection = line == heading;
      continue;
    }
    // Only rows whose first cell opens with a backtick count, which leaves out the header row, the
    // dashes and rows like "(none: array)".
    if (!inSection || line.rfind("| `", 0) != 0) continue;
    // Index 3 is the first character after the opening backtick. In "| `start` | none |" the
    // closing one is at 8, so substr(3, 5) gives start.
    const size_t end = line.find('`', 3);
    if (end != std::string::npos) names.insert(line.substr(3, end - 3));
  }
  return names;
}

struct Vocabulary {
  const char* heading;
  const std::vector<std::string>& (*names)();
};

class DocumentedVocabulary : public ::testing::TestWithParam<Vocabulary> {};

TEST_P(DocumentedVocabulary, MatchesTheProtocolLayerBothWays) {
  const std::string doc = readProtocolDoc();
  ASSERT_FALSE(doc.empty()) << "docs/protocol.md not found (BRINTLE_SOURCE_DIR)";
  const std::set<std::string> documented = tableNames(doc, GetParam().heading);
  const std::vector<std::string>& list = GetParam().names();
  const std::set<std::string> exposed(list.begin(), list.end());
  EXPECT_EQ(exposed.size(), list.size()) << "a name is listed twice";
  for (const std::string& n : exposed) EXPECT_TRUE(documented.count(n)) << n << " is not documented";
  for (const std::string& n : documented) EXPECT_TRUE(exposed.count(n)) << n << " is documented but not in the layer";
  // Guards against a renamed heading: tableNames would then return nothing, and an empty list
  // would match it.
  EXPECT_FALSE(documented.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Programs, DocumentedVocabulary,
    ::testing::Values(Vocabulary{"### brintle-speech-mlx events", &speechMlxEventTypes},
                      Vocabulary{"### brintle-speech-mlx errors", &speechMlxErrorCodes},
                      Vocabulary{"### brintle-speech events", &speechEventTypes},
                      Vocabulary{"### brintle-speech errors", &speechErrorCodes}),
    [](const auto& info) {
      // Skips the four characters "### " and replaces what gtest does not accept in a test name,
      // so the first entry becomes brintle_speech_mlx_events.
      std::string n = info.param.heading + 4;
      for (char& c : n) {
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
      }
      return n;
    });

TEST(ProtocolTableParsing, TakesOnlyTheNamedSectionAndBacktickedRows) {
  const std::string doc =
      "### a events\n| Event type | x |\n|---|---|\n| (none: array) | y |\n| `start` | none |\n"
      "### b events\n| `other` | z |\n";
  EXPECT_EQ(tableNames(doc, "### a events"), std::set<std::string>{"start"});
}

// Lines as the programs write them, byte for byte.
struct Written {
  Json event;
  const char* line;
};

class BuilderOutput : public ::testing::TestWithParam<Written> {};

TEST_P(BuilderOutput, SerialisesToTheProtocolLine) {
  // The comparison is on text, so member order and number format count too: members are expected
  // in alphabetical order, 1.0 keeps its decimal, and an option passed as nullopt is left out
  // instead of written as null.
  EXPECT_EQ(runtime::serializeJsonLine(GetParam().event), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Events, BuilderOutput,
    ::testing::Values(
        Written{loadingEvent("0.6b"), R"({"type":"loading","variant":"0.6b"})"},
        Written{readyEvent("1.7b"), R"({"type":"ready","variant":"1.7b"})"},
        Written{startEvent(), R"({"type":"start"})"}, Written{endEvent(), R"({"type":"end"})"},
        Written{levelEvent(0.25), R"({"type":"level","value":0.25})"},
        Written{levelEvent(1.0), R"({"type":"level","value":1.0})"},
        Written{resultEvent("hi", false), R"({"isFinal":false,"text":"hi","type":"result"})"},
        Written{fileResultEvent("a.wav", "hi"), R"({"file":"a.wav","isFinal":true,"text":"hi","type":"result"})"},
        Written{errorEvent(code::noAudioInput), R"({"code":"no_audio_input","type":"error"})"},
        Written{errorEvent(code::audioEngineFailed, "gone"),
                R"({"code":"audio_engine_failed","message":"gone","type":"error"})"},
        Written{unknownCommandEvent("Listen"), R"({"code":"unknown_command","command":"Listen","type":"error"})"},
        Written{micDeniedEvent(), R"({"code":"permission_denied","target":"mic","type":"error"})"},
        Written{permissionDeniedEvent(target::speech, "authorized", "denied"),
                R"({"code":"permission_denied","mic":"authorized","speech":"denied","target":"speech","type":"error"})"},
        Written{pasteOkEvent(3), R"({"length":3,"trusted":true,"type":"ok"})"},
        Written{typedEvent(type::doubleTap), R"({"type":"double_tap"})"},
        Written{startCommand(std::string("en"), std::nullopt), R"({"locale":"en","type":"start"})"},
        Written{serveCommand(command::abort), R"({"type":"abort"})"}));

// What a back end writes, the host reads back.
TEST(RoundTrip, HostReadsWhatTheBuildersWrite) {
  // The fields a parsed Event should show. text and value are optional so that absent differs from
  // empty: the result event with "" must give an empty string, the start event no text.
  struct Case {
    Json event;
    Event::Kind kind;
    std::string code, message, target;
    std::optional<std::string> text;
    bool isFinal;
    std::optional<double> value;
  };
  const Case cases[] = {
      {startEvent(), Event::Kind::Start, "", "", "", std::nullopt, false, std::nullopt},
      {levelEvent(0.5), Event::Kind::Level, "", "", "", std::nullopt, false, 0.5},
      {resultEvent("a b", true), Event::Kind::Result, "", "", "", "a b", true, std::nullopt},
      {resultEvent("", false), Event::Kind::Result, "", "", "", "", false, std::nullopt},
      {errorEvent(code::modelLoadFailed, "bad"), Event::Kind::Error, "model_load_failed", "bad", "", std::nullopt,
       false, std::nullopt},
      {permissionDeniedEvent(target::speech, "authorized", "denied"), Event::Kind::Error, "permission_denied", "",
       "speech", std::nullopt, false, std::nullopt},
      {readyEvent("0.6b"), Event::Kind::Ready, "", "", "", std::nullopt, false, std::nullopt},
      {pasteOkEvent(7), Event::Kind::Ok, "", "", "", std::nullopt, false, std::nullopt},
      {typedEvent(type::singleTap), Event::Kind::SingleTap, "", "", "", std::nullopt, false, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::string line = runtime::serializeJsonLine(c.event);
    const std::optional<Event> e = parseEvent(line);
    ASSERT_TRUE(e) << line;
    EXPECT_EQ(e->kind, c.kind) << line;
    EXPECT_EQ(e->type, c.event["type"].get<std::string>()) << line;
    EXPECT_EQ(e->code, c.code) << line;
    EXPECT_EQ(e->message, c.message) << line;
    EXPECT_EQ(e->target, c.target) << line;
    EXPECT_EQ(e->text, c.text) << line;
    EXPECT_EQ(e->isFinal, c.isFinal) << line;
    EXPECT_EQ(e->value, c.value) << line;
    // The whole object is kept as well, so members without a column here, such as variant, length,
    // mic and speech, still reach the host.
    EXPECT_EQ(e->object, c.event) << line;
  }
}

TEST(RoundTrip, EveryTypeOfBothProgramsHasItsKind) {
  for (const auto* list : {&speechMlxEventTypes(), &speechEventTypes()}) {
    for (const std::string& t : *list) {
      // The event has nothing but its type, so parseEvent must accept it without the other
      // members. A type added to a list but not given a kind fails here.
      const std::optional<Event> e = parseEvent(runtime::serializeJsonLine(typedEvent(t)));
      ASSERT_TRUE(e);
      EXPECT_NE(e->kind, Event::Kind::Unknown) << t;
    }
  }
}

TEST(HostParser, ToleratesUnknownTypesAndSkipsWhatIsNoEvent) {
  const std::optional<Event> unknown = parseEvent(R"({"type":"future_thing","text":1,"isFinal":"yes","value":"x"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->kind, Event::Kind::Unknown);
  EXPECT_EQ(unknown->type, "future_thing");
  EXPECT_FALSE(unknown->text);  // members of the wrong JSON type read as absent
  EXPECT_FALSE(unknown->isFinal);
  EXPECT_FALSE(unknown->value);
  // In turn: plain text, an empty line, an array, an object without type, a type that is no
  // string, and cut-off JSON. Each must give an empty optional, not an exception.
  for (const char* line : {"Loaded 3 weight files", "", "[]", R"({"mic":"authorized"})", R"({"type":5})", "{\"type\":"}) {
    EXPECT_FALSE(parseEvent(line)) << line;
  }
}

}  // namespace
}  // namespace brintle::protocol
