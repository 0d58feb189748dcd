/*
 * Builds the settings from the command line and an optional JSON file. loadDictateConfig first
 * scans the arguments, then applies the file, then lays the collected options over it, so an
 * option beats the file and the file beats the defaults. The check functions take a text naming
 * the value's origin and return the accepted value, or throw a ConfigError that loadDictateConfig
 * turns into an Invalid outcome; the first problem therefore ends the loading. The environment is
 * read through the EnvLookup passed in.
 */
#include "dictate/dictate_config.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "dictate/model_store.h"
#include "runtime/json_output.h"
#include "runtime/regular_file.h"
#include "runtime/unicode.h"

namespace brintle::dictate {

namespace fs = std::filesystem;
using runtime::Json;

namespace {

// Thrown by the checks in this namespace and caught in loadDictateConfig. It does not derive from
// std::exception, so a handler for that type would let it pass.
struct ConfigError {
  std::string message;
};

// Where a value came from, for messages: an option ("--variant") or a key of
// the file ("config.json: \"variant\"").
std::string jsonQuoted(const std::string& s) { return Json(runtime::repairUtf8(s)).dump(); }

// Locale and device go into the children's JSON commands.
std::string checkUtf8(const std::string& where, const std::string& v) {
  // Applied to command-line values only: text from the file has been through the JSON parser,
  // which refuses invalid UTF-8.
  if (!runtime::isValidUtf8(v)) throw ConfigError{where + " is not valid UTF-8 text (got " + jsonQuoted(v) + ")"};
  return v;
}

// The match is exact, so "0.6B" or "0.6" is refused.
std::string checkVariant(const std::string& where, const std::string& v) {
  if (v == "0.6b" || v == "1.7b") return v;
  throw ConfigError{where + " must be \"0.6b\" or \"1.7b\" (got " + jsonQuoted(v) + ")"};
}

// Returns its input so that checks can be nested around one value.
std::string checkNonEmpty(const std::string& where, const std::string& v) {
  if (v.empty()) throw ConfigError{where + " must not be empty"};
  return v;
}

// Gives an absolute path with "." and ".." resolved by text alone: run from /home/u,
// "models/../asr" becomes "/home/u/asr". A relative option is thus taken from the working
// directory, while values from the file were joined to the file's directory by filePath
// beforehand.
std::string checkModelDir(const std::string& where, const std::string& v) {
  checkNonEmpty(where, v);
  std::error_code ec;
  if (!fs::is_directory(v, ec)) throw ConfigError{where + " names no directory: " + jsonQuoted(v)};
  // Reaching here with a non-UTF-8 path is fine: it goes to the children as
  // bytes, and messages repair it.
  return fs::absolute(v, ec).lexically_normal().string();
}

// A model installed by --fetch-model, named by its hub identifier OWNER/NAME.
std::string checkInstalledModel(const std::string& where, const std::string& id, const EnvLookup& env) {
  // The identifier is checked before a path is built from it.
  if (auto problem = modelIdProblem(id)) throw ConfigError{where + ": " + jsonQuoted(id) + ": " + *problem};
  const auto dir = installedModelPath(id, env);
  if (!dir) throw ConfigError{where + ": no data directory (neither XDG_DATA_HOME nor HOME is set)"};
  std::error_code ec;
  // Only the presence of the directory is tested here, not what it holds.
  if (!fs::is_directory(*dir, ec)) {
    throw ConfigError{where + ": the model " + id + " is not installed (no " + dir->string() +
                      "); install it with: brintle-dictate --fetch-model " + id};
  }
  return dir->string();
}

// "~/x" is the home directory's x; other relative paths of the file are
// relative to the file's directory.
std::string filePath(const std::string& v, const fs::path& fileDir, const EnvLookup& env) {
  // With HOME=/home/u, "~/asr" keeps its "/asr" and becomes "/home/u/asr". "~name/asr" is not
  // expanded, and without HOME even "~/asr" falls through and is treated as an ordinary relative
  // path.
  if (v == "~" || v.rfind("~/", 0) == 0) {
    if (auto home = env("HOME")) return *home + v.substr(1);
  }
  const fs::path p(v);
  // An empty value stays empty so that the caller's check can refuse it; joined to the directory
  // it would turn into a path that looks valid.
  return p.is_relative() && !v.empty() ? (fileDir / p).string() : v;
}

// Writes each accepted key straight into c, so a throw part way leaves c partly filled.
// `mustExist` separates a file the user named, whose absence is an error, from the default one,
// which may be missing.
void applyFile(const fs::path& path, bool mustExist, const EnvLookup& env, DictateConfig& c) {
  const std::string shownPath = printable(path.string());
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    if (mustExist) throw ConfigError{"configuration file not found: " + shownPath};
    return;
  }
  // Recorded only once the file is known to exist, and before it is read.
  c.configFile = path.string();
  // Only a regular file of bounded size: a FIFO or a device would block or
  // never end.
  std::string text;
  // The ConfigError for an oversized file is thrown inside this try but passes the handler below,
  // which takes filesystem errors only.
  try {
    bool complete = true;
    text = runtime::readRegularFile(path, kMaxConfigBytes, &complete);
    if (!complete) {
      throw ConfigError{shownPath + ": larger than " + std::to_string(kMaxConfigBytes >> 10) +
                        " KiB; is it the right file?"};
    }
  } catch (const fs::filesystem_error& e) {
    throw ConfigError{"cannot read the configuration file " + shownPath + ": " +
                      (e.code() == std::errc::invalid_argument ? std::string("not a regular file")
                                                                : e.code().message())};
  }
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::parse_error& e) {
    // The parser's message can quote pieces of the file, so it is made printable before it reaches
    // a terminal.
    throw ConfigError{shownPath + ": not valid JSON (" + printable(e.what()) + ")"};
  }
  // An array or a bare value is valid JSON too, but has no named keys for the loop below.
  if (!doc.is_object()) throw ConfigError{shownPath + ": must hold a JSON object"};

