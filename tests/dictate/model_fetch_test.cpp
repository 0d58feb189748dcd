// The model download against an in-memory hub (FakeHub): what is fetched,
// verified and installed, and what an untrusted hub cannot make it do.
#include "dictate/model_fetch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "runtime/json_output.h"
#include "dictate/fetch_progress.h"
#include "dictate/file_digest.h"
#include "dictate/model_download.h"

namespace brintle::dictate {
namespace {

namespace fs = std::filesystem;
using platform::HttpBodySink;
using platform::HttpRequest;
using platform::HttpResponseHead;
using platform::HttpResult;
using runtime::Json;

// One address of the fake hub.
struct Route {
  // Only decides between an error and a body: outside 200 to 299 the hub ends the request with
  // this status and never calls the sink. For a body the status sent is 200 or 206, chosen from
  // the start offset.
  long status = 200;
  std::string body;
  std::string redirect;       // answer 302 with this address
  bool honourRange = true;    // false: a Range request gets the whole body (200)
  size_t dropAfter = 0;       // > 0: the next transfer ends after this many bytes of the file
  bool stall = false;         // every transfer stalls after half the body
  bool announceLength = true; // false: no Content-Length
  double stallRate = 0;       // bytes per second a stalled transfer reports
};

// Answers from the routes table without a network. The checks run in a fixed order: unknown
// address, redirect, error status, range past the end, and only then a body handed to the sink in
// pieces. A route with a redirect therefore never serves its body.
class FakeHub : public platform::HttpClient {
 public:
  HttpResult get(const HttpRequest& req, HttpBodySink& sink) override {
    // Recorded before the lookup, so requests for addresses without a route count too. Tests that
    // expect no request at all rely on this.
    requests.push_back(req);
    HttpResult r;
    auto it = routes.find(req.url);
    if (it == routes.end()) {
      r.outcome = HttpResult::Outcome::Complete;
      r.status = 404;
      return r;
    }
    // A reference, not a copy, because dropAfter is cleared below and the change has to last until
    // the next request.
    Route& route = it->second;
    if (!route.redirect.empty()) {
      r.outcome = HttpResult::Outcome::Complete;
      r.status = 302;
      r.redirectUrl = route.redirect;
      return r;
    }
    if (route.status < 200 || route.status > 299) {
      r.outcome = HttpResult::Outcome::Complete;
      r.status = route.status;
      return r;
    }
    // A hub that ignores ranges starts at 0 again, and the head then says 200 with no rangeStart.
    // That is how the receiver can tell that the body does not continue its part.
    const size_t start = route.honourRange ? size_t(req.rangeStart) : 0;
    // A start equal to the body size is not refused: it gives 206 with a length of 0 and no write.
    if (start > route.body.size()) {
      r.outcome = HttpResult::Outcome::Complete;
      r.status = 416;
      return r;
    }
    HttpResponseHead head;
    head.status = start > 0 ? 206 : 200;
    // The length of what is still to come, not of the file: 300,000 bytes asked for from 123,457
    // announce 176,543.
    if (route.announceLength) head.contentLength = route.body.size() - start;
    if (start > 0) head.rangeStart = start;
    r.status = head.status;
    // A sink may refuse on the head alone, before any byte is written, for example because of the
    // announced length.
    if (!sink.begin(head)) {
      r.outcome = HttpResult::Outcome::Aborted;
      return r;
    }
    size_t end = route.body.size();
    HttpResult::Outcome ending = HttpResult::Outcome::Complete;
    // An offset in the file, not a count for this transfer, so a request that starts at or past it
    // is not cut. It is cleared on use, which lets the retry run to the end. It must not exceed
    // the body size, since end is taken from it as it stands.
    if (route.dropAfter > start) {
      end = route.dropAfter;
      route.dropAfter = 0;
      ending = HttpResult::Outcome::ConnectionLost;
    } else if (route.stall) {
      // Half of what remains after start: a 300,000 byte file asked for from 0 stops at 150,000,
      // and asked for from there it would stop at 225,000. The flag is not cleared, so every later
      // request stalls as well until the test resets it.
      end = start + (route.body.size() - start) / 2;
      ending = HttpResult::Outcome::Stalled;
      r.bytesPerSecond = route.stallRate;
    }
    // Written in pieces of 4096 bytes so that the sink sees many writes. A cut at 123,457 gives 30
    // full pieces and one of 577 bytes.
    for (size_t at = start; at < end; at += 4096) {
      if (!sink.write(route.body.data() + at, std::min<size_t>(4096, end - at))) {
        r.outcome = HttpResult::Outcome::Aborted;
        return r;
      }
    }
    r.outcome = ending;
    if (ending != HttpResult::Outcome::Complete) r.message = "cut off";
    return r;
  }

