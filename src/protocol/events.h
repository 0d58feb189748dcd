// The JSON-line protocol between the back-end programs (brintle-speech-mlx,
// brintle-speech) and the host (brintle-dictate): every event type, error
// code and member name, the builders the back ends write events with, and
// the parser the host reads them with. docs/protocol.md describes the same
// vocabulary; tests/protocol holds the two together.
//
// Events are plain runtime::Json objects, written with runtime::emitJson;
// their keys come out sorted, so the byte form of a line depends only on its
// members and their values.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/json_output.h"

namespace brintle::protocol {

using Json = runtime::Json;

// Event types (the "type" member).
namespace type {
inline constexpr char loading[] = "loading";
inline constexpr char ready[] = "ready";
inline constexpr char start[] = "start";
inline constexpr char level[] = "level";
inline constexpr char result[] = "result";
inline constexpr char end[] = "end";
inline constexpr char error[] = "error";
inline constexpr char singleTap[] = "single_tap";
inline constexpr char doubleTap[] = "double_tap";
inline constexpr char ok[] = "ok";
// paste --progress only (an extension: without the option it is never sent).
inline constexpr char progress[] = "progress";
}  // namespace type

// Error codes (the "code" member of an "error" event).
namespace code {
// Both programs.
inline constexpr char unknownCommand[] = "unknown_command";
inline constexpr char permissionDenied[] = "permission_denied";
inline constexpr char noAudioInput[] = "no_audio_input";
inline constexpr char audioEngineFailed[] = "audio_engine_failed";
// brintle-speech-mlx.
inline constexpr char missingModelDir[] = "missing_model_dir";
inline constexpr char mlxUnsupported[] = "mlx_unsupported";
inline constexpr char modelLoadFailed[] = "model_load_failed";
inline constexpr char missingInputFiles[] = "missing_input_files";
inline constexpr char invalidOption[] = "invalid_option";
inline constexpr char audioFileUnreadable[] = "audio_file_unreadable";
inline constexpr char transcriptionFailed[] = "transcription_failed";
// brintle-speech.
inline constexpr char speechUnavailable[] = "speech_unavailable";
inline constexpr char recognitionFailed[] = "recognition_failed";
inline constexpr char accessibilityDenied[] = "accessibility_denied";
inline constexpr char textTooLong[] = "text_too_long";
inline constexpr char charactersNotTyped[] = "characters_not_typed";
inline constexpr char interrupted[] = "interrupted";
}  // namespace code

// Member names of events and of serve's commands.
namespace key {
inline constexpr char type[] = "type";
inline constexpr char code[] = "code";
inline constexpr char message[] = "message";
inline constexpr char target[] = "target";
inline constexpr char command[] = "command";
inline constexpr char variant[] = "variant";
inline constexpr char value[] = "value";
inline constexpr char text[] = "text";
inline constexpr char isFinal[] = "isFinal";
inline constexpr char file[] = "file";
inline constexpr char option[] = "option";
inline constexpr char length[] = "length";
inline constexpr char notTyped[] = "notTyped";
inline constexpr char typed[] = "typed";
inline constexpr char limit[] = "limit";
inline constexpr char trusted[] = "trusted";
inline constexpr char mic[] = "mic";
inline constexpr char speech[] = "speech";
inline constexpr char locale[] = "locale";
inline constexpr char device[] = "device";
inline constexpr char data[] = "data";
}  // namespace key

// Values of "target" in "permission_denied".
namespace target {
inline constexpr char mic[] = "mic";
inline constexpr char speech[] = "speech";
}  // namespace target

// The JSON commands serve reads on standard input (their "type").
namespace command {
inline constexpr char start[] = "start";
inline constexpr char startPcm[] = "start_pcm";
inline constexpr char pcm[] = "pcm";
inline constexpr char prefillPcm[] = "prefill_pcm";
inline constexpr char prefillReset[] = "prefill_reset";
inline constexpr char stop[] = "stop";
inline constexpr char abort[] = "abort";
inline constexpr char shutdown[] = "shutdown";
}  // namespace command

// The complete vocabulary of each program: the event types it writes and
// the error codes its "error" events carry.
const std::vector<std::string>& speechMlxEventTypes();
const std::vector<std::string>& speechMlxErrorCodes();
const std::vector<std::string>& speechEventTypes();
const std::vector<std::string>& speechErrorCodes();

// --- builders (text values are taken as given: callers repair UTF-8) -------

Json typedEvent(std::string_view type);  // {"type": type}, any type of the vocabulary
Json loadingEvent(const std::string& variant);
Json readyEvent(const std::string& variant);
Json startEvent();
Json endEvent();
Json levelEvent(double value);
Json resultEvent(const std::string& text, bool isFinal);
// transcribe: one per file, always final.
Json fileResultEvent(const std::string& file, const std::string& text);
Json errorEvent(std::string_view code);
Json errorEvent(std::string_view code, const std::string& message);
Json unknownCommandEvent(const std::string& command);
// {"type":"error","code":"permission_denied","target":"mic"}
Json micDeniedEvent();
// brintle-speech's refusal, with both permission statuses.
Json permissionDeniedEvent(std::string_view target, const std::string& micStatus, const std::string& speechStatus);
// paste's success: the UTF-16 code units typed.
Json pasteOkEvent(std::size_t length);
// paste --progress: {"type":"progress","typed":N,"length":M}, UTF-16 code
// units typed so far of the text's M.
Json pasteProgressEvent(std::size_t typed, std::size_t length);
// Serve's commands, as the host writes them.
Json serveCommand(std::string_view command);
Json startCommand(const std::optional<std::string>& locale, const std::optional<std::string>& device);

// --- the host's reading -----------------------------------------------------

// One event as the host reads it. Members of the wrong JSON type read as
// absent (text ""), as if they were not there; types outside the vocabulary
// are kept in `type` and read as Kind::Unknown.
struct Event {
  enum class Kind { Loading, Ready, Start, Level, Result, End, Error, SingleTap, DoubleTap, Ok, Progress, Unknown };
  Kind kind = Kind::Unknown;
  std::string type;
  std::string code;     // "error"
  std::string message;  // "error"
  std::string target;   // "error" ("permission_denied")
  std::optional<std::string> text;  // "result"
  bool isFinal = false;             // "result": true only for a boolean true
  std::optional<double> value;      // "level"
  Json object;                      // the whole event (for members read rarely)
};

Event::Kind kindOf(std::string_view type);
// An event from a parsed JSON value: none unless an object with a text "type".
std::optional<Event> readEvent(const Json& value);
// An event from one output line: none for lines that are not such an object
// (serve's plain progress lines, for one).
std::optional<Event> parseEvent(std::string_view line);

}  // namespace brintle::protocol
