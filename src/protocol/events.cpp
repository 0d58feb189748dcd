/*
 * Holds both ends of a JSON-line protocol: builders that turn arguments into small Json objects,
 * and a reader that turns a line back into an Event. Every builder sets the "type" member, which
 * the reader requires before it accepts an object. On the reading side parseEvent parses the text,
 * readEvent checks the shape and copies the common members, and kindOf maps the type string to an
 * enum. The code keeps no state between calls apart from four constant vocabulary lists.
 */
#include "protocol/events.h"

namespace brintle::protocol {

// The list is built on the first call and lives until the program ends, so callers may keep the
// reference.
const std::vector<std::string>& speechMlxEventTypes() {
  static const std::vector<std::string> types{type::loading, type::ready, type::start, type::level,
                                              type::result,  type::end,   type::error};
  return types;
}

const std::vector<std::string>& speechMlxErrorCodes() {
  static const std::vector<std::string> codes{
      code::unknownCommand,  code::missingModelDir,   code::mlxUnsupported, code::permissionDenied,
      code::modelLoadFailed, code::noAudioInput,      code::audioEngineFailed, code::missingInputFiles,
      code::invalidOption,   code::audioFileUnreadable, code::transcriptionFailed};
  return codes;
}

const std::vector<std::string>& speechEventTypes() {
  static const std::vector<std::string> types{type::start, type::level,      type::result,    type::end,
                                              type::error, type::singleTap, type::doubleTap, type::ok,
                                              type::progress};
  return types;
}

const std::vector<std::string>& speechErrorCodes() {
  static const std::vector<std::string> codes{
      code::unknownCommand,      code::permissionDenied, code::speechUnavailable, code::noAudioInput,
      code::audioEngineFailed,   code::recognitionFailed, code::accessibilityDenied, code::textTooLong,
      code::charactersNotTyped, code::interrupted};
  return codes;
}

// The inner pair with a string first makes Json build an object rather than an array; the view is
// copied into an owned string.
Json typedEvent(std::string_view t) { return Json{{key::type, std::string(t)}}; }

Json loadingEvent(const std::string& variant) { return Json{{key::type, type::loading}, {key::variant, variant}}; }

Json readyEvent(const std::string& variant) { return Json{{key::type, type::ready}, {key::variant, variant}}; }

Json startEvent() { return Json{{key::type, type::start}}; }

Json endEvent() { return Json{{key::type, type::end}}; }

Json levelEvent(double value) { return Json{{key::type, type::level}, {key::value, value}}; }

Json resultEvent(const std::string& text, bool isFinal) {
  return Json{{key::type, type::result}, {key::text, text}, {key::isFinal, isFinal}};
}

// The file name has no field of its own in Event, so a reader finds it only through `object`.
Json fileResultEvent(const std::string& file, const std::string& text) {
  return Json{{key::type, type::result}, {key::file, file}, {key::text, text}, {key::isFinal, true}};
}

Json errorEvent(std::string_view c) { return Json{{key::type, type::error}, {key::code, std::string(c)}}; }

Json errorEvent(std::string_view c, const std::string& message) {
  Json event = errorEvent(c);
  event[key::message] = message;
  return event;
}

Json unknownCommandEvent(const std::string& command) {
  Json event = errorEvent(code::unknownCommand);
  event[key::command] = command;
  return event;
}

Json micDeniedEvent() {
  Json event = errorEvent(code::permissionDenied);
  event[key::target] = target::mic;
  return event;
}

Json permissionDeniedEvent(std::string_view t, const std::string& micStatus, const std::string& speechStatus) {
  Json event = errorEvent(code::permissionDenied);
  event[key::target] = std::string(t);
  event[key::mic] = micStatus;
  event[key::speech] = speechStatus;
  return event;
}

// "trusted" is a constant here, not a status passed in by the caller.
Json pasteOkEvent(std::size_t length) {
  return Json{{key::type, type::ok}, {key::length, length}, {key::trusted, true}};
}

Json pasteProgressEvent(std::size_t typed, std::size_t length) {
  return Json{{key::type, type::progress}, {key::typed, typed}, {key::length, length}};
}

// Same shape as typedEvent, and "start" is both a command and an event type, so only the direction
// of the stream tells them apart.
Json serveCommand(std::string_view c) { return Json{{key::type, std::string(c)}}; }

Json startCommand(const std::optional<std::string>& locale, const std::optional<std::string>& device) {
  Json c = serveCommand(command::start);
  // Only an unset optional leaves the member out; an empty string is still written. Locale "en-US"
  // with no device gives {"locale":"en-US","type":"start"}.
  if (locale) c[key::locale] = *locale;
  if (device) c[key::device] = *device;
  return c;
}

// Compares whole strings, case included: "single_tap" gives SingleTap, "Single_Tap" gives Unknown.
Event::Kind kindOf(std::string_view t) {
  using K = Event::Kind;
  if (t == type::loading) return K::Loading;
  if (t == type::ready) return K::Ready;
  if (t == type::start) return K::Start;
  if (t == type::level) return K::Level;
  if (t == type::result) return K::Result;
  if (t == type::end) return K::End;
  if (t == type::error) return K::Error;
  if (t == type::singleTap) return K::SingleTap;
  if (t == type::doubleTap) return K::DoubleTap;
  if (t == type::ok) return K::Ok;
  if (t == type::progress) return K::Progress;  // "typed" and "length" in `object`
  return K::Unknown;
}

namespace {
// The type is checked before get, which would throw on a number or null; a missing member and an
// empty one look the same to the caller.
std::string textOf(const Json& object, const char* name) {
  auto it = object.find(name);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}
}  // namespace

std::optional<Event> readEvent(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto t = value.find(key::type);
  if (t == value.end() || !t->is_string()) return std::nullopt;
  Event e;
  e.type = t->get<std::string>();
  e.kind = kindOf(e.type);
  e.code = textOf(value, key::code);
  e.message = textOf(value, key::message);
  e.target = textOf(value, key::target);
  // Unlike code, message and target, an absent text stays distinct from an empty one.
  if (auto it = value.find(key::text); it != value.end() && it->is_string()) e.text = it->get<std::string>();
  if (auto it = value.find(key::isFinal); it != value.end() && it->is_boolean()) e.isFinal = it->get<bool>();
  // Integers count as numbers too, so 1 reads as 1.0, while "1" in quotes leaves the value unset.
  if (auto it = value.find(key::value); it != value.end() && it->is_number()) e.value = it->get<double>();
  e.object = value;
  return e;
}

std::optional<Event> parseEvent(std::string_view line) {
  // With exceptions turned off, malformed text parses to a discarded value, which is not an
  // object, so readEvent returns none instead of throwing.
  return readEvent(Json::parse(line.begin(), line.end(), nullptr, false));
}

}  // namespace brintle::protocol
