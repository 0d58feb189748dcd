// `brintle-dictate --fetch-model` as a process against a model hub on
// 127.0.0.1 (hub_server.py, started here): a generated model downloaded
// whole and loaded by brintle-speech-mlx, a download cut halfway and
// resumed, and the faults of an untrusted or broken hub (a wrong digest, a
// stall, unsafe names, an endless redirect, an unverifiable certificate),
// each ending with one clear line, exit status 1 and nothing installed; the
// panel's progress and a refused load check with stand-in programs; links
// planted in the models folder, a damaged partial file, and the exact,
// printable lines of the failures.
#include <gtest/gtest.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "runtime/child_process.h"
#include "dictate/file_digest.h"
#include "support/generated_model.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brintle::runtime::ChildLaunch;
using brintle::runtime::ChildProcess;

// Only an unset variable gives the fallback; one that is set but empty gives the empty string.
std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

// A file that cannot be opened gives an empty string, not an error, so a request log that was
// never written reads the same as an empty one.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Hashes in chunks of 1 MiB. The last, short read puts the stream in a failed state but still
// delivers its bytes, so gcount() is hashed after each read without testing the stream first. A
// 200000-byte file takes one pass; one of exactly 1 MiB takes a second pass that adds 0 bytes.
std::string fileDigest(const fs::path& p) {
  brintle::dictate::FileDigest h;
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), std::streamsize(buf.size()));
    h.update(buf.data(), size_t(in.gcount()));
  }
  return h.finishHex();
}

// Every regular file of `a` is in `b` with the same bytes, and nothing else.
void expectSameFiles(const fs::path& a, const fs::path& b) {
  size_t n = 0;
  for (const auto& e : fs::directory_iterator(a)) {
    if (!e.is_regular_file()) continue;
    ++n;
    const fs::path other = b / e.path().filename();
    // The ASSERT leaves only this helper, before file_size would throw on the missing file; the
    // calling test carries on, already marked as failed.
    ASSERT_TRUE(fs::exists(other)) << other;
    EXPECT_EQ(fs::file_size(other), e.file_size()) << other;
    EXPECT_EQ(fileDigest(other), fileDigest(e.path())) << other;
  }
  // Counts entries of `b` of whatever kind against the regular files of `a`, so a leftover file or
  // even an empty folder in `b` fails the comparison.
  EXPECT_EQ(size_t(std::distance(fs::directory_iterator(b), fs::directory_iterator())), n);
}

// Every entry under `root` (links not followed): its relative path, kind and
// content digest or link target.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  // The map is sorted by path, so two snapshots compare equal whatever order the directory was
  // walked in.
  std::map<std::string, std::string> out;
  // A missing root gives an empty snapshot; the iterator below would throw on it.
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path rel = it->path().lexically_relative(root);
    // Looks at the entry itself, not at what it points to. With plain status() a link to a folder
    // would be recorded as "dir" and a change of its target would go unnoticed.
    const auto st = fs::symlink_status(it->path());
    if (fs::is_symlink(st)) out[rel.string()] = "link " + fs::read_symlink(it->path()).string();
    else if (fs::is_directory(st)) out[rel.string()] = "dir";
    else out[rel.string()] = "file " + fileDigest(it->path());
  }
  return out;
}

// Whether `text` (valid UTF-8) holds what a terminal would act on: a C0
// control but line feed, DEL, or a C1 control (U+0080..U+009F).
bool holdsRawControl(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, UTF-8 bytes from 0x80 up would be negative and
    // count as below 0x20.
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
    // In UTF-8, U+0080..U+009F are the bytes C2 80..C2 9F. So U+009B (C2 9B) is found, while
    // U+00A0 (C2 A0) and letters that start with C3 pass.
    if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9f) return true;
  }
  return false;
}

// What one run of the program left behind. The status stays -1 when no exit was seen in time, a
// value that none of the tests expects, so a hung program fails them.
struct FetchRun {
  int status = -1;
  std::string err;
  std::string out;
};