  // For a bare "config.json" the parent is empty, and joining to it leaves relative paths relative
  // to the working directory, which is where that file lies.
  const fs::path dir = path.parent_path();
  for (const auto& [key, value] : doc.items()) {
    const std::string where = shownPath + ": " + jsonQuoted(key);
    // The type is tested first because get() on another type throws the JSON library's own
    // exception, which loadDictateConfig does not catch.
    auto text = [&]() -> std::string {
      if (!value.is_string()) throw ConfigError{where + " must be a text"};
      return value.get<std::string>();
    };
    if (key == "model_dir") {
      c.modelDir = checkModelDir(where, filePath(text(), dir, env));
    } else if (key == "model") {
      // Fills the same field as "model_dir", so if a file holds both keys, the one visited later
      // wins.
      c.modelDir = checkInstalledModel(where, text(), env);
    } else if (key == "variant") {
      c.variant = checkVariant(where, text());
    } else if (key == "locale") {
      c.locale = checkNonEmpty(where, text());
    } else if (key == "device") {
      c.device = checkNonEmpty(where, text());
    } else if (key == "enter") {
      // Only a JSON true or false will do; 1 or "true" is refused.
      if (!value.is_boolean()) throw ConfigError{where + " must be true or false"};
      c.enter = value.get<bool>();
    } else if (key == "space_between") {
      if (!value.is_boolean()) throw ConfigError{where + " must be true or false"};
      c.spaceBetween = value.get<bool>();
    } else if (key == "max_seconds") {
      // A whole number of seconds; 0 turns the limit off.
      if (!value.is_number() || (value.is_number_float() && value.get<double>() != std::floor(value.get<double>())) ||
          value.get<double>() < 0 || value.get<double>() > kMaxDictationSeconds) {
        throw ConfigError{where + " must be a whole number of seconds from 0 (no limit) to " +
                          std::to_string(kMaxDictationSeconds) + " (got " + value.dump() + ")"};
      }
      // Reading the number as a double lets 90 and 90.0 both give 90, while 90.5 and -1 were
      // refused above. The range test comes before the conversion to int, since converting an
      // out-of-range double is undefined.
      c.maxSeconds = int(value.get<double>());
    } else if (key == "icon") {
      c.icon = checkNonEmpty(where, filePath(text(), dir, env));
    } else {
      // An unknown key is an error, so a misspelt one does not quietly leave its default in force.
      throw ConfigError{where + " is not a known key (model, model_dir, variant, locale, device, enter, icon, space_between, "
                        "max_seconds)"};
    }
  }
}

}  // namespace