  // Keyed by the full address, query included. Indexing an unknown address creates a route that
  // answers 200 with an empty body, so a case that wants a 404 has to erase the route.
  std::map<std::string, Route> routes;
  std::vector<HttpRequest> requests;
};

// The seed fixes the bytes, as the standard defines the output of mt19937, so a failure can be
// repeated. Each character keeps the low 8 bits of one number.
std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen());
  return s;
}

std::string sha256(const std::string& s) { return sha256Hex(s); }

// A file that cannot be opened reads as an empty string, so comparing it with a non-empty body
// fails as a missing file should.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const char* const kHub = "https://hub.test";
// The tests spell out the last part of this id in the names of the .download and .lock entries, so
// a change here has to be made there too. The 0.6B in it is also what gives the expected variant
// 0.6b.
const char* const kId = "owner/Qwen3-ASR-0.6B-MLX-4bit";

// Gives each test its own temporary data directory, a hub that publishes a complete model, and an
// environment whose callbacks record what the fetch does. The members are public because the case
// tables change the fixture through a ModelFetch reference.
class ModelFetch : public ::testing::Test {
 public:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place with the name it
    // created.
    char tmpl[] = "/tmp/brintle-model-fetch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    // Five of these make up the model. README.md and the file under extra/ are listed by the hub
    // but must be neither requested nor installed.
    files = {{"model.safetensors", randomBytes(300'000, 1)},
             {"config.json", R"({"quantization": {"bits": 4, "group_size": 64}})"},
             {"vocab.json", R"({"a": 0})"},
             {"merges.txt", "a b\n"},
             {"tokenizer_config.json", "{}"},
             {"README.md", "# not fetched"},
             {"extra/other.safetensors", randomBytes(1000, 2)}};
    publish(kId);
    // Points at the member itself. The reset assigns a new value to that member, so the pointer
    // stays valid from case to case.
    env.http = &hub;
    // Answers for the data directory alone and reports every other variable as unset, so the
    // variables of the user running the tests do not come in this way. The path built in target()
    // has to agree with it.
    env.env = [this](const std::string& n) -> std::optional<std::string> {
      if (n == "XDG_DATA_HOME") return (dir / "data").string();
      return std::nullopt;
    };
    // Stands in for loading the model: a returned text is the reason for refusal, nullopt accepts.
    // The call is recorded before anything is compared, so an empty checks list means the download
    // never got this far.
    env.check = [this](const fs::path& d, const std::string& variant) -> std::optional<std::string> {
      checks.push_back({d, variant});
      // The model is whole when it is checked.
      for (const auto& [name, body] : files) {
        // The same choice of wanted files as in expectInstalled; the two have to be changed
        // together.
        if (name.find('/') == std::string::npos && name != "README.md" && readAll(d / name) != body) {
          return "incomplete at check: " + name;
        }
      }
      // Empty unless a case sets it, so a complete model is accepted by default.
      return checkFails;
    };
    env.log = [this](const std::string& l) { log += l + "\n"; };
  }
  void TearDown() override { fs::remove_all(dir); }
  // A fresh fixture for the next case of a table.
  void reset() {
    // Comes first because SetUp overwrites dir, and the old directory could then no longer be
    // removed.
    TearDown();
    // Has to happen before SetUp, which publishes into this hub; afterwards it would wipe out the
    // new routes.
    hub = FakeHub();
    checks.clear();
    checkFails.reset();
    log.clear();
    // Cases lower the limits and SetUp does not touch them, so they are restored here. The file
    // table needs no such step, as SetUp assigns it afresh.
    env.limits = FetchLimits();
    SetUp();
  }

  // The listing and file routes of `id` on the fake hub, with sizes and LFS
  // digests for the weights (as the hub gives them).
  void publish(const std::string& id, const std::map<std::string, Json>& overrides = {}) {
    Json siblings = Json::array();
    for (const auto& [name, body] : files) {
      Json s = {{"rfilename", name}, {"size", body.size()}};
      if (name.find(".safetensors") != std::string::npos) s["lfs"] = {{"sha256", sha256(body)}, {"size", body.size()}};
      else s["blobId"] = gitBlobId(body);
      // Replaces whole top-level keys: an override of lfs that holds just a sha256 also drops the
      // size inside lfs. A null value leaves the key in the entry, with null as its value.
      if (auto o = overrides.find(name); o != overrides.end()) s.update(o->second);
      siblings.push_back(s);
      // Sets the body alone, so a stall or redirect set earlier survives a second publish. Routes
      // of files erased from the table stay too; such a file is gone from the listing but could
      // still be downloaded.
      hub.routes[std::string(kHub) + "/" + id + "/resolve/main/" + name].body = body;
    }
    // The sha is the revision of the listing. Tests that plant a part file write the same abc123
    // beside it.
    hub.routes[listingUrl(id)].body = Json{{"id", id}, {"sha", "abc123"}, {"siblings", siblings}}.dump();
  }
  // Has to equal the address the fetch asks for, query included, or the hub answers 404.
  static std::string listingUrl(const std::string& id) { return std::string(kHub) + "/api/models/" + id + "?blobs=true"; }
  std::string fileUrl(const std::string& name) const { return std::string(kHub) + "/" + kId + "/resolve/main/" + name; }
  fs::path target() const { return dir / "data/brintle/models" / kId; }

  FetchOutcome fetch(const std::string& id = kId) {
    FetchOptions o;
    o.modelId = id;
    o.hubUrl = kHub;
    return fetchModel(o, env);
  }
  // Looks in both directions: wanted files are present with the right bytes, unwanted ones are
  // absent, and the download directory is gone.
  void expectInstalled() {
    for (const auto& [name, body] : files) {
      const bool wanted = name.find('/') == std::string::npos && name != "README.md";
      EXPECT_EQ(fs::exists(target() / name), wanted) << name;
      if (wanted) {
        EXPECT_EQ(readAll(target() / name), body) << name;
      }
    }
    EXPECT_FALSE(fs::exists(target().parent_path() / ".Qwen3-ASR-0.6B-MLX-4bit.download"));
  }
  // The file name is one the hub does not publish, so a replaced model, an untouched one and a
  // mixture of both can be told apart.
  void installOldModel() {
    fs::create_directories(target());
    std::ofstream(target() / "old.safetensors") << "old weights";
  }
  void expectOldModelUntouched() {
    EXPECT_EQ(readAll(target() / "old.safetensors"), "old weights");
    EXPECT_FALSE(fs::exists(target() / "vocab.json"));
  }

  fs::path dir;
  std::map<std::string, std::string> files;
  FakeHub hub;
  FetchEnvironment env;
  // One entry per check: the directory that was checked and the variant it was checked as.
  std::vector<std::pair<fs::path, std::string>> checks;
  std::optional<std::string> checkFails;
  std::string log;
};

TEST_F(ModelFetch, WholeDownloadIsCheckedThenInstalled) {
  const FetchOutcome r = fetch();
  ASSERT_TRUE(r.ok) << r.message << "\n" << log;
  EXPECT_EQ(r.installedDir, target());
  expectInstalled();
  ASSERT_EQ(checks.size(), 1u);
  EXPECT_EQ(checks[0].second, "0.6b");
  EXPECT_NE(checks[0].first, target());  // checked before it was moved into place
  for (const HttpRequest& q : hub.requests) {
    EXPECT_EQ(q.url.find("README"), std::string::npos);
    EXPECT_EQ(q.url.find("extra/"), std::string::npos);
    // Nothing was left by an earlier run, so every request starts at byte 0.
    EXPECT_EQ(q.rangeStart, 0u);
  }
}

TEST_F(ModelFetch, ReplacesAnInstalledModelOnlyWhenTheNewOneIsWhole) {
  installOldModel();
  const FetchOutcome r = fetch();
  ASSERT_TRUE(r.ok) << r.message;
  expectInstalled();
  EXPECT_FALSE(fs::exists(target() / "old.safetensors"));
  // Makes sure the directory has entries, as the loop below would pass on an empty one.
  EXPECT_EQ(fs::directory_iterator(target().parent_path()) == fs::directory_iterator(), false);
  for (const auto& e : fs::directory_iterator(target().parent_path())) {
    const std::string n = e.path().filename().string();
    // The lock file may stay behind. A leftover download directory or a set-aside copy of the old
    // model may not.
    EXPECT_TRUE(n == "Qwen3-ASR-0.6B-MLX-4bit" || n == ".Qwen3-ASR-0.6B-MLX-4bit.lock") << n;
  }
}

TEST_F(ModelFetch, RefusedDownloadsLeaveTheInstalledModelAlone) {
  struct Case {
    const char* name;
    std::function<void(ModelFetch&)> spoil;
    std::string inMessage;
  };
  // Each case spoils one thing. The digest of 64 letters a is well formed, so it is refused by
  // comparison and not while the listing is read. The short merges.txt has 1 byte where the
  // listing still says 4, because the route is changed after publishing.
  const Case cases[] = {
      {"digest differs",
       [](ModelFetch& t) { t.publish(kId, {{"model.safetensors", {{"lfs", {{"sha256", std::string(64, 'a')}}}}}}); },
       "does not match"},
      {"body shorter than listed",
       [](ModelFetch& t) { t.hub.routes[t.fileUrl("merges.txt")].body.assign(1, 'a'); },
       "merges.txt: received 1 bytes, the listing says 4"},
      {"body longer than listed",
       [](ModelFetch& t) { t.hub.routes[t.fileUrl("vocab.json")].body += "   "; },
       "vocab.json"},
      {"model does not load", [](ModelFetch& t) { t.checkFails = "shape mismatch"; }, "does not load: shape mismatch"},
      {"file missing on the hub", [](ModelFetch& t) { t.hub.routes.erase(t.fileUrl("vocab.json")); }, "vocab.json: not found"},
      {"server error", [](ModelFetch& t) { t.hub.routes[t.fileUrl("vocab.json")].status = 500; }, "HTTP 500"},
      {"blob id differs",
       [](ModelFetch& t) { t.publish(kId, {{"merges.txt", {{"blobId", gitBlobId("other")}}}}); },
       "merges.txt: git blob id " + gitBlobId("a b\n") + " does not match the hub's " + gitBlobId("other")},
      {"blob id under its tree-listing name",
       [](ModelFetch& t) { t.publish(kId, {{"merges.txt", {{"blobId", nullptr}, {"oid", gitBlobId("other")}}}}); },
       "merges.txt: git blob id"},
      {"plain file without a digest",
       [](ModelFetch& t) { t.publish(kId, {{"vocab.json", {{"blobId", nullptr}}}}); },
       "vocab.json: the listing gives no digest to verify it by"},
      {"trickling server",
       [](ModelFetch& t) {
         // Both fields are needed: the rate is reported only by a transfer that stalls.
         t.hub.routes[t.fileUrl("model.safetensors")].stall = true;
         t.hub.routes[t.fileUrl("model.safetensors")].stallRate = 2.5;
       },
       "model.safetensors: too slow: 2.5 bytes/s from https://hub.test over 30 s, less than the 1.0 KiB/s needed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Has to come before the old model is installed, since it removes the whole directory. The
    // spoiling comes after both, so that it changes the fresh fixture.
    reset();
    installOldModel();
    c.spoil(*this);
    const FetchOutcome r = fetch();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find(c.inMessage), std::string::npos) << r.message;
    expectOldModelUntouched();
  }
}

TEST_F(ModelFetch, DigestMismatchInstallsNothing) {
  publish(kId, {{"model.safetensors", {{"lfs", {{"sha256", sha256("other")}}}}}});
  const FetchOutcome r = fetch();
  ASSERT_FALSE(r.ok);
  EXPECT_NE(r.message.find("SHA-256"), std::string::npos) << r.message;
  EXPECT_FALSE(fs::exists(target()));
  // The digest is compared before the model check, so refused bytes are never handed to the
  // loader.
  EXPECT_TRUE(checks.empty());
  // The refused bytes are not kept for a resume.
  EXPECT_FALSE(fs::exists(target().parent_path() / ".Qwen3-ASR-0.6B-MLX-4bit.download/parts/model.safetensors"));
}

TEST_F(ModelFetch, DroppedConnectionIsResumedWithARangeRequest) {
  // Not a multiple of the 4096 byte pieces, so the resume starts in the middle of one.
  hub.routes[fileUrl("model.safetensors")].dropAfter = 123'457;
  const FetchOutcome r = fetch();
  ASSERT_TRUE(r.ok) << r.message;
  expectInstalled();
  std::vector<uint64_t> ranges;
  for (const HttpRequest& q : hub.requests) {
    if (q.url == fileUrl("model.safetensors")) ranges.push_back(q.rangeStart);
  }
  // Exactly two requests, the second from the byte where the first broke off: nothing is fetched
  // twice and nothing is skipped.
  EXPECT_EQ(ranges, (std::vector<uint64_t>{0, 123'457}));
  EXPECT_NE(log.find("resuming"), std::string::npos);
}

TEST_F(ModelFetch, StalledRunIsResumedByTheNextRun) {
  struct Case {
    const char* name;
    bool honourRange;
  };
  for (const Case c : {Case{"range honoured", true}, Case{"range ignored", false}}) {
    SCOPED_TRACE(c.name);
    reset();
    hub.routes[fileUrl("model.safetensors")].stall = true;
    FetchOutcome r = fetch();
    // Unlike a dropped connection, a stall ends the run. What arrived is left for the next run.
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.message.find("stalled"), std::string::npos) << r.message;
    EXPECT_FALSE(fs::exists(target()));

    hub.routes[fileUrl("model.safetensors")].stall = false;
    hub.routes[fileUrl("model.safetensors")].honourRange = c.honourRange;
    // Leaves only the second run's requests for the checks below.
    hub.requests.clear();
    r = fetch();
    ASSERT_TRUE(r.ok) << r.message;
    expectInstalled();
    for (const HttpRequest& q : hub.requests) {
      if (q.url == fileUrl("model.safetensors")) {
        // Also holds when the hub ignores the range: the request still asks for byte 150,000, the
        // answer starts at 0, and the installed file must come out right all the same.
        EXPECT_EQ(q.rangeStart, 150'000u);
      }
      // Files finished by the first run are not fetched again.
      EXPECT_NE(q.url, fileUrl("config.json"));
    }
  }
}

TEST_F(ModelFetch, StalePartFromAnotherUploadIsFetchedAgain) {
  // A part file of the same revision whose bytes are not the file's.
  const fs::path parts = target().parent_path() / ".Qwen3-ASR-0.6B-MLX-4bit.download/parts";
  fs::create_directories(parts);
  // Matches the sha of the listing, so the revision gives no reason to discard the part.
  std::ofstream(target().parent_path() / ".Qwen3-ASR-0.6B-MLX-4bit.download/revision") << "abc123";
  // Shorter than the real 300,000 bytes and made from another seed, so it looks like a part that
  // can be resumed, and its content alone shows that it is not.
  std::ofstream(parts / "model.safetensors") << randomBytes(5000, 9);
  const FetchOutcome r = fetch();
  ASSERT_TRUE(r.ok) << r.message;
  expectInstalled();
}

// A partial plain file damaged between two runs is checked by its git blob
// id: fetched again whole, never installed damaged; refused when the hub's
// bytes do not match either, and then not kept.
TEST_F(ModelFetch, DamagedPartialPlainFileIsNeverInstalled) {
  for (const bool hubAlsoWrong : {false, true}) {
    SCOPED_TRACE(hubAlsoWrong ? "hub's bytes wrong too" : "hub's bytes right");
    reset();
    const fs::path parts = target().parent_path() / ".Qwen3-ASR-0.6B-MLX-4bit.download/parts";
    files["vocab.json"] = R"({"hello": 0, "world": 1, "again": 2})";
    publish(kId);
    // The first byte after the 20 of the planted part, so the resumed transfer and the whole one
    // both receive it. The length stays the same and the listing was published before, so just the
    // blob id gives it away.
    if (hubAlsoWrong) hub.routes[fileUrl("vocab.json")].body[20] = 'X';
    fs::create_directories(parts);
    std::ofstream(target().parent_path() / ".Qwen3-ASR-0.6B-MLX-4bit.download/revision") << "abc123";
    std::string partial = files["vocab.json"].substr(0, 20);
    // Changes bytes without changing the length, so the resume still starts at 20 and the joined
    // file has the listed size.
    partial[3] = partial[9] = partial[15] = 'Z';
    std::ofstream(parts / "vocab.json") << partial;
    const FetchOutcome r = fetch();
    std::vector<uint64_t> ranges;
    for (const HttpRequest& q : hub.requests) {
      if (q.url == fileUrl("vocab.json")) ranges.push_back(q.rangeStart);
    }
    // The second entry is the fresh start after the joined file failed its blob id. There is no
    // third try, even when the whole file fails as well.
    EXPECT_EQ(ranges, (std::vector<uint64_t>{20, 0})) << log;  // resumed, then whole
    if (hubAlsoWrong) {
      EXPECT_FALSE(r.ok);
      EXPECT_NE(r.message.find("vocab.json: git blob id"), std::string::npos) << r.message;
      EXPECT_FALSE(fs::exists(target()));
      EXPECT_FALSE(fs::exists(parts / "vocab.json"));
    } else {
      ASSERT_TRUE(r.ok) << r.message;
      expectInstalled();
    }
  }
}

TEST(FetchMessages, SizesNamesAndRates) {
  FetchProgress p;
  // U+009B and U+009D are control characters that some terminals obey like an escape sequence, so
  // a file name from the hub could otherwise act on the screen. The 31m after the first is plain
  // text, as the escape takes exactly four digits.
  p.file = "a\u009b31m\u009d0;x\u009c\x7f.json";
  p.fileDone = 1;
  p.fileSize = 2;
  const std::string line = progressLine(p);
  EXPECT_NE(line.find("a\\u009b31m\\u009d0;x\\u009c\\u007f.json"), std::string::npos) << line;
  // In UTF-8 the characters U+0080 to U+00BF begin with the byte C2, so its absence shows that
  // none of these controls got through unescaped.
  EXPECT_EQ(line.find("\xc2"), std::string::npos) << line;
  EXPECT_EQ(line.find('\x7f'), std::string::npos) << line;

  struct Case {
    uint64_t a, b;
    std::string shownA, shownB;
  };
  // 6291459 is 6 MiB and 3 bytes, so both sizes in the first case would read 6.0 MiB and the
  // message would seem to compare equal numbers; exact bytes are shown instead. Two sizes that
  // really are equal, 2048 and 2048, keep the short form.
  const Case cases[] = {
      {6291459, 6291456, "6291459 bytes", "6291456 bytes"},
      {7340032, 6291456, "7.0 MiB", "6.0 MiB"},
      {1000, 900, "1000 bytes", "900 bytes"},
      {2048, 2048, "2.0 KiB", "2.0 KiB"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(byteTexts(c.a, c.b), std::make_pair(c.shownA, c.shownB)) << c.a << " " << c.b;
  }

  FetchLimits limits;
  limits.stallTimeout = std::chrono::seconds(3);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means the
  // text begins this way. A rate of 0 is worded as no data, a positive one as too slow.
  EXPECT_EQ(stalledText(limits, "https://hub.test", 0).rfind("no data from https://hub.test for 3 s", 0), 0u);
  EXPECT_EQ(stalledText(limits, "https://hub.test", 1.0).rfind("too slow: 1.0 bytes/s from https://hub.test over 3 s", 0), 0u);
  EXPECT_EQ(stalledText(limits, "https://hub.test", 512).rfind("too slow: 512 bytes/s", 0), 0u);
}

TEST_F(ModelFetch, UnsafeListedNamesRefuseTheListing) {
  // Covers climbing out of the directory, absolute paths, backslashes, control characters and
  // empty or dot path parts. Two dots are refused even inside a name, as in x..json.
  const std::string names[] = {"../evil.json", "../../../../tmp/evil.json", "sub/../../evil.json", "/etc/evil.json",
                               "dir\\evil.json", "ctl\x01.json", "line\nbreak.json", "a//b.json", "./x.json",
                               "dir/", "x..json", ""};
  for (const std::string& bad : names) {
    SCOPED_TRACE(bad);
    reset();
    // Added to an otherwise complete model, so the bad name is the one reason to refuse. A single
    // such entry rejects the whole listing, not just that file.
    files[bad] = "{}";
    publish(kId);
    const FetchOutcome r = fetch();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("refused the hub's listing"), std::string::npos) << r.message;
    EXPECT_EQ(hub.requests.size(), 1u);  // nothing but the listing was asked for
    EXPECT_FALSE(fs::exists(target()));
    EXPECT_FALSE(fs::exists(dir / "data/brintle/evil.json"));
  }
}

TEST_F(ModelFetch, RedirectsAreFollowedOnlyToTrustedAddressesAndNotForever) {
  // A hub that sends its files to a content server elsewhere is fine.
  hub.routes[fileUrl("model.safetensors")].redirect = "https://cdn.test/blob/1?sig=x";
  // The second address needs a route of its own. The listing is unchanged, so the bytes from there
  // are still held to the digest the hub gave.
  hub.routes["https://cdn.test/blob/1?sig=x"].body = files["model.safetensors"];
  FetchOutcome r = fetch();
  ASSERT_TRUE(r.ok) << r.message;
  expectInstalled();

  struct Case {
    const char* name;
    std::function<void(FakeHub&)> routes;
    std::string inMessage;
    size_t maxRequests;
  };
  // The file redirects to /loop, and each case decides where /loop leads. The endless case needs
  // one request and five followed redirects, six in all, within its bound of 7; in the others the
  // file and /loop make 2. Plain HTTP is refused even on loopback here, as the hub itself is
  // reached by https.
  const Case cases[] = {
      {"endless", [](FakeHub& h) { h.routes[std::string(kHub) + "/loop"].redirect = std::string(kHub) + "/loop"; },
       "more than 5 redirects", 7},
      {"to plain http", [](FakeHub& h) { h.routes[std::string(kHub) + "/loop"].redirect = "http://cdn.test/x"; },
       "plain HTTP", 2},
      {"to plain http on loopback", [](FakeHub& h) { h.routes[std::string(kHub) + "/loop"].redirect = "http://127.0.0.1:8/x"; },
       "plain HTTP", 2},
      {"to another scheme", [](FakeHub& h) { h.routes[std::string(kHub) + "/loop"].redirect = "file:///etc/passwd"; },
       "not an http", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    hub.routes[fileUrl("vocab.json")].redirect = std::string(kHub) + "/loop";
    c.routes(hub);
    r = fetch();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find(c.inMessage), std::string::npos) << r.message;
    size_t vocabRequests = 0;
    // Adds 1 for each request that went to the file or to /loop.
    for (const HttpRequest& q : hub.requests) vocabRequests += q.url.find("vocab") != std::string::npos || q.url.find("/loop") != std::string::npos;
    EXPECT_LE(vocabRequests, c.maxRequests);
    EXPECT_FALSE(fs::exists(target()));
  }
}

TEST_F(ModelFetch, ListingProblemsGiveOneClearMessage) {
  struct Case {
    const char* name;
    std::function<void(ModelFetch&)> setup;
    std::string inMessage;
  };
  const Case cases[] = {
      {"unknown model", [](ModelFetch& t) { t.hub.routes.erase(listingUrl(kId)); }, "no model owner/Qwen3-ASR-0.6B-MLX-4bit on https://hub.test (HTTP 404"},
      {"not JSON", [](ModelFetch& t) { t.hub.routes[listingUrl(kId)].body = "<html>"; }, "not valid JSON"},
      {"no siblings", [](ModelFetch& t) { t.hub.routes[listingUrl(kId)].body = "{}"; }, "no \"siblings\""},
      {"listing too large",
       [](ModelFetch& t) {
         t.env.limits.listingBytes = 100;
       },
       "larger than 100 bytes"},
      {"file above the limit", [](ModelFetch& t) { t.env.limits.fileBytes = 1000; }, "more than the limit"},
      {"model above the total limit", [](ModelFetch& t) { t.env.limits.totalBytes = 2000; }, "more than the limit"},
      {"no tokenizer",
       [](ModelFetch& t) {
         // Erasing and publishing again removes the file from the listing while its route stays,
         // so the refusal has to come from the listing.
         t.files.erase("merges.txt");
         t.publish(kId);
       },
       "not a Qwen3-ASR checkpoint in the MLX layout: it has no merges.txt"},
      {"no weights",
       [](ModelFetch& t) {
         // The weights under extra/ are still listed, so this also shows that weights in a
         // subdirectory do not count.
         t.files.erase("model.safetensors");
         t.publish(kId);
       },
       "it has no *.safetensors"},
      {"stalled listing", [](ModelFetch& t) { t.hub.routes[listingUrl(kId)].stall = true; }, "stalled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    c.setup(*this);
    const FetchOutcome r = fetch();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find(c.inMessage), std::string::npos) << r.message;
    // The message has to fit on one line, even when it reports a problem with a malformed listing.
    EXPECT_EQ(r.message.find('\n'), std::string::npos);
    EXPECT_FALSE(fs::exists(target()));
  }
}

TEST_F(ModelFetch, UnlistedSizeStillBoundedByTheFileLimit) {
  struct Case {
    bool announceLength;
    std::string inMessage;
  };
  // 300,000 bytes are 293.0 KiB and the limit of 100,000 is 97.7 KiB. With an announced length the
  // file can be refused from the head; without one, the excess shows only as bytes arrive.
  for (const Case& c : {Case{true, "the server announces 293.0 KiB, more than the 97.7 KiB expected"},
                        Case{false, "the file is larger than the 97.7 KiB expected"}}) {
    reset();
    // Without a size in the entry or in lfs, the file limit takes the place of the expected size.
    publish(kId, {{"model.safetensors", {{"size", nullptr}, {"lfs", nullptr}}}});
    hub.routes[fileUrl("model.safetensors")].announceLength = c.announceLength;
    env.limits.fileBytes = 100'000;
    const FetchOutcome r = fetch();
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.message.find("model.safetensors: " + c.inMessage), std::string::npos) << r.message;
    EXPECT_FALSE(fs::exists(target()));
  }
}

TEST_F(ModelFetch, VariantFollowsTheNameUnlessGiven) {
  const std::string large = "owner/Qwen3-ASR-1.7B-MLX-8bit";
  publish(large);
  FetchOptions o;
  o.modelId = large;
  o.hubUrl = kHub;
  FetchOutcome r = fetchModel(o, env);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(checks.back().second, "1.7b");
  // Contradicts the 1.7B in the name on purpose: a variant given by the caller wins. The new last
  // entry in checks also shows that a model already installed is checked again.
  o.variant = "0.6b";
  r = fetchModel(o, env);
  ASSERT_TRUE(r.ok) << r.message;
  EXPECT_EQ(checks.back().second, "0.6b");
}

TEST(HubUrl, OnlyHttpsOrPlainLoopback) {
  struct Case {
    std::string url;
    bool plainLoopback;
    bool allowed;
  };
  const Case cases[] = {
      {"https://huggingface.co/api/models/a/b", false, true},
      {"https://cdn.example:8443/x?y=1", false, true},
      {"HTTPS://Hub.Example/", false, true},
      {"http://127.0.0.1:8080/", true, true},
      {"http://127.1.2.3/", true, true},
      {"http://localhost:9/", true, true},
      {"http://[::1]:80/", true, true},
      {"http://127.0.0.1:8080/", false, false},
      {"http://example.com/", true, false},
      {"http://127.0.0.1.example.com/", true, false},
      {"http://127.0.0.1@example.com/", true, false},
      {"https://user:pw@example.com/", false, false},
      {"http://10.0.0.1/", true, false},
      {"http://128.0.0.1/", true, false},
      {"http://[::2]/", true, false},
      {"ftp://example.com/", false, false},
      {"file:///etc/passwd", true, false},
      {"https:///path", false, false},
      {"https://host:80x/", false, false},
      {"https://exa mple.com/", false, false},
      {"example.com", false, false},
  };
  for (const Case& c : cases) {
    // urlProblem returns the reason for refusal, so no value means the address is allowed.
    EXPECT_EQ(!urlProblem(c.url, c.plainLoopback).has_value(), c.allowed) << c.url;
  }
}

TEST(HubUrl, RefusedBeforeAnyRequest) {
  FakeHub hub;
  FetchEnvironment env;
  env.http = &hub;
  env.env = [](const std::string&) -> std::optional<std::string> { return "/nonexistent-brintle-test"; };
  // Each is refused for a different reason: plain HTTP to a host that is not loopback, another
  // scheme, a query, and a user name.
  for (const std::string url : {"http://example.com", "ftp://hub", "https://hub/?q=1", "https://u@hub"}) {
    FetchOptions o;
    o.modelId = "a/b";
    o.hubUrl = url;
    const FetchOutcome r = fetchModel(o, env);
    EXPECT_FALSE(r.ok) << url;
    EXPECT_NE(r.message.find("--hub-url"), std::string::npos) << r.message;
  }
  // The hub records even requests it has no route for, so an empty list proves that nothing was
  // asked.
  EXPECT_TRUE(hub.requests.empty());
}

TEST(HubListing, SizesDigestsAndMalformedEntries) {
  // Upper case on purpose: the parser has to return it in lower case, the form in which computed
  // digests are written.
  const std::string digest(64, 'A');
  const auto files = parseHubListing(Json{{"sha", "0123abcd"},
                                          {"siblings",
                                           {{{"rfilename", "a.safetensors"}, {"size", 10}, {"lfs", {{"sha256", digest}, {"size", 10}}}},
                                            {{"rfilename", "b.json"}, {"size", 3}},
                                            {{"rfilename", "c.txt"}}}}}
                                         .dump());
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].size, 10u);
  EXPECT_EQ(files[0].sha256, std::string(64, 'a'));
  EXPECT_EQ(files[1].size, 3u);
  EXPECT_FALSE(files[1].sha256);
  EXPECT_FALSE(files[2].size);

  // Each text has one defect, among them a name listed twice, a negative size, a size given as
  // text, a size of 1 against 2 in lfs, and a digest that is too short. An absent size is
  // accepted, as c.txt shows above; a wrong one is not.
  const std::string bad[] = {
      R"([])",
      R"({"siblings": {}})",
      R"({"siblings": [1]})",
      R"({"siblings": [{"name": "a"}]})",
      R"({"siblings": [{"rfilename": "a"}, {"rfilename": "a"}]})",
      R"({"siblings": [{"rfilename": "a", "size": -1}]})",
      R"({"siblings": [{"rfilename": "a", "size": "10"}]})",
      R"({"siblings": [{"rfilename": "a", "size": 1, "lfs": {"size": 2}}]})",
      R"({"siblings": [{"rfilename": "a", "lfs": {"sha256": "abc"}}]})",
      R"({"siblings": [{"rfilename": "../a"}]})",
  };
  for (const std::string& json : bad) EXPECT_THROW(parseHubListing(json), std::runtime_error) << json;
}

}  // namespace
}  // namespace brintle::dictate