// Gives each test its own temporary folder, which holds the data home, the hub's request log and
// the small model, and keeps at most one hub running. Tests start a hub, run the program against
// its address, then look at the messages, the log and the installed folder.
class FetchProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/brintle-fetch-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override {
    // The hub goes first, because it logs into the folder that is removed next.
    server.reset();
    fs::remove_all(dir);
  }

  // Starts the hub serving `modelDir` as `id`; returns its address.
  std::string startHub(const fs::path& modelDir, const std::string& id, const std::vector<std::string>& faults = {}) {
    // The first line the hub prints that is not empty is taken as its port, so a returned address
    // means that the hub has come up.
    ChildLaunch launch;
    launch.program = "/usr/bin/python3";
    launch.args = {envOr("BRINTLE_SOURCE_DIR", ".") + "/tests/fetch/hub_server.py", modelDir.string(), "--id", id,
                   "--log", (dir / "requests.log").string()};
    // A fault is a kind with optional arguments after colons, such as "cut:NAME:BYTES", and is
    // fixed for the life of this hub. A test that needs other faults starts another hub.
    for (const auto& f : faults) launch.args.push_back("--fault=" + f);
    launch.errorOutput = ChildLaunch::ErrorOutput::Inherit;
    server = ChildProcess::spawn(launch);
    const auto deadline = std::chrono::steady_clock::now() + 300s;  // it hashes the weights first
    // A hub that dies early ends its output, so the loop stops at once instead of waiting out the
    // 300 seconds.
    while (std::chrono::steady_clock::now() < deadline && !server->outputEnded()) {
      pollfd p{server->outputFd(), POLLIN, 0};
      poll(&p, 1, 200);
      for (const std::string& line : server->readLines()) {
        if (!line.empty()) return "http://127.0.0.1:" + line;
      }
    }
    // ASSERT macros cannot be used in a function that returns a value, so the failure is recorded
    // and the test goes on with an empty address.
    ADD_FAILURE() << "the hub did not start";
    return "";
  }

  // Runs brintle-dictate; without a display (DISPLAY empty) unless `extraEnv`
  // names one.
  FetchRun fetch(const std::vector<std::string>& args, const std::string& stallSeconds = "30",
                 const std::vector<std::pair<std::string, std::string>>& extraEnv = {}) {
    ChildLaunch launch;
    launch.program = envOr("BRINTLE_DICTATE_BIN", "brintle-dictate");
    launch.args = args;
    // Both folders lie inside the test's own directory, so models are installed there and not in
    // the home of whoever runs the tests. installed() depends on this value of XDG_DATA_HOME.
    launch.environment = {{"XDG_DATA_HOME", (dir / "data").string()},
                          {"HOME", (dir / "home").string()},
                          {"DISPLAY", ""},
                          {"BRINTLE_FETCH_STALL_SECONDS", stallSeconds}};
    for (const auto& kv : extraEnv) {
      // An extra variable replaces the default of the same name, so that the list never holds
      // both. DISPLAY=":77" overwrites the empty DISPLAY, while FAKE_LOG is appended.
      auto it = std::find_if(launch.environment.begin(), launch.environment.end(),
                             [&](const auto& e) { return e.first == kv.first; });
      if (it != launch.environment.end()) it->second = kv.second;
      else launch.environment.push_back(kv);
    }
    launch.errorOutput = ChildLaunch::ErrorOutput::Capture;
    auto child = ChildProcess::spawn(launch);
    // Nothing is sent to the program; should it read its standard input, it meets the end at once
    // instead of waiting.
    child->closeInput();
    FetchRun r;
    const auto deadline = std::chrono::steady_clock::now() + 15min;
    // Both streams are emptied on each pass, because a child that fills a pipe nobody reads would
    // block and never finish.
    while (!child->outputEnded() && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{child->outputFd(), POLLIN, 0}, {child->errorFd(), POLLIN, 0}};
      // Once errorFd() is negative only standard output is polled. The 200 ms limit lets the loop
      // look at the deadline again even when the child is silent.
      poll(p, child->errorFd() >= 0 ? 2 : 1, 200);
      for (const std::string& l : child->readLines()) r.out += l + "\n";
      r.err += child->takeError();
    }
    const auto status = child->waitFor(60s);
    // The loop ends with standard output, so whatever was written to standard error between the
    // last pass and the exit is picked up here.
    r.err += child->takeError();
    r.status = status ? status->shellStatus() : -1;
    return r;
  }

  // The identifier contains a slash, so "testowner/small-model" becomes two levels: an owner
  // folder with the model's folder inside.
  fs::path installed(const std::string& id) const { return dir / "data/brintle/models" / id; }
  std::string requests() const { return readAll(dir / "requests.log"); }

  std::string fakePrograms() const { return envOr("BRINTLE_SOURCE_DIR", ".") + "/tests/fetch/fake_programs.sh"; }

  // A small directory with the files a model needs (not loadable: the load
  // check is never reached by these cases).
  fs::path smallModel() {
    const fs::path m = dir / "small";
    fs::create_directories(m);
    // The fixed seed gives the same weights on each call. Their size of 200000 bytes is quoted in
    // the message about the announced size in the last test, so the two have to change together.
    std::mt19937 gen(5);
    std::string weights(200'000, '\0');
    for (char& c : weights) c = char(gen());
    // Each of these unnamed streams is closed at the end of its statement, so the files are
    // complete before a hub reads them.
    std::ofstream(m / "model.safetensors", std::ios::binary) << weights;
    std::ofstream(m / "vocab.json") << R"({"a": 0})";
    std::ofstream(m / "merges.txt") << "a b\n";
    std::ofstream(m / "tokenizer_config.json") << "{}";
    return m;
  }
  // Installs a model that can be told from the downloaded one: old.safetensors still reads "old"
  // if a run left the installation alone and is gone if the folder was replaced.
  void installOld(const std::string& id) {
    fs::create_directories(installed(id));
    std::ofstream(installed(id) / "old.safetensors") << "old";
  }

  fs::path dir;
  std::unique_ptr<ChildProcess> server;
};

