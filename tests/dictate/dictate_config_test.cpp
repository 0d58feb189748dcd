// brintle-dictate's configuration: options over the JSON file, and the
// messages of invalid configurations, which name the key or option.
#include "dictate/dictate_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <sys/stat.h>
#include <unistd.h>

#include "dictate/dictate_program.h"
#include "runtime/json_output.h"

namespace brintle::dictate {
namespace {

namespace fs = std::filesystem;
using Action = ConfigOutcome::Action;

// Each test gets a temporary folder of its own and a map that answers for the environment, so the
// variables of whoever runs the tests play no part. A test writes a file with writeConfig, changes
// env if it needs to, and then calls load, which reads both afresh each time.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the XXXXXX, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/brintle-dictate-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // An ofstream creates no folders, so the one for the default file must exist before
    // writeConfig is called. The home folder is only named here; tests that need it create it.
    fs::create_directories(dir / "xdg" / "brintle-dictate");
    fs::create_directories(dir / "model");
    env["XDG_CONFIG_HOME"] = (dir / "xdg").string();
    env["HOME"] = (dir / "home").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  void writeConfig(const std::string& text, const fs::path& path = {}) {
    // The stream is a temporary, closed at the end of this statement, so the whole text is on disk
    // before load reads it. An existing file is truncated, which lets a test call this repeatedly.
    std::ofstream(path.empty() ? dir / "xdg" / "brintle-dictate" / "config.json" : path) << text;
  }
  ConfigOutcome load(const std::vector<std::string>& args) {
    return loadDictateConfig(args, [this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      // An unset variable is reported as nullopt, not as an empty text, so erasing a name from env
      // acts like unsetting it.
      return it == env.end() ? std::nullopt : std::optional(it->second);
    });
  }

  fs::path dir;
  std::map<std::string, std::string> env;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrOptions) {
  const ConfigOutcome o = load({});
  ASSERT_EQ(o.action, Action::Run) << o.message;
  EXPECT_FALSE(o.config.modelDir);
  EXPECT_EQ(o.config.variant, "0.6b");
  EXPECT_FALSE(o.config.enter);
  EXPECT_FALSE(o.config.locale);
}

TEST_F(ConfigTest, FileValuesAndOptionsOverThem) {
  // The file lies in dir/xdg/brintle-dictate, so "../../model" leads to dir/model, a folder that
  // SetUp made because model_dir must name an existing one.
  writeConfig(R"({"model_dir": "../../model", "variant": "1.7b", "locale": "en-GB", "device": "usb-1",
                  "enter": true, "icon": "~/logo.png"})");
  ConfigOutcome o = load({});
  ASSERT_EQ(o.action, Action::Run) << o.message;
  // Relative paths of the file are relative to the file's directory.
  EXPECT_EQ(o.config.modelDir, fs::absolute(dir / "model").lexically_normal().string());
  EXPECT_EQ(o.config.variant, "1.7b");
  EXPECT_EQ(o.config.locale, "en-GB");
  EXPECT_EQ(o.config.device, "usb-1");
  EXPECT_TRUE(o.config.enter);
  // The tilde stands for HOME as the env map gives it. That folder does not exist in this test, so
  // an icon path is accepted without the file being there.
  EXPECT_EQ(o.config.icon, (dir / "home").string() + "/logo.png");

  // The file from above is still in place. The options use both spellings, --name=value and --name
  // value, and --device is left out to show that the file's value stays where no option replaces
  // it.
  o = load({"--variant=0.6b", "--no-enter", "--locale", "fr-FR", "--verbose"});
  ASSERT_EQ(o.action, Action::Run) << o.message;
  EXPECT_EQ(o.config.variant, "0.6b");
  EXPECT_FALSE(o.config.enter);
  EXPECT_EQ(o.config.locale, "fr-FR");
  EXPECT_EQ(o.config.device, "usb-1");
  EXPECT_TRUE(o.config.verbose);
}