// An empty or relative XDG_CONFIG_HOME is passed over in favour of HOME. Nothing is returned when
// neither is usable, and loading then goes on without a file.
std::optional<std::string> defaultConfigPath(const EnvLookup& env) {
  if (auto xdg = env("XDG_CONFIG_HOME"); xdg && !xdg->empty() && fs::path(*xdg).is_absolute()) {
    return (fs::path(*xdg) / "brintle-dictate" / "config.json").string();
  }
  if (auto home = env("HOME"); home && !home->empty()) {
    return (fs::path(*home) / ".config" / "brintle-dictate" / "config.json").string();
  }
  return std::nullopt;
}

// Shortens `arg` to the option's name: "--variant=1.7b" leaves "--variant" and returns "1.7b". The
// first "=" splits, so "--icon=a=b" gives "a=b", and "--icon=" gives an empty value rather than
// none, which the later checks refuse. Arguments without a leading "--" are left whole.
std::optional<std::string> splitJoinedValue(std::string& arg) {
  const size_t eq = arg.find('=');
  if (arg.rfind("--", 0) != 0 || eq == std::string::npos) return std::nullopt;
  std::string value = arg.substr(eq + 1);
  arg.resize(eq);
  return value;
}

ConfigOutcome loadDictateConfig(const std::vector<std::string>& args, const EnvLookup& env) {
  ConfigOutcome out;
  // Options are collected first so that they override the file whatever
  // their position relative to --config.
  std::vector<std::pair<std::string, std::optional<std::string>>> opts;
  std::optional<std::string> configPath;
  static const char* const kWithValue[] = {"--model-dir", "--variant",        "--locale",      "--device",
                                           "--icon",      "--speech-program", "--mlx-program", "--config"};
  static const char* const kFlags[] = {"--enter", "--no-enter", "--verbose", "--help", "-h", "--version"};
  try {
    for (size_t i = 0; i < args.size(); ++i) {
      std::string name = args[i];
      std::optional<std::string> value = splitJoinedValue(name);
      bool takesValue = false, known = false;
      for (const char* o : kWithValue) takesValue = takesValue || name == o;
      for (const char* o : kFlags) known = known || name == o;
      if (takesValue) {
        if (!value) {
          if (i + 1 >= args.size()) throw ConfigError{name + " needs a value"};
          // The next argument is taken whatever it looks like: "--locale --enter" makes "--enter"
          // the locale.
          value = args[++i];
        }
      } else if (known) {
        if (value) throw ConfigError{name + " takes no value"};
      } else {
        throw ConfigError{(name.rfind("-", 0) == 0 ? "unknown option " : "unexpected argument ") + jsonQuoted(name)};
      }
      // Returns before any file is read, so help and version work with a broken configuration.
      // Arguments to the left have already been checked: "--bogus --help" is invalid, "--help
      // --bogus" shows the help.
      if (name == "--help" || name == "-h") {
        out.action = ConfigOutcome::Action::Help;
        return out;
      }
      if (name == "--version") {
        out.action = ConfigOutcome::Action::Version;
        return out;
      }
      if (name == "--config") {
        // A repeated --config replaces the earlier one; files are not merged.
        configPath = checkNonEmpty("--config", *value);
      } else {
        opts.emplace_back(name, value);
      }
    }

    DictateConfig& c = out.config;
    // A named file takes the place of the default one, which is then not looked at.
    if (configPath) {
      applyFile(*configPath, true, env, c);
    } else if (auto def = defaultConfigPath(env)) {
      applyFile(*def, false, env, c);
    }
    // Options apply in command-line order, so "--enter --no-enter" ends with false. The file has
    // been fully checked by now: a bad "model_dir" in it fails even when --model-dir would replace
    // it.
    for (const auto& [name, value] : opts) {
      if (name == "--model-dir") c.modelDir = checkModelDir(name, *value);
      else if (name == "--variant") c.variant = checkVariant(name, *value);
      else if (name == "--locale") c.locale = checkUtf8(name, checkNonEmpty(name, *value));
      else if (name == "--device") c.device = checkUtf8(name, checkNonEmpty(name, *value));
      else if (name == "--icon") c.icon = checkNonEmpty(name, *value);
      else if (name == "--speech-program") c.speechProgram = checkNonEmpty(name, *value);
      else if (name == "--mlx-program") c.mlxProgram = checkNonEmpty(name, *value);
      else if (name == "--enter") c.enter = true;
      else if (name == "--no-enter") c.enter = false;
      else if (name == "--verbose") c.verbose = true;
    }
  } catch (const ConfigError& e) {
    // The config may be half filled at this point, so only the message is meaningful with this
    // action.
    out.action = ConfigOutcome::Action::Invalid;
    out.message = e.message;
  }
  return out;
}