// The generated 0.6B model, shared with the other program tests.
std::optional<fs::path> generatedModel() {
  // Empty when no model can be generated; the tests that need one that loads then skip themselves.
  return brintle::testsupport::programTestModelDir();
}

TEST_F(FetchProgram, WholeDownloadLoadsAndReplacesTheInstalledModel) {
  const auto model = generatedModel();
  if (!model) GTEST_SKIP() << "no model generator";
  const std::string id = "testowner/Qwen3-ASR-0.6B-test";
  installOld(id);
  const std::string hub = startHub(*model, id);
  const FetchRun r = fetch({"--fetch-model", id, "--hub-url", hub});
  ASSERT_EQ(r.status, 0) << r.err;
  expectSameFiles(*model, installed(id));
  // The old model has to be replaced as a folder; merging the new files into it would leave this
  // one behind.
  EXPECT_FALSE(fs::exists(installed(id) / "old.safetensors"));
  EXPECT_NE(r.err.find("checking that the model loads"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("\"model\": \"" + id + "\""), std::string::npos) << r.out;
  // The log shows a range as "bytes=", so its absence means that no file was fetched in pieces.
  EXPECT_EQ(requests().find("bytes="), std::string::npos) << requests();
}

TEST_F(FetchProgram, DownloadCutHalfwayIsResumed) {
  const auto model = generatedModel();
  if (!model) GTEST_SKIP() << "no model generator";
  // The name of the weights file is looked up, since the fault and the expected request both have
  // to name it. With several such files the last one found would be used.
  std::string weights;
  for (const auto& e : fs::directory_iterator(*model)) {
    if (e.path().extension() == ".safetensors") weights = e.path().filename().string();
  }
  ASSERT_FALSE(weights.empty());
  // Integer division rounds down: a file of 5 bytes would be cut after 2 and then asked for from
  // offset 2, written "bytes=2-".
  const uint64_t half = fs::file_size(*model / weights) / 2;
  const std::string id = "testowner/Qwen3-ASR-0.6B-cut";
  const std::string hub = startHub(*model, id, {"cut:" + weights + ":" + std::to_string(half)});
  // Uses the --option=value form, where the other tests pass option and value as two arguments.
  const FetchRun r = fetch({"--fetch-model=" + id, "--hub-url=" + hub});
  ASSERT_EQ(r.status, 0) << r.err;
  expectSameFiles(*model, installed(id));
  EXPECT_NE(r.err.find("connection lost"), std::string::npos) << r.err;
  // The second request asked for the rest only.
  EXPECT_NE(requests().find("/resolve/main/" + weights + " bytes=" + std::to_string(half) + "-"), std::string::npos)
      << requests();
}

TEST_F(FetchProgram, FaultsEndWithOneLineAndNothingInstalled) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    std::string asked;  // the identifier asked for
    std::string inMessage;
    std::string stallSeconds = "30";
  };
  const std::string id = "testowner/small-model";
  // A short stall time only where the stall is the point: elsewhere a slow,
  // busy machine must not look like a stalled server.
  const Case cases[] = {
      {"digest mismatch", {"badsha:model.safetensors"}, id, "does not match"},
      {"stalled server", {"stall:model.safetensors"}, id, "stalled", "2"},
      {"unknown model", {}, "testowner/absent", "no model testowner/absent"},
      {"name with ../", {"name:../evil.json"}, id, "refused the hub's listing"},
      {"name with ../ deeper", {"name:sub/../../../evil.json"}, id, "refused the hub's listing"},
      {"absolute name", {"name:" + (dir / "evil.json").string()}, id, "refused the hub's listing"},
      {"endless redirect", {"redirect-loop"}, id, "more than 5 redirects"},
  };
  const fs::path model = smallModel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes staged files as well as installed ones, so that no case resumes what the one before
    // it had downloaded.
    fs::remove_all(dir / "data");
    fs::remove(dir / "requests.log");
    // With an older model in place, each failure also has to show that it leaves the working
    // installation untouched.
    installOld(id);
    const std::string hub = startHub(model, id, c.faults);
    const FetchRun r = fetch({"--fetch-model", c.asked, "--hub-url", hub}, c.stallSeconds);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("[brintle-dictate] error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.inMessage), std::string::npos) << r.err;
    // Counts occurrences of "error: ", not lines, so a message that wrapped a second error inside
    // the first would fail as well.
    size_t errorLines = 0;
    for (size_t at = r.err.find("error: "); at != std::string::npos; at = r.err.find("error: ", at + 1)) ++errorLines;
    EXPECT_EQ(errorLines, 1u) << r.err;
    EXPECT_EQ(readAll(installed(id) / "old.safetensors"), "old");
    EXPECT_FALSE(fs::exists(installed(id) / "vocab.json"));
    // Matters only for the unknown model: when the identifier asked for is `id`, the folder exists
    // already because of installOld.
    EXPECT_FALSE(fs::exists(installed(c.asked)) && c.asked != id);
    // The places where the refused names could have landed. Seen from the installed folder,
    // "sub/../../../evil.json" leads to models/evil.json, and the absolute name is evil.json
    // directly in the test's directory.
    EXPECT_FALSE(fs::exists(dir / "data/brintle/models/evil.json"));
    EXPECT_FALSE(fs::exists(dir / "data/brintle/evil.json"));
    EXPECT_FALSE(fs::exists(dir / "evil.json"));
    server.reset();
  }
}