TEST_F(ConfigTest, HomeConfigWithoutXdgAndExplicitConfigFile) {
  env.erase("XDG_CONFIG_HOME");
  EXPECT_EQ(defaultConfigPath([&](const std::string& n) -> std::optional<std::string> {
              return n == "HOME" ? std::optional<std::string>("/home/u") : std::nullopt;
            }),
            "/home/u/.config/brintle-dictate/config.json");
  fs::create_directories(dir / "home" / ".config" / "brintle-dictate");
  writeConfig(R"({"locale": "it-IT"})", dir / "home" / ".config" / "brintle-dictate" / "config.json");
  EXPECT_EQ(load({}).config.locale, "it-IT");

  // The file under HOME still says it-IT, so reading es-ES below proves that the file named by
  // --config was used and not the default one.
  writeConfig(R"({"locale": "es-ES"})", dir / "other.json");
  // Options win over the file whatever their order.
  ConfigOutcome o = load({"--device", "d1", "--config", (dir / "other.json").string()});
  ASSERT_EQ(o.action, Action::Run) << o.message;
  EXPECT_EQ(o.config.locale, "es-ES");
  EXPECT_EQ(o.config.device, "d1");
}

TEST_F(ConfigTest, InvalidConfigurationNamesTheKey) {
  struct Case {
    std::string file;  // empty: no file
    std::vector<std::string> args;
    std::string mentions;
  };
  const Case cases[] = {
      {R"({"variant": "2b"})", {}, "\"variant\" must be \"0.6b\" or \"1.7b\""},
      {R"({"enter": "yes"})", {}, "\"enter\" must be true or false"},
      {R"({"model_dir": "/nonexistent/dir"})", {}, "\"model_dir\" names no directory"},
      {R"({"model_dir": 5})", {}, "\"model_dir\" must be a text"},
      {R"({"locale": ""})", {}, "\"locale\" must not be empty"},
      {R"({"modeldir": "x"})", {}, "\"modeldir\" is not a known key"},
      {R"({"locale": "en-US",})", {}, "not valid JSON"},
      {R"(["en-US"])", {}, "must hold a JSON object"},
      {"", {"--variant", "3b"}, "--variant must be"},
      {"", {"--model-dir"}, "--model-dir needs a value"},
      {"", {"--model-dir", (std::string("/nonexistent"))}, "--model-dir names no directory"},
      {"", {"--enter=yes"}, "--enter takes no value"},
      {"", {"--loud"}, "unknown option \"--loud\""},
      {"", {"extra"}, "unexpected argument \"extra\""},
      {"", {"--config", "/nonexistent/c.json"}, "configuration file not found"},
      {R"({"space_between": 1})", {}, "\"space_between\" must be true or false"},
      {R"({"max_seconds": -1})", {}, "\"max_seconds\" must be a whole number of seconds from 0 (no limit) to 86400 (got -1)"},
      {R"({"max_seconds": "60"})", {}, "\"max_seconds\" must be a whole number of seconds from 0 (no limit) to 86400 (got \"60\")"},
      {R"({"max_seconds": true})", {}, "\"max_seconds\" must be a whole number"},
      {R"({"max_seconds": 2.5})", {}, "\"max_seconds\" must be a whole number"},
      {R"({"max_seconds": 86401})", {}, "\"max_seconds\" must be a whole number"},
      {R"({"max_seconds": 1e300})", {}, "\"max_seconds\" must be a whole number"},
      // A key with control characters is shown escaped, on one line.
      {"{\"a\\nb\\u001b[2J\": 1}", {}, R"("a\nb\u001b[2J" is not a known key)"},
  };
  for (const Case& c : cases) {
    // The file of the case before must go first, or a case that tests only the command line would
    // also load that invalid file and could fail with its message instead.
    fs::remove(dir / "xdg" / "brintle-dictate" / "config.json");
    // An empty text means that no file is written, so this table cannot express a file that exists
    // but is empty.
    if (!c.file.empty()) writeConfig(c.file);
    const ConfigOutcome o = load(c.args);
    EXPECT_EQ(o.action, Action::Invalid) << c.mentions;
    EXPECT_NE(o.message.find(c.mentions), std::string::npos) << o.message;
    // A message has to stay on one line even when the key it quotes contains a line break, as in
    // the last case.
    EXPECT_EQ(o.message.find('\n'), std::string::npos) << o.message;
  }
}

// Bytes from the command line, the environment and folder names are not
// UTF-8 text: they never break a message, and texts that reach the
// children's JSON must be UTF-8.
TEST_F(ConfigTest, BytesThatAreNotUtf8) {
  struct Case {
    std::vector<std::string> args;
    Action action;
    std::string mentions;
  };
  const Case cases[] = {
      {{"--variant", "\xff"}, Action::Invalid, "--variant must be \"0.6b\" or \"1.7b\" (got \"\uFFFD\")"},
      {{"--locale", "en\xff"}, Action::Invalid, "--locale is not valid UTF-8 text (got \"en\uFFFD\")"},
      {{"--device", "mic\xc3"}, Action::Invalid, "--device is not valid UTF-8"},
      {{"--\xfe"}, Action::Invalid, "unknown option \"--\uFFFD\""},
      {{"--model-dir", "/nonexistent/\xff"}, Action::Invalid, "--model-dir names no directory: \"/nonexistent/\uFFFD\""},
      {{"--config", "/nonexistent/\xff/c.json"}, Action::Invalid, "configuration file not found: /nonexistent/\uFFFD/c.json"},
      {{"--icon", "/icons/\xff.png"}, Action::Run, ""},  // a path: passed on as bytes
  };
  for (const Case& c : cases) {
    const ConfigOutcome o = load(c.args);
    EXPECT_EQ(o.action, c.action) << o.message;
    EXPECT_NE(o.message.find(c.mentions), std::string::npos) << o.message;
    EXPECT_TRUE(runtime::Json(o.message).dump().size() > 0);  // a JSON dump must not throw
  }
  // The loop checks only the action for this case; here the byte 0xff must come back unchanged and
  // not as U+FFFD, or the path would name another file.
  EXPECT_EQ(load({"--icon", "/icons/\xff.png"}).config.icon, "/icons/\xff.png");

  // A home and a configuration folder whose names are not UTF-8.
  const fs::path odd = dir / "h\xff";
  fs::create_directories(odd / ".config" / "brintle-dictate");
  // The wrong type for "enter" is there to force a message that quotes the file's path, which
  // shows how the odd folder name is displayed.
  std::ofstream(odd / ".config" / "brintle-dictate" / "config.json") << R"({"enter": 3})";
  env.erase("XDG_CONFIG_HOME");
  env["HOME"] = odd.string();
  const ConfigOutcome o = load({});
  EXPECT_EQ(o.action, Action::Invalid);
  EXPECT_NE(o.message.find("h\uFFFD/.config/brintle-dictate/config.json: \"enter\""), std::string::npos) << o.message;
  // Now the file is valid, and the home folder put in place of the tilde must keep its raw byte,
  // unlike in the message above.
  writeConfig(R"({"icon": "~/logo.png"})", odd / ".config" / "brintle-dictate" / "config.json");
  EXPECT_EQ(load({}).config.icon, (odd / "logo.png").string());
}

// Only a regular file of bounded size is read: a FIFO (also at the default
// path, where an autostarted host would hang) or a device is an error.
TEST_F(ConfigTest, ConfigurationThatIsNotARegularFile) {
  const fs::path fifo = dir / "xdg" / "brintle-dictate" / "config.json";
  // Opening a FIFO for reading normally blocks until a writer comes. None ever does here, so a
  // loader that simply opened the file would hang this test.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The three cases are the FIFO found at the default path, the same FIFO named by --config, and a
  // character device whose data never ends.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"--config", fifo.string()}, {"--config", "/dev/zero"}}) {
    const ConfigOutcome o = load(args);
    EXPECT_EQ(o.action, Action::Invalid);
    EXPECT_NE(o.message.find("not a regular file"), std::string::npos) << o.message;
  }
  // The FIFO has to go before writeConfig uses the same path, since opening it for writing would
  // block with no reader.
  fs::remove(fifo);
  // The value alone is as long as the limit, and the JSON around it adds 14 bytes, so the file is
  // just over. The JSON is well formed, which leaves size as the reason for the refusal.
  writeConfig("{\"locale\": \"" + std::string(kMaxConfigBytes, 'x') + "\"}");
  const ConfigOutcome big = load({});
  EXPECT_EQ(big.action, Action::Invalid);
  EXPECT_NE(big.message.find("larger than 1024 KiB"), std::string::npos) << big.message;
}

