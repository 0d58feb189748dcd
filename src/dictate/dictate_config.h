// Configuration of brintle-dictate: command-line options on top of an
// optional JSON file, by default $XDG_CONFIG_HOME/brintle-dictate/config.json
// (~/.config/brintle-dictate/config.json without XDG_CONFIG_HOME).
//
// File keys: "model" (a model installed by --fetch-model: OWNER/NAME),
// "model_dir", "variant", "locale", "device", "enter", "icon", "space_between",
// "max_seconds".
// Options: --model-dir, --variant, --locale, --device, --enter / --no-enter,
// --icon, --config, --verbose, --speech-program, --mlx-program, --help,
// --version (a value follows its option, or is joined to it with "=").
// Any invalid value, unknown key or unknown option is a configuration error
// whose message names the key or option, on one line: bytes that are not
// UTF-8 and control characters are shown escaped. Texts that reach the
// children's JSON (locale, device) must be UTF-8; paths may hold any bytes.
// The file is read only when it is a regular file of at most
// `kMaxConfigBytes`. Pure functions apart from reading the file;
// thread-safe.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace brintle::dictate {

struct DictateConfig {
  // The model directory of brintle-speech-mlx serve; without one, each
  // dictation runs brintle-speech listen (the system recogniser).
  std::optional<std::string> modelDir;
  std::string variant = "0.6b";
  std::optional<std::string> locale;
  std::optional<std::string> device;
  bool enter = false;  // press Return after the typed text
  std::optional<std::string> icon;
  bool verbose = false;  // log transcripts on standard error
  // One space between two dictations typed one after the other into the
  // same window.
  bool spaceBetween = true;
  // The longest a dictation runs before it is stopped as by a double tap
  // (its final text is typed as usual); 0: no limit.
  int maxSeconds = 300;
  // The configuration file in use (read, or the default one looked for).
  std::optional<std::string> configFile;
  // The two back-end programs; empty means "beside brintle-dictate, else PATH".
  std::string speechProgram;
  std::string mlxProgram;
};

struct ConfigOutcome {
  enum class Action { Run, Help, Version, Invalid };
  Action action = Action::Run;
  DictateConfig config;
  std::string message;  // for Invalid: one line naming the key or option
};

// Reads an environment variable; empty optional when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

constexpr size_t kMaxConfigBytes = 1u << 20;
// The largest "max_seconds" (a day).
constexpr int kMaxDictationSeconds = 86400;

// The default configuration file, or nothing when neither XDG_CONFIG_HOME
// nor HOME is set.
std::optional<std::string> defaultConfigPath(const EnvLookup& env);

// Parses the arguments (without the program name), reads the configuration
// file (the one of --config, which must exist, or the default one, which may
// be missing) and applies the options over it.
ConfigOutcome loadDictateConfig(const std::vector<std::string>& args, const EnvLookup& env);

// The --help text.
std::string dictateUsage();

// Text for a one-line message: bytes that are not UTF-8 become U+FFFD and
// control characters (C0, DEL and C1) are written as JSON escapes (\n,
// \u001b, \u007f, \u009b).
std::string printable(const std::string& s);

// A long option with its value joined by "=" ("--variant=1.7b"): cuts `arg`
// to the option's name and returns the value; nothing (arg unchanged) for
// anything else. The brintle-dictate command lines share this form.
std::optional<std::string> splitJoinedValue(std::string& arg);

}  // namespace brintle::dictate
