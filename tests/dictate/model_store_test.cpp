// Model identifiers, the models directory, and the configuration key
// "model" that names a model installed by --fetch-model.
#include "dictate/model_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace brintle::dictate {
namespace {

namespace fs = std::filesystem;

TEST(ModelId, ValidAndInvalid) {
  struct Case {
    std::string id;
    bool valid;
  };
  // The 96 and 97 character owners pin the length limit from both sides: 96 passes, 97 fails.
  const Case cases[] = {
      {"owner/Qwen3-ASR-0.6B-MLX-4bit", true},
      {"a/b", true},
      {"Owner_1/name.v2", true},
      {std::string(96, 'o') + "/n", true},
      {"", false},
      {"noslash", false},
      {"a/b/c", false},
      {"/a", false},
      {"a/", false},
      {"../b", false},
      {"a/..", false},
      {"a/.hidden", false},
      {"a/b..c", false},
      {"-a/b", false},
      {"a b/c", false},
      {"a/b\\c", false},
      {"a/b\nc", false},
      {"a/caf\xc3\xa9", false},
      {std::string(97, 'o') + "/n", false},
  };
  for (const Case& c : cases) {
    // modelIdProblem returns a value only when it objects, hence the negation.
    EXPECT_EQ(!modelIdProblem(c.id).has_value(), c.valid) << "\"" << c.id << "\"";
  }
}

TEST(ModelsRoot, FromXdgDataHomeElseHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<std::string> root;
  };
  // A relative or empty XDG_DATA_HOME counts as unset, so "relative" with HOME=/home/u gives the
  // path under /home/u/.local/share.
  const Case cases[] = {
      {{{"XDG_DATA_HOME", "/data"}, {"HOME", "/home/u"}}, "/data/brintle/models"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/brintle/models"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/brintle/models"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/brintle/models"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // A variable set to "" comes back as an empty string and a missing one as nullopt, which keeps
    // the third and fourth rows distinct.
    const EnvLookup env = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional(it->second);
    };
    const auto root = modelsRoot(env);
    EXPECT_EQ(root ? std::optional(root->string()) : std::nullopt, c.root);
    if (c.root) {
      // Nothing is created on disk here, so the path must come back whether or not the model
      // exists.
      EXPECT_EQ(installedModelPath("o/n", env)->string(), *c.root + "/o/n");
      EXPECT_FALSE(installedModelPath("o/../n", env));
    }
  }
}

class ModelKey : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/brintle-model-key-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // The stream in loadWith creates no directories, so the folder must exist first.
    fs::create_directories(dir / "xdg" / "brintle-dictate");
    env["XDG_CONFIG_HOME"] = (dir / "xdg").string();
    env["XDG_DATA_HOME"] = (dir / "data").string();
    env["HOME"] = (dir / "home").string();
  }
  void TearDown() override { fs::remove_all(dir); }
  ConfigOutcome loadWith(const std::string& json) {
    // The temporary stream closes at the end of this statement, so the JSON is on disk before the
    // load reads it.
    std::ofstream(dir / "xdg" / "brintle-dictate" / "config.json") << json;
    return loadDictateConfig({}, [this](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      return it == env.end() ? std::nullopt : std::optional(it->second);
    });
  }
  fs::path dir;
  std::map<std::string, std::string> env;
};

TEST_F(ModelKey, InstalledModelBecomesTheModelDirectory) {
  // An empty directory is enough to count as installed.
  fs::create_directories(dir / "data/brintle/models/owner/Model-1");
  const ConfigOutcome o = loadWith(R"({"model": "owner/Model-1", "variant": "1.7b"})");
  ASSERT_EQ(o.action, ConfigOutcome::Action::Run) << o.message;
  ASSERT_TRUE(o.config.modelDir);
  EXPECT_EQ(*o.config.modelDir, (dir / "data/brintle/models/owner/Model-1").string());
  EXPECT_EQ(o.config.variant, "1.7b");
}

TEST_F(ModelKey, MissingOrInvalidModelIsAConfigurationError) {
  struct Case {
    std::string json;
    std::vector<std::string> inMessage;
  };
  const Case cases[] = {
      {R"({"model": "owner/absent"})",
       {"\"model\"", "owner/absent", "not installed", "brintle-dictate --fetch-model owner/absent"}},
      {R"({"model": "../etc"})", {"\"model\"", "letter or digit"}},
      {R"({"model": "a/../../b"})", {"\"model\""}},
      {R"({"model": 3})", {"\"model\"", "must be a text"}},
  };
  // Each round truncates config.json, so no case sees the previous one's text.
  for (const Case& c : cases) {
    const ConfigOutcome o = loadWith(c.json);
    EXPECT_EQ(o.action, ConfigOutcome::Action::Invalid) << c.json;
    for (const std::string& part : c.inMessage) EXPECT_NE(o.message.find(part), std::string::npos) << o.message;
  }
}

}  // namespace
}  // namespace brintle::dictate