// The length limit of a dictation: 300 s unless the file says otherwise; 0
// turns it off.
TEST_F(ConfigTest, MaxSeconds) {
  EXPECT_EQ(load({}).config.maxSeconds, 300);
  // "120.0" passes because its value is whole although it is written with a fraction, while 2.5 is
  // refused in the table of invalid files. 86400 is the last value allowed; 86401 is refused
  // there.
  for (const auto& [text, seconds] : std::vector<std::pair<std::string, int>>{
           {"0", 0}, {"45", 45}, {"120.0", 120}, {"86400", 86400}}) {
    writeConfig(R"({"max_seconds": )" + text + "}");
    const ConfigOutcome o = load({});
    ASSERT_EQ(o.action, Action::Run) << o.message;
    EXPECT_EQ(o.config.maxSeconds, seconds) << text;
  }
}

TEST_F(ConfigTest, SpaceBetweenAndTheFileInUse) {
  EXPECT_TRUE(load({}).config.spaceBetween);
  EXPECT_FALSE(load({}).config.configFile);  // no file there
  writeConfig(R"({"space_between": false})");
  const ConfigOutcome o = load({});
  ASSERT_EQ(o.action, Action::Run) << o.message;
  EXPECT_FALSE(o.config.spaceBetween);
  EXPECT_EQ(o.config.configFile, (dir / "xdg" / "brintle-dictate" / "config.json").string());
}