// The panel shows the download and the load check, then hides; a model that
// does not load is not installed and the loader's reason is shown.
TEST_F(FetchProgram, PanelProgressAndLoadCheck) {
  const std::string fake = envOr("BRINTLE_SOURCE_DIR", ".") + "/tests/fetch/fake_programs.sh";
  const std::string id = "testowner/small-model";
  const fs::path model = smallModel();
  const fs::path log = dir / "fake.log";
  const std::string hub = startHub(model, id);
  // One script stands in for both programs. Its log tells them apart by the first words of a line,
  // "overlay" for the panel and "serve" for the load check.
  const std::vector<std::string> args = {"--fetch-model", id, "--hub-url", hub, "--speech-program", fake,
                                         "--mlx-program", fake};
  installOld(id);
  // Naming a display is what brings up the panel here; the other tests leave DISPLAY empty. The
  // text in FAKE_SERVE_ERROR has to come back word for word as the loader's reason.
  FetchRun r = fetch(args, "30", {{"DISPLAY", ":77"}, {"FAKE_LOG", log.string()}, {"FAKE_SERVE_ERROR", "bad shapes"}});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error: the downloaded model does not load: bad shapes"), std::string::npos) << r.err;
  EXPECT_EQ(readAll(installed(id) / "old.safetensors"), "old");
  std::string text = readAll(log);
  // rfind with position 0 tests for a prefix: the panel has to be the first program logged.
  EXPECT_EQ(text.rfind("overlay overlay\n", 0), 0u) << text;
  EXPECT_NE(text.find(R"("title":"Downloading the speech model")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("level":1.0)"), std::string::npos) << text;  // the last file completes it
  EXPECT_NE(text.find(R"("title":"Checking the speech model")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"cmd":"hide"})"), std::string::npos) << text;

  // Run again: the files stay staged, so only the load check is repeated.
  fs::remove(log);
  fs::remove(dir / "requests.log");
  r = fetch(args, "30", {{"DISPLAY", ":77"}, {"FAKE_LOG", log.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  expectSameFiles(model, installed(id));
  // Looks only for file downloads; the second run may still ask the hub for its listing.
  EXPECT_EQ(requests().find("/resolve/"), std::string::npos) << requests();
  text = readAll(log);
  // The path is the staging folder, not the installed one: the model is tried where it was
  // downloaded, before it replaces anything.
  EXPECT_NE(text.find("serve serve --model-dir " +
                      (dir / "data/brintle/models/testowner/.small-model.download/model").string() + " --variant 0.6b"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"({"cmd":"hide"})"), std::string::npos) << text;
}

// HTTPS is verified: a hub whose certificate no authority signed is not
// talked to (nothing reaches it past the handshake).
TEST_F(FetchProgram, UnverifiedCertificateIsRefused) {
  const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext "
                          "subjectAltName=IP:127.0.0.1 -keyout '" + key.string() + "' -out '" + cert.string() +
                          "' > /dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "openssl cannot make a certificate";
  const std::string id = "testowner/small-model";
  const fs::path model = smallModel();
  // The test hub over TLS with the self-signed certificate.
  ChildLaunch launch;
  // Started by hand because startHub has no way to pass --tls and returns an http address.
  launch.program = "/usr/bin/python3";
  launch.args = {envOr("BRINTLE_SOURCE_DIR", ".") + "/tests/fetch/hub_server.py", model.string(), "--id", id, "--log",
                 (dir / "tls-requests.log").string(), "--tls", cert.string() + ":" + key.string()};
  server = ChildProcess::spawn(launch);
  std::string port;
  const auto deadline = std::chrono::steady_clock::now() + 300s;
  while (port.empty() && std::chrono::steady_clock::now() < deadline && !server->outputEnded()) {
    pollfd p{server->outputFd(), POLLIN, 0};
    poll(&p, 1, 200);
    for (const std::string& line : server->readLines()) {
      if (!line.empty()) port = line;
    }
  }
  ASSERT_FALSE(port.empty());
  const FetchRun r = fetch({"--fetch-model", id, "--hub-url", "https://127.0.0.1:" + port});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("error: cannot reach https://127.0.0.1:" + port), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("certificate"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(dir / "tls-requests.log"));
  EXPECT_FALSE(fs::exists(installed(id)));
}

TEST_F(FetchProgram, UsageErrorsAndUntrustedHubAddresses) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string inMessage;
  };
  const Case cases[] = {
      {{"--fetch-model"}, 2, "needs a value"},
      {{"--fetch-model", "../x"}, 2, "OWNER/NAME"},
      {{"--fetch-model", "a/b", "--enter"}, 2, "--enter"},
      {{"--fetch-model", "a/b", "--variant", "2b"}, 2, "--variant"},
      {{"--fetch-model", "a/b", "--hub-url", "http://example.com"}, 1, "plain HTTP"},
      {{"--fetch-model", "a/b", "--hub-url", "ftp://127.0.0.1"}, 1, "not an http"},
  };
  for (const Case& c : cases) {
    const FetchRun r = fetch(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.inMessage), std::string::npos) << r.err;
  }
  EXPECT_FALSE(fs::exists(dir / "data/brintle/models/a"));
}

