// The speech recognition service on Linux: PocketSphinx (0.8 API) with the
// acoustic models installed under a model root, one directory per locale:
//
//   <root>/<name>/<name>/mdef ...     acoustic model (the locale exists)
//   <root>/<name>/<name>.lm.bin       language model   (.lm.bin, .lm or .lm.DMP)
//   <root>/<name>/cmudict-<name>.dict pronunciation dictionary (or <name>.dict)
//
// which is the layout Debian's pocketsphinx-en-us installs under
// /usr/share/pocketsphinx/model (en-us -> locale "en-US").
//
// - Supported locales: the model directories, named as locale identifiers.
// - A recognizer exists for a locale whose model directory exists. It is
//   available when the model's files are regular files of sane size (checked
//   on descriptors that never block, before the library opens them) and a
//   decoder loads from them in a short-lived process of its own (the library
//   ends the process it runs in on some damaged models); tried once, on first
//   need. That process is this program started afresh (see
//   runPocketSphinxModelCheckIfAsked), never a bare fork of a threaded one.
//   The decoder itself is loaded in-process after that. A model state that
//   loaded is recorded in $XDG_RUNTIME_DIR/brintle-speech/ (when that folder
//   is the user's own and private), so later runs skip the trial until any
//   model file changes.
// - Authorization: Linux has no speech permission. It is "authorized" when at
//   least one model is installed and "restricted" when none is; a request
//   answers at once with that status.
// - The current locale comes from LC_ALL, LC_MESSAGES, LANG (the first that
//   is set and not empty; codeset and modifier dropped; "C"/"POSIX" and an
//   unset locale mean en-US).
// - Decoding runs on the recognizer's callback queue; captured float buffers
//   are converted to 16-bit samples inside the request.
// - PocketSphinx's own log lines are silenced unless debug logging is on, in
//   which case they go to standard error (never to standard output).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/speech_services.h"

namespace brintle::platform {

struct PocketSphinxSettings {
  std::filesystem::path modelRoot = "/usr/share/pocketsphinx/model";
  bool debugLogging = false;
  // Longest a model's trial load in a child process may take.
  std::chrono::milliseconds probeLimit{45000};
  // Reads an environment variable; std::getenv when empty.
  std::function<std::optional<std::string>(const char* name)> getenv;
};

// The environment's settings: BRINTLE_POCKETSPHINX_MODEL_ROOT (model root,
// default /usr/share/pocketsphinx/model) and BRINTLE_POCKETSPHINX_DEBUG
// (set and not "0": PocketSphinx logs to standard error).
PocketSphinxSettings pocketSphinxSettingsFromEnvironment();

std::shared_ptr<SpeechService> makePocketSphinxSpeechService(PocketSphinxSettings settings);

// The environment variable that makes a program the model check of the
// process it names (by its process id; see runPocketSphinxModelCheckIfAsked).
inline constexpr const char* kModelCheckVariable = "BRINTLE_POCKETSPHINX_MODEL_CHECK";

// The first call of main() in every program that uses this service: the
// model check re-executes the program (/proc/self/exe) with the model's files
// as arguments and kModelCheckVariable set to the asking process's id. When
// that is this process's case (the variable names its parent), this loads
// the decoder, ends the process with the check's status and never returns;
// otherwise (the variable unset or naming another process) it returns at
// once and the arguments mean what they always do.
void runPocketSphinxModelCheckIfAsked(int argc, char** argv);

// A model directory's name as a locale identifier: language lower case,
// script title case, region upper case, "-" separators (en-us -> en-US).
std::string localeIdentifierForModelName(std::string_view name);

// The current locale's identifier from the locale variables (see above).
std::string currentLocaleFromEnvironment(
    const std::function<std::optional<std::string>(const char* name)>& getenv);

}  // namespace brintle::platform