TEST_F(ConfigTest, HelpAndVersionWinOverEverythingBefore) {
  EXPECT_EQ(load({"--help"}).action, Action::Help);
  EXPECT_EQ(load({"--locale", "x", "-h"}).action, Action::Help);
  // The unknown option after --version does not turn the result into Invalid, though --loud alone
  // would.
  EXPECT_EQ(load({"--version", "--loud"}).action, Action::Version);
  EXPECT_NE(dictateUsage().find("--model-dir"), std::string::npos);
}

// Only a display without a host, or with the host "unix", maps to a socket file, and the screen
// number is dropped: ":12.1" gives X12. A named host, even localhost, or a missing or non-numeric
// display number gives nullopt.
TEST(LocalDisplaySocket, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {":0", "/tmp/.X11-unix/X0"},     {":12.1", "/tmp/.X11-unix/X12"}, {"unix:3", "/tmp/.X11-unix/X3"},
      {"remote:0", std::nullopt},      {"localhost:10.0", std::nullopt}, {"", std::nullopt},
      {":x", std::nullopt},            {":", std::nullopt},
  };
  for (const auto& [display, socket] : cases) EXPECT_EQ(localDisplaySocket(display), socket) << display;
}

// The instance lock's folder: without XDG_RUNTIME_DIR, a private folder in
// /tmp that no other user can hold or have made for us.
TEST(PrivateRuntimeDir, OnlyAFolderOfOurOwn) {
  char tmpl[] = "/tmp/brintle-runtime-test-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path base = tmpl;
  std::string why;
  // mkdtemp makes the folder with mode 0700 and owned by us, so it qualifies as it is. The
  // fallback must then not even be created, as the next check shows.
  EXPECT_EQ(privateRuntimeDir(base.c_str(), (base / "unused").string(), why), base.string());
  EXPECT_FALSE(fs::exists(base / "unused"));

  const fs::path made = base / "made";
  for (const char* xdg : {static_cast<const char*>(nullptr), "", "relative/dir", "/nonexistent/run"}) {
    // Removing the folder makes each pass show that it is created anew, with the right mode, and
    // not just accepted from the pass before.
    fs::remove_all(made);
    EXPECT_EQ(privateRuntimeDir(xdg, made.string(), why), made.string()) << (xdg ? xdg : "unset");
    struct stat st {};
    // lstat does not follow links, so the mode checked is that of the entry itself.
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }

  const fs::path open = base / "open";
  fs::create_directories(open);
  // This replaces the mode with 0777. The folder is still ours, so the open permissions alone must
  // cause the refusal.
  fs::permissions(open, fs::perms::all);
  EXPECT_FALSE(privateRuntimeDir(nullptr, open.string(), why));
  EXPECT_NE(why.find("not a private folder"), std::string::npos) << why;

  const fs::path link = base / "link";
  // The link leads to the folder left by the loop's last pass, which was accepted under its own
  // name, so being a link is the only reason to refuse it.
  fs::create_directory_symlink(made, link);
  EXPECT_FALSE(privateRuntimeDir(nullptr, link.string(), why));

  if (getuid() == 0) {  // another user's folder (only root can make one here)
    const fs::path theirs = base / "theirs";
    fs::create_directories(theirs);
    // Mode 0700 makes the folder private in all but its owner, so the refusal below rests on
    // ownership.
    fs::permissions(theirs, fs::perms::owner_all, fs::perm_options::replace);
    ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
    EXPECT_FALSE(privateRuntimeDir(nullptr, theirs.string(), why));
    // This comes last because it changes the owner of the folder that holds all the others. It was
    // accepted at the start of the test; now the call must pass over it and take the fallback,
    // which is still ours.
    ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);  // an XDG_RUNTIME_DIR of someone else
    EXPECT_EQ(privateRuntimeDir(base.c_str(), made.string(), why), made.string());
  }
  fs::remove_all(base);
}

}  // namespace
}  // namespace brintle::dictate