// Links planted in the owner's folder or the staging directory are refused,
// named in the message, and nothing is written, removed or installed through
// them: the folder they point to is as it was.
TEST_F(FetchProgram, PlantedLinksAreRefusedAndTheirTargetsUntouched) {
  const std::string id = "testowner/small-model";
  const std::string revision = "0123456789abcdef0123456789abcdef01234567";  // the hub's
  const fs::path owner = dir / "data/brintle/models/testowner";
  const fs::path staging = owner / ".small-model.download";
  const fs::path outside = dir / "outside";
  struct Case {
    const char* name;
    std::function<fs::path()> plant;  // returns the link
  };
  // Makes the staging directory look like the remains of an earlier run for the same revision,
  // with the link planted inside it.
  const auto stagingOfThisRevision = [&] {
    fs::create_directories(staging);
    std::ofstream(staging / "revision") << revision;
  };
  const Case cases[] = {
      {"staged model folder",
       [&] {
         stagingOfThisRevision();
         fs::create_directory_symlink(outside, staging / "model");
         return staging / "model";
       }},
      {"staging directory",
       [&] {
         // Only the parent is created, because the link itself has to take the name of the staging
         // directory.
         fs::create_directories(owner);
         fs::create_directory_symlink(outside, staging);
         return staging;
       }},
      {"dangling revision file",
       [&] {
         fs::create_directories(staging);
         // The target does not exist, so a write that followed the link would create it and show
         // up as a new entry in the snapshot.
         fs::create_symlink(outside / "planted-revision", staging / "revision");
         return staging / "revision";
       }},
      {"parts folder",
       [&] {
         stagingOfThisRevision();
         fs::create_directory_symlink(outside, staging / "parts");
         return staging / "parts";
       }},
      {"a part file",
       [&] {
         stagingOfThisRevision();
         fs::create_directories(staging / "parts");
         // Points at a file that exists, so appending to it or truncating it would change its
         // digest in the snapshot.
         fs::create_symlink(outside / "keep.txt", staging / "parts" / "merges.txt");
         return staging / "parts" / "merges.txt";
       }},
      {"owner folder",
       [&] {
         fs::create_directories(owner.parent_path());
         fs::create_directory_symlink(outside, owner);
         return owner;
       }},
      {"installed model",
       [&] {
         fs::create_directories(owner);
         fs::create_directory_symlink(outside, owner / "small-model");
         return owner / "small-model";
       }},
  };
  const fs::path model = smallModel();
  // One hub serves all the cases, since they differ only in what is planted on disk.
  const std::string hub = startHub(model, id);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link and not its target, so the link of the previous case goes without
    // reaching through it.
    fs::remove_all(dir / "data");
    fs::remove_all(outside);
    fs::create_directories(outside / "sub");
    std::ofstream(outside / "keep.txt") << "not the hub's";
    std::ofstream(outside / "sub" / "vocab.json") << "mine";
    // Taken after the folder is filled and before the run; planting adds nothing to it, as the
    // links are created elsewhere.
    const auto before = snapshot(outside);
    const fs::path link = c.plant();
    const FetchRun r = fetch({"--fetch-model", id, "--hub-url", hub, "--mlx-program", fakePrograms()}, "30",
                             {{"FAKE_LOG", (dir / "fake.log").string()}});
    EXPECT_EQ(r.status, 1) << r.err;
    // The message has to name the link itself, even where it is a parent of the path being
    // written, as with the owner folder.
    EXPECT_NE(r.err.find("error: refused " + link.string() + ": it is a symbolic link"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(outside), before);
    EXPECT_TRUE(fs::is_symlink(link));
    // This lookup follows links. For the planted installed model it checks outside/vocab.json, for
    // the planted owner folder outside/small-model/vocab.json.
    EXPECT_FALSE(fs::exists(owner / "small-model" / "vocab.json"));
  }
}

