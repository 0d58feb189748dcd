// `brintle-speech paste` through the RemoteDesktop portal: a Wayland display
// without a virtual keyboard and the tests' portal service on a private
// session bus (tests/portal). Reports per run the wall time from the launch
// to the exit of `paste` for a text of N characters (ASCII, accents, CJK,
// emoji, line breaks), and the time per character once the grant is there
// (the run's time less that of an empty text, taken right before it).
// The portal service is a Python program; a desktop's portal answers each
// call faster, so these times are an upper bound of what the client spends.
//
//   speech_portal_paste_bench [path/to/brintle-speech] [runs] [characters]
//
// The program defaults to $BRINTLE_HELPER_BIN, then ../brintle-speech next
// to this benchmark's folder; the service to $BRINTLE_SOURCE_DIR/tests/portal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "portal/bare_compositor.h"
#include "support/temp_dir.h"
#include "support/private_session_bus.h"
#include "support/program_child.h"

namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

std::string text(size_t n) {
  static const char* const pieces[] = {"a", "b", " ", "é", "中", "ñ", "x", "😀", "\n", "Z"};
  std::string s;
  for (size_t i = 0; i < n; ++i) s += pieces[(i * 7) % 10];
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path self = fs::canonical("/proc/self/exe");
  std::string helper = argc > 1 ? argv[1] : "";
  if (helper.empty()) helper = std::getenv("BRINTLE_HELPER_BIN") ? std::getenv("BRINTLE_HELPER_BIN") : "";
  if (helper.empty()) helper = (self.parent_path().parent_path() / "brintle-speech").string();
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const size_t chars = argc > 3 ? size_t(std::atol(argv[3])) : 1000;
  const char* src = std::getenv("BRINTLE_SOURCE_DIR");
  const std::string source = src ? src : (self.parent_path().parent_path().parent_path().parent_path()).string();

  brintle::testsupport::TempDir tmp;
  brintle::testing::BareCompositor compositor(tmp.path() / "run");
  brintle::testing::PrivateSessionBus bus(source + "/tests/portal/portal_service.py",
                                          {(tmp.path() / "record.jsonl").string()});
  if (!bus.ready()) {
    std::fprintf(stderr, "the portal service did not start\n");
    return 1;
  }
  std::vector<std::string> env = compositor.env();
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  env.push_back("XDG_STATE_HOME=" + (tmp.path() / "state").string());

  auto paste = [&](const std::string& t) {
    const auto start = steady_clock::now();
    brintle::testing::ProgramChild child(helper, {"paste", "--stdin"}, env);
    child.write(t);
    child.closeInput();
    const int status = child.wait();
    const double seconds = duration<double>(steady_clock::now() - start).count();
    if (status != 0) std::fprintf(stderr, "paste failed (%d): %s\n", status, child.err().c_str());
    fs::remove(tmp.path() / "record.jsonl");
    return seconds;
  };
  const std::string t = text(chars);
  std::vector<double> totals, perChar;
  std::printf("run  empty_s  text_s  per_char_ms  (%zu characters)\n", chars);
  for (int r = 0; r < runs; ++r) {
    const double empty = paste("");
    const double full = paste(t);
    totals.push_back(full);
    perChar.push_back((full - empty) * 1000.0 / double(chars));
    std::printf("%3d  %7.3f  %6.3f  %11.3f\n", r + 1, empty, full, perChar.back());
  }
  std::printf("median: text %.3f s, %.3f ms per character\n", median(totals), median(perChar));
  return 0;
}
