// brintle-speech overlay on a private headless sway (1280 x 720): the panel is
// a layer-shell surface read back from the screen with grim, bottom-centre 28
// pixels above the bottom edge, its dot in the state's colour; hide takes it
// away; the focused client keeps the keyboard focus throughout.
#include <cairo.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "support/program_child.h"
#include "wayland/sway_server.h"
#include "wayland/wayland_test_client.h"

namespace brintle::testing {
namespace {

using namespace std::chrono_literals;

std::string helperBin() { return std::getenv("BRINTLE_HELPER_BIN"); }

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool near(const Rgb& o, int tol = 10) const {
    return std::abs(r - o.r) <= tol && std::abs(g - o.g) <= tol && std::abs(b - o.b) <= tol;
  }
  bool black() const { return r < 8 && g < 8 && b < 8; }
};
std::ostream& operator<<(std::ostream& os, const Rgb& c) { return os << "rgb(" << c.r << "," << c.g << "," << c.b << ")"; }

const Rgb kCyan{33, 212, 237};
const Rgb kOrange{255, 149, 0};
const Rgb kYellow{255, 204, 0};

// A screenshot taken with grim.
class Screen {
 public:
  explicit Screen(const std::string& dir) {
    const std::string path = dir + "/shot.png";
    const std::string cmd = "grim '" + path + "' 2>/dev/null";
    if (std::system(cmd.c_str()) == 0) surface_ = cairo_image_surface_create_from_png(path.c_str());
  }
  ~Screen() {
    if (surface_) cairo_surface_destroy(surface_);
  }
  bool ok() const { return surface_ && cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
  int width() const { return ok() ? cairo_image_surface_get_width(surface_) : 0; }
  int height() const { return ok() ? cairo_image_surface_get_height(surface_) : 0; }
  Rgb at(int x, int y) const {
    if (!ok() || x < 0 || y < 0 || x >= width() || y >= height()) return {};
    const unsigned char* row = cairo_image_surface_get_data(surface_) + y * cairo_image_surface_get_stride(surface_);
    const uint32_t p = reinterpret_cast<const uint32_t*>(row)[x];
    return {int((p >> 16) & 0xff), int((p >> 8) & 0xff), int(p & 0xff)};
  }

 private:
  cairo_surface_t* surface_ = nullptr;
};

// The panel on a 1280 x 720 output: 364 x 56, centred, 28 above the bottom;
// the dot's centre 20 right of its left edge and 26 below its top.
constexpr std::array<int, 4> kPanel{458, 636, 364, 56};
Rgb dot(const Screen& s) { return s.at(kPanel[0] + 20, kPanel[1] + 26); }

TEST(OverlayWayland, ShownInTheStateColourAtTheBottomCentreAndHidden) {
  SwayServer sway;
  UserKeyboard user;
  FocusedTextClient target;  // a window the panel must not cover or take focus from
  ASSERT_TRUE(waitUntil([&] { return target.focused(); })) << sway.log();
  // The client fills the output with white once it has its final size; the
  // edges below are only meaningful after that first frame is on screen.
  const Rgb white{255, 255, 255};
  ASSERT_TRUE(waitUntil([&] {
    Screen s(sway.dir());
    return s.at(kPanel[0] - 3, kPanel[1] + 28).near(white) && dot(s).near(white) &&
           s.at(kPanel[0] + 100, kPanel[1] + kPanel[3] + 3).near(white);
  }, 30s)) << "the client's window never showed white";
  ProgramChild overlay(helperBin(), {"overlay", "--backend", "wayland"});
  auto send = [&](const nlohmann::json& j) { ASSERT_TRUE(overlay.write(j.dump() + "\n")); };
  // The client's window fills the output with white, so the panel is found
  // by its colours instead of by anything not black.
  struct Case {
    const char* state;
    Rgb colour;
  };
  for (const Case& c : {Case{"listening", kCyan}, Case{"loading", kOrange}, Case{"draining", kYellow}}) {
    SCOPED_TRACE(c.state);
    send({{"cmd", "show"}, {"state", c.state}, {"title", "Test"}, {"level", 0.5}});
    Rgb seen;
    EXPECT_TRUE(waitUntil([&] {
      Screen s(sway.dir());
      seen = dot(s);
      return seen.near(c.colour);
    }, 30s)) << seen;
    Screen s(sway.dir());
    // Dark panel body just inside its edges, the client's white just outside.
    EXPECT_FALSE(s.at(kPanel[0] + 40, kPanel[1] + 4).near({255, 255, 255}, 40));
    EXPECT_FALSE(s.at(kPanel[0] + kPanel[2] - 20, kPanel[1] + kPanel[3] - 4).near({255, 255, 255}, 40));
    EXPECT_TRUE(s.at(kPanel[0] - 3, kPanel[1] + 28).near(white)) << s.at(kPanel[0] - 3, kPanel[1] + 28);
    EXPECT_TRUE(s.at(kPanel[0] + kPanel[2] + 2, kPanel[1] + 28).near(white))
        << s.at(kPanel[0] + kPanel[2] + 2, kPanel[1] + 28);
    EXPECT_TRUE(s.at(kPanel[0] + 100, kPanel[1] + kPanel[3] + 3).near(white))
        << s.at(kPanel[0] + 100, kPanel[1] + kPanel[3] + 3);
    EXPECT_TRUE(target.focused());
  }
  send({{"cmd", "hide"}});
  Rgb seen;
  EXPECT_TRUE(waitUntil([&] {
    Screen s(sway.dir());
    seen = dot(s);
    return seen.near({255, 255, 255});
  }, 30s)) << seen;
  EXPECT_TRUE(target.focused());
  overlay.closeInput();
  EXPECT_EQ(overlay.wait(60s), 0) << overlay.err();
}

// The compositor ending under the panel ends the command with a diagnostic
// (no spinning on a dead connection until input ends).
TEST(OverlayWayland, CompositorGoneEndsTheCommand) {
  SwayServer sway;
  ProgramChild overlay(helperBin(), {"overlay", "--backend", "wayland"});
  ASSERT_TRUE(overlay.write(nlohmann::json({{"cmd", "show"}, {"state", "listening"}, {"title", "Test"}}).dump() + "\n"));
  Rgb seen;
  ASSERT_TRUE(waitUntil([&] {
    seen = dot(Screen(sway.dir()));
    return seen.near(kCyan);
  }, 30s)) << seen;
  sway.signal(SIGKILL);
  EXPECT_EQ(overlay.wait(60s), 1) << overlay.err();
  EXPECT_NE(overlay.err().find("[brintle-speech] lost the connection to the Wayland compositor"), std::string::npos)
      << overlay.err();
}

// A flood of updates while the compositor is stopped neither queues work
// that overflows the connection nor blocks the command: once the compositor
// goes on, the latest state is drawn; end of input and SIGTERM end the
// command even while the compositor is still stopped.
TEST(OverlayWayland, StalledCompositorNeitherOverflowsNorBlocks) {
  SwayServer sway;
  enum class End { InputAfterResume, InputWhileStalled, TermWhileStalled };
  for (const End end : {End::InputAfterResume, End::InputWhileStalled, End::TermWhileStalled}) {
    SCOPED_TRACE(int(end));
    ProgramChild overlay(helperBin(), {"overlay", "--backend", "wayland"});
    auto send = [&](const nlohmann::json& j) { ASSERT_TRUE(overlay.write(j.dump() + "\n")); };
    send({{"cmd", "show"}, {"state", "listening"}, {"title", "Test"}});
    Rgb seen;
    ASSERT_TRUE(waitUntil([&] {
      seen = dot(Screen(sway.dir()));
      return seen.near(kCyan);
    }, 30s)) << seen;
    sway.signal(SIGSTOP);
    // About 100 updates a second, each one a different picture (the level
    // bars and the transcript move), now and then hidden and shown again.
    for (int i = 0; i < 500; ++i) {
      if (i % 50 == 25) send({{"cmd", "hide"}});
      else send({{"cmd", "show"}, {"state", "listening"}, {"title", "Test"}, {"level", (i % 10) / 10.0},
                 {"text", "word " + std::to_string(i)}});
      std::this_thread::sleep_for(10ms);
    }
    if (end == End::InputAfterResume) {
      sway.signal(SIGCONT);
      send({{"cmd", "show"}, {"state", "draining"}, {"title", "Test"}});
      EXPECT_TRUE(waitUntil([&] {
        seen = dot(Screen(sway.dir()));
        return seen.near(kYellow);
      }, 30s)) << seen;
      overlay.closeInput();
      EXPECT_EQ(overlay.wait(60s), 0) << overlay.err();
    } else {
      if (end == End::InputWhileStalled) overlay.closeInput();
      else kill(overlay.pid(), SIGTERM);
      EXPECT_EQ(overlay.wait(60s), 0) << overlay.err();
      sway.signal(SIGCONT);
    }
    EXPECT_EQ(overlay.err(), "");
  }
}

}  // namespace
}  // namespace brintle::testing