// A partial plain file (no SHA-256 in the listing) damaged between two runs
// is never installed: it is checked by its git blob id, and the resumed
// file that does not match is fetched again whole.
TEST_F(FetchProgram, DamagedPartialPlainFileIsNotInstalled) {
  const std::string id = "testowner/small-model";
  const fs::path model = smallModel();
  std::string vocab = "{";
  // Entries take 9, 11 or 13 bytes: 10*9 + 90*11 + 300*13 = 4980, and with the opening brace and
  // the 11 closing bytes the file has 4992. The 8 bytes that smallModel writes would be too few to
  // be cut and damaged in the middle.
  for (int i = 0; i < 400; ++i) vocab += "\"t" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  vocab += "\"end\": 400}";
  std::ofstream(model / "vocab.json", std::ios::binary | std::ios::trunc) << vocab;
  // Element 3, the value of --hub-url, is filled in for each run, because the address is known
  // only once that run's hub has started.
  const std::vector<std::string> args = {"--fetch-model", id, "--hub-url", "", "--mlx-program", fakePrograms()};
  const std::vector<std::pair<std::string, std::string>> env = {{"FAKE_LOG", (dir / "fake.log").string()}};

  std::vector<std::string> first = args;
  first[3] = startHub(model, id, {"stall:vocab.json"});
  FetchRun r = fetch(first, "2", env);
  ASSERT_EQ(r.status, 1) << r.err;
  const fs::path part = dir / "data/brintle/models/testowner/.small-model.download/parts/vocab.json";
  std::string partial = readAll(part);
  // With more than 10 bytes the three positions damaged below are distinct and inside the file;
  // for 11 bytes they are 3, 5 and 9.
  ASSERT_GT(partial.size(), 10u) << r.err;
  ASSERT_LT(partial.size(), vocab.size());
  // Each chosen byte is sure to change, an 'x' to 'y' and anything else to 'x'. The length stays
  // the same, so the download resumes at the same offset and only the checksum can show the
  // damage.
  for (size_t at : {size_t(3), partial.size() / 2, partial.size() - 2}) partial[at] = partial[at] == 'x' ? 'y' : 'x';
  std::ofstream(part, std::ios::binary | std::ios::trunc) << partial;
  server.reset();

  std::vector<std::string> second = args;
  second[3] = startHub(model, id);
  r = fetch(second, "30", env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("vocab.json: resuming"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("vocab.json: checksum differs after resuming; downloading it again"), std::string::npos) << r.err;
  EXPECT_EQ(readAll(installed(id) / "vocab.json"), vocab);
  expectSameFiles(model, installed(id));
}

// The lines of a failed fetch: names escaped, sizes that differ shown apart,
// an error status named as such, a trickle told from a stall.
TEST_F(FetchProgram, MessagesOfTheFailuresAreExactAndPrintable) {
  struct Case {
    const char* name;
    std::vector<std::string> faults;
    std::vector<std::string> inMessage;
    std::vector<std::string> notInMessage;
    std::string stallSeconds = "30";
  };
  // The sizes are expected in exact bytes, because 200003 and 200000 would look the same when
  // rounded. The trickle does deliver data, so "no data" must not appear, and its "over 3 s" comes
  // from the stall time of 3 set in that case.
  const Case cases[] = {
      {"DEL in a refused name", {"name:bad\x7f.json"}, {"the file name \"bad\\u007f.json\" has a control character"}, {}},
      {"C1 controls in listed names",
       {"name:a\u009b31m\u009d0;x\u009c.json"},
       {"a\\u009b31m\\u009d0;x\\u009c.json: downloading"},
       {}},
      {"announced size rounds like the listed one",
       {"longer:model.safetensors:3"},
       {"model.safetensors: the server announces 200003 bytes, more than the 200000 bytes expected"},
       {}},
      {"error page of 50 MB", {"error500:vocab.json"}, {"vocab.json: the hub answered HTTP 500"}, {"Failure writing", "cannot reach"}},
      {"one byte a second", {"trickle:vocab.json"}, {"vocab.json: too slow: ", "bytes/s from http://127.0.0.1:", "over 3 s"},
       {"no data"}, "3"},
  };
  const std::string id = "testowner/small-model";
  const fs::path model = smallModel();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "data");
    const std::string hub = startHub(model, id, c.faults);
    const FetchRun r = fetch({"--fetch-model", id, "--hub-url", hub}, c.stallSeconds);
    EXPECT_EQ(r.status, 1) << r.err;
    for (const std::string& m : c.inMessage) EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
    for (const std::string& m : c.notInMessage) EXPECT_EQ(r.err.find(m), std::string::npos) << m << "\n" << r.err;
    // Applies to all of standard error, not just the error line. A carriage return counts too, so
    // progress that redraws its line would fail here.
    EXPECT_FALSE(holdsRawControl(r.err)) << r.err;
    // No older model is installed in this test, so the folder itself must not exist.
    EXPECT_FALSE(fs::exists(installed(id)));
    server.reset();
  }
}

}  // namespace