// Makes text fit for one terminal line by borrowing JSON's escapes: a newline becomes the two
// characters \n. Invalid UTF-8 is repaired first because dump() throws on it. The loop runs from 1
// to the last byte but one, which drops the surrounding quotes.
std::string printable(const std::string& s) {
  const std::string quoted = Json(runtime::repairUtf8(s)).dump();
  // JSON leaves DEL and the C1 controls (U+0080..U+009F, which a terminal may
  // take for CSI or OSC) as they are: escaped here too.
  std::string out;
  out.reserve(quoted.size());
  for (size_t i = 1; i + 1 < quoted.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(quoted[i]);
    const unsigned char next = static_cast<unsigned char>(quoted[i + 1]);
    if (c == 0x7f || (c == 0xc2 && next >= 0x80 && next <= 0x9f && i + 2 < quoted.size())) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", c == 0x7f ? 0x7fu : unsigned(next));
      out += esc;
      // Skips the second byte, which the escape already stands for; left in, it would be a stray
      // continuation byte.
      if (c == 0xc2) ++i;
    } else {
      out.push_back(char(c));
    }
  }
  return out;
}

// The option names here repeat kWithValue and kFlags, and the keys repeat applyFile's, so a change
// to either needs one here. --fetch-model and --hub-url are in neither list: loadDictateConfig
// would refuse them as unknown, so they have to be handled before it is called.
std::string dictateUsage() {
  return R"(Usage: brintle-dictate [options]

Dictation for the X11 desktop: tap Shift twice to start speaking, twice again
to stop; the text is typed into the window that has the keyboard focus.

Options:
  --model-dir DIR        recognise with the local model in DIR
                         (brintle-speech-mlx serve); without a model
                         directory each dictation uses the system recogniser
                         (brintle-speech listen)
  --variant 0.6b|1.7b    model size of DIR (default 0.6b)
  --locale TAG           language of the dictation, e.g. en-US
  --device UID           microphone (see `brintle-speech devices`)
  --enter, --no-enter    press Return after the text (default: no)
  --icon PATH            logo shown on the dictation panel
  --config FILE          configuration file (default:
                         $XDG_CONFIG_HOME/brintle-dictate/config.json)
  --verbose              write the dictated texts to standard error
  --speech-program PATH  brintle-speech to run (default: beside this
                         program, else on PATH)
  --mlx-program PATH     brintle-speech-mlx to run (same default)
  -h, --help             this text
  --version              the version

Getting a model:
  --fetch-model OWNER/NAME [--hub-url URL] [--variant 0.6b|1.7b]
                         download a Qwen3-ASR checkpoint in the MLX layout
                         from the model hub (default https://huggingface.co)
                         into $XDG_DATA_HOME/brintle/models/OWNER/NAME, check
                         that it loads, and install it; "model":
                         "OWNER/NAME" in the configuration file then uses it

The configuration file is a JSON object with the keys "model_dir",
"variant", "locale", "device", "enter" (true/false), "icon" and
"space_between" (true/false: one space between dictations typed one after
the other into the same window; default true) and "max_seconds" (the
longest a dictation runs before it is stopped and typed; default 300, 0 for
no limit); options override it. Exit status: 0 after SIGTERM, SIGINT or the end of the desktop
session, 1 when it cannot start, 2 for an invalid configuration.
)";
}

}  // namespace brintle::dictate
