// brintle-dictate's configuration: options over the JSON file, and the
// messages of invalid configurations, which name the key or option.
#include "host/dictate_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "host/dictate_program.h"

namespace brintle::host {
namespace {

namespace fs = std::filesystem;
using Action = ConfigOutcome::Action;

// Gives each test its own temporary directory and an environment held in a map, which the tests
// may change before calling load().
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array rather than a pointer
    // to a literal.
    char tmpl[] = "/tmp/brintle-dictate-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directories(dir / "xdg" / "brintle-dictate");
    fs::create_directories(dir / "model");
    env["XDG_CONFIG_HOME"] = (dir / "xdg").string();
    // Only the name is needed here; "home" is not created until a test wants a file in it.
    env["HOME"] = (dir / "home").string();
  }
  void TearDown() override { fs::remove_all(dir); }

  void writeConfig(const std::string& text, const fs::path& path = {}) {
    // The temporary stream closes at the end of the statement, so the file is complete before
    // load() reads it. It creates no directories, so the parent must exist already.
    std::ofstream(path.empty() ? dir / "xdg" / "brintle-dictate" / "config.json" : path) << text;
  }
  ConfigOutcome load(const std::vector<std::string>& args) {
    return loadDictateConfig(args, [this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      // A name missing from the map reads as unset, which is how erasing XDG_CONFIG_HOME takes
      // effect.
      return it == env.end() ? std::nullopt : std::optional(it->second);
    });
  }

  fs::path dir;
  std::map<std::string, std::string> env;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrOptions) {
  const ConfigOutcome o = load({});
  ASSERT_EQ(o.action, Action::Run) << o.message;
  // No model directory is still a runnable configuration, not an invalid one.
  EXPECT_FALSE(o.config.modelDir);
  EXPECT_EQ(o.config.variant, "0.6b");
  EXPECT_FALSE(o.config.enter);
  EXPECT_FALSE(o.config.locale);
}

TEST_F(ConfigTest, FileValuesAndOptionsOverThem) {
  // The file lies in xdg/brintle-dictate, so "../../model" climbs two levels and names the model
  // directory made in SetUp.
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
  // The tilde is replaced by HOME from the map. Neither that directory nor the icon exists, so the
  // icon path is not checked the way model_dir is.
  EXPECT_EQ(o.config.icon, (dir / "home").string() + "/logo.png");

  // Covers both "--name=value" and "--name value". No device is given, so the file's "usb-1" must
  // survive.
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

  // The home file with "it-IT" is still in place, so reading "es-ES" shows that --config replaces
  // the default file.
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
    // A part of the expected message. File errors quote the key, as in "variant", and option
    // errors carry the dashed name, as in --variant.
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
  };
  for (const Case& c : cases) {
    // Clears the previous row's file, which would otherwise make the option rows fail for the
    // wrong reason. Removing a file that is not there is no error.
    fs::remove(dir / "xdg" / "brintle-dictate" / "config.json");
    if (!c.file.empty()) writeConfig(c.file);
    const ConfigOutcome o = load(c.args);
    EXPECT_EQ(o.action, Action::Invalid) << c.mentions;
    EXPECT_NE(o.message.find(c.mentions), std::string::npos) << o.message;
    // Messages must stay on one line, including those for broken JSON.
    EXPECT_EQ(o.message.find('\n'), std::string::npos) << o.message;
  }
}

TEST_F(ConfigTest, HelpAndVersionWinOverEverythingBefore) {
  EXPECT_EQ(load({"--help"}).action, Action::Help);
  EXPECT_EQ(load({"--locale", "x", "-h"}).action, Action::Help);
  // "--loud" alone is an error in the table above, so --version has to take effect before the
  // options after it are judged.
  EXPECT_EQ(load({"--version", "--loud"}).action, Action::Version);
  EXPECT_NE(dictateUsage().find("--model-dir"), std::string::npos);
}

// The display number picks the socket and a screen suffix is dropped, so ":12.1" gives X12. Only
// an empty host or "unix" counts as local; "localhost:10.0" gives no socket, and neither does a
// display without a number.
TEST(LocalDisplaySocket, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {":0", "/tmp/.X11-unix/X0"},     {":12.1", "/tmp/.X11-unix/X12"}, {"unix:3", "/tmp/.X11-unix/X3"},
      {"remote:0", std::nullopt},      {"localhost:10.0", std::nullopt}, {"", std::nullopt},
      {":x", std::nullopt},            {":", std::nullopt},
  };
  for (const auto& [display, socket] : cases) EXPECT_EQ(localDisplaySocket(display), socket) << display;
}

}  // namespace
}  // namespace brintle::host
