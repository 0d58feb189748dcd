// brintle-speech overlay against a private Xvfb: the test drives the panel
// with JSON lines and reads the screen back (XGetImage of the root window),
// so it checks what a user would see. One PNG per state is kept under
// <build>/test-artifacts/overlay/ for a look by eye.
#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Status) that gtest uses as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "support/program_child.h"
#include "x11/x11_test_support.h"
#include "x11/xvfb_server.h"

namespace brintle::testing {
namespace {

using namespace std::chrono_literals;

std::string helperBin() { return std::getenv("BRINTLE_HELPER_BIN"); }

// The test's own connection and an overlay child on a 1280 x 800 Xvfb.
struct OverlayRig {
  XvfbServer x;
  Display* d = XOpenDisplay(nullptr);
  std::unique_ptr<ProgramChild> child;

  explicit OverlayRig(std::vector<std::string> args = {}) {
    args.insert(args.begin(), "overlay");
    child = std::make_unique<ProgramChild>(helperBin(), args);
  }
  ~OverlayRig() {
    child.reset();
    if (d) XCloseDisplay(d);
  }
  void send(const nlohmann::json& j) { ASSERT_TRUE(child->write(j.dump() + "\n")); }
  // Waits until the screen satisfies `ok`; the last screenshot either way.
  Screenshot waitForScreen(const std::function<bool(const Screenshot&)>& ok) {
    std::optional<Screenshot> last;
    eventually([&] {
      last.emplace(d);
      return ok(*last);
    });
    return *last;
  }
};

// Panel rectangles on a 1280 x 800 screen without a work area: centred,
// 28 pixels above the bottom.
const Box kPanel56{458, 716, 364, 56};
const Box kPanel96{458, 676, 364, 96};

// Dot centre and bar columns inside the panel (the dot sits 22 pixels below the
// panel top in both heights; bar i spans x = 260 + 5.5 i .. +3).
Rgb dotAt(const Screenshot& s, const Box& b, int left = 16) { return s.at(b.x + left + 4, b.y + 26); }
int barColumn(int i) { return int(std::floor(260 + 5.5 * i + 1)); }

TEST(OverlayX11, StatesGeometryBarsAndHide) {
  OverlayRig rig;
  // A full-screen black window below the panel that holds the focus and
  // records clicks: the panel must take neither.
  Display* d = rig.d;
  const Window below = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1280, 800, 0, 0, 0);
  XSelectInput(d, below, ButtonPressMask | StructureNotifyMask);
  XMapWindow(d, below);
  for (XEvent ev;;) {
    XNextEvent(d, &ev);
    if (ev.type == MapNotify) break;
  }
  XSetInputFocus(d, below, RevertToParent, CurrentTime);
  XSync(d, False);

  rig.send({{"cmd", "show"}, {"state", "listening"}, {"title", "Listening"}, {"level", 1}});
  Screenshot s = rig.waitForScreen([](const Screenshot& s) { return s.drawn() == kPanel56 && dotAt(s, kPanel56).near(kCyan); });
  s.savePng(s.drawn(), "listening");
  EXPECT_EQ(s.drawn(), kPanel56);
  EXPECT_TRUE(dotAt(s, kPanel56).near(kCyan)) << dotAt(s, kPanel56);
  // First update at level 1: the newest bar (15) is 19 high, the others 4.
  EXPECT_NEAR(s.barHeight(kPanel56, kPanel56.x + barColumn(15)), 19, 1.0);
  EXPECT_NEAR(s.barHeight(kPanel56, kPanel56.x + barColumn(7)), 4, 1.0);
  EXPECT_NEAR(s.barHeight(kPanel56, kPanel56.x + barColumn(0)), 4, 1.0);

  // The panel neither took the focus nor catches clicks.
  Window focus;
  int revert;
  XGetInputFocus(d, &focus, &revert);
  EXPECT_EQ(focus, below);
  XTestFakeMotionEvent(d, DefaultScreen(d), kPanel56.x + 100, kPanel56.y + 20, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  bool clickedBelow = eventually([&] {
    XEvent ev;
    return XCheckTypedWindowEvent(d, below, ButtonPress, &ev) == True;
  });
  EXPECT_TRUE(clickedBelow);

  // Level 0 next: the raised bar moves one place left (and grows by its wobble).
  rig.send({{"cmd", "show"}, {"state", "listening"}, {"title", "Listening"}, {"level", 0}});
  s = rig.waitForScreen([](const Screenshot& s) { return s.barHeight(kPanel56, kPanel56.x + barColumn(14)) > 15; });
  EXPECT_NEAR(s.barHeight(kPanel56, kPanel56.x + barColumn(14)), 20, 1.0);
  EXPECT_NEAR(s.barHeight(kPanel56, kPanel56.x + barColumn(15)), 4, 1.0);

  // With a transcript the panel is 96 high; the row with dot and bars moves up.
  rig.send({{"cmd", "show"}, {"state", "listening"}, {"title", "Listening"}, {"text", "hello from the overlay test"},
            {"level", 0.5}});
  s = rig.waitForScreen([](const Screenshot& s) { return s.drawn() == kPanel96; });
  s.savePng(s.drawn(), "listening-text");
  EXPECT_EQ(s.drawn(), kPanel96);
  EXPECT_TRUE(dotAt(s, kPanel96).near(kCyan)) << dotAt(s, kPanel96);

  rig.send({{"cmd", "show"}, {"state", "loading"}, {"title", "Loading model"}});
  s = rig.waitForScreen([](const Screenshot& s) { return dotAt(s, kPanel56).near(kOrange); });
  s.savePng(s.drawn(), "loading");
  EXPECT_EQ(s.drawn(), kPanel56);
  EXPECT_TRUE(dotAt(s, kPanel56).near(kOrange)) << dotAt(s, kPanel56);
  EXPECT_EQ(s.barHeight(kPanel56, kPanel56.x + barColumn(15)), 0);  // bars hidden

  rig.send({{"cmd", "show"}, {"state", "draining"}, {"title", "Finishing"}});
  s = rig.waitForScreen([](const Screenshot& s) { return dotAt(s, kPanel56).near(kYellow); });
  s.savePng(s.drawn(), "draining");
  EXPECT_TRUE(dotAt(s, kPanel56).near(kYellow)) << dotAt(s, kPanel56);

  rig.send({{"cmd", "hide"}});
  s = rig.waitForScreen([](const Screenshot& s) { return s.drawn() == Box{}; });
  EXPECT_EQ(s.drawn(), Box{});

  // A work area published by a window manager: 30 pixels at the bottom are taken.
  long area[4] = {0, 0, 1280, 770};
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(area), 4);
  XSync(d, False);
  rig.send({{"cmd", "show"}, {"state", "loading"}});
  s = rig.waitForScreen([](const Screenshot& s) { return s.drawn().w > 0; });
  EXPECT_EQ(s.drawn(), (Box{458, 686, 364, 56}));

  rig.child->closeInput();  // end of input: panel gone, status 0
  EXPECT_EQ(rig.child->wait(20s), 0) << rig.child->err();
  EXPECT_EQ(Screenshot(d).drawn(), Box{});
  EXPECT_TRUE(rig.child->rawOut().empty());
}

TEST(OverlayX11, IconFromOption) {
  char dir[] = "/tmp/brintle-overlay-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string icon = std::string(dir) + "/icon.png";
  cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 64, 64);
  cairo_t* cr = cairo_create(img);
  cairo_set_source_rgb(cr, 1, 0, 0);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_surface_write_to_png(img, icon.c_str());
  cairo_surface_destroy(img);

  OverlayRig rig({"--icon", icon});
  rig.send({{"cmd", "show"}, {"state", "listening"}, {"title", "With logo"}, {"level", 0.6}});
  Screenshot s = rig.waitForScreen([](const Screenshot& s) { return s.drawn() == kPanel56; });
  s.savePng(s.drawn(), "logo");
  EXPECT_TRUE(s.at(kPanel56.x + 28, kPanel56.y + 25).near({255, 0, 0})) << s.at(kPanel56.x + 28, kPanel56.y + 25);
  EXPECT_TRUE(dotAt(s, kPanel56, 50).near(kCyan)) << dotAt(s, kPanel56, 50);  // moved right of the logo
  std::filesystem::remove_all(dir);
}

TEST(OverlayX11, ErrorAndNoticeMessagesWrapOverThePanel) {
  OverlayRig rig;
  const Rgb kRed{255, 59, 48};      // 1.0, 0.231, 0.188
  const Rgb kGrey{153, 158, 168};   // 0.6, 0.62, 0.66
  struct Row {
    const char* name;
    const char* state;
    std::string title, text;
    Rgb dot;
    int minHeight;  // the panel grows past the 56 of one line
  };
  const Row rows[] = {
      {"error", "error", "Speech model could not be loaded from the configured folder",
       "The folder /home/user/.local/share/brintle/models/example has no model.safetensors. Download the model "
       "again or choose another folder in the configuration.",
       kRed, 100},
      {"notice", "notice", "Nothing recognised", "No words were heard. Speak after the panel says Listening.", kGrey,
       60},
      {"notice-hint", "notice", "Tap Shift twice to dictate",
       "Tap it twice again to stop; the text is typed where you are writing.", kGrey, 60},
      {"notice-focus", "notice", "Text copied — focus changed",
       "Another window had the focus, so nothing was typed. Paste it with Ctrl+V.", kGrey, 60},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Hidden in between, so each screenshot is of its own row.
    rig.send({{"cmd", "hide"}});
    ASSERT_EQ(rig.waitForScreen([](const Screenshot& s) { return s.drawn() == Box{}; }).drawn(), Box{});
    rig.send({{"cmd", "show"}, {"state", r.state}, {"title", r.title}, {"text", r.text}});
    Screenshot s = rig.waitForScreen([&](const Screenshot& s) {
      const Box b = s.drawn();
      return b.h >= r.minHeight && s.at(b.x + 20, b.y + 26).near(r.dot);
    });
    const Box b = s.drawn();
    s.savePng(b, r.name);
    EXPECT_EQ(b.w, 364);
    EXPECT_GE(b.h, r.minHeight);
    EXPECT_EQ(b.y + b.h, 800 - 28);  // still 28 above the bottom, grown upwards
    EXPECT_TRUE(s.at(b.x + 20, b.y + 26).near(r.dot)) << s.at(b.x + 20, b.y + 26);
    // Text reaches the right part of the panel (where a one-line title
    // used to stop for the bars) and the lower rows (wrapped lines).
    auto lit = [&](int x0, int x1, int y0, int y1) {
      int n = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += s.at(x, y).r > 150;
      return n;
    };
    EXPECT_GT(lit(b.x + 250, b.x + 350, b.y + 10, b.y + b.h - 10), 20);
    EXPECT_GT(lit(b.x + 31, b.x + 350, b.y + b.h - 30, b.y + b.h - 8), 20);
  }
}

TEST(OverlayX11, HostileIconsAndAFloodOfUpdates) {
  char dir[] = "/tmp/brintle-overlay-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  const std::string fifo = std::string(dir) + "/fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A real 16000 x 16000 PNG of a few tens of KB (one bit per pixel, all zero).
  const std::string huge = std::string(dir) + "/huge.png";
  const std::string script =
      "import struct,zlib,sys\n"
      "w=h=16000\n"
      "def chunk(t,d): return struct.pack('>I',len(d))+t+d+struct.pack('>I',zlib.crc32(t+d)&0xffffffff)\n"
      "row=b'\\x00'*(1+w//8)\n"
      "z=zlib.compressobj(9)\n"
      "data=b''.join(z.compress(row) for _ in range(h))+z.flush()\n"
      "open(sys.argv[1],'wb').write(b'\\x89PNG\\r\\n\\x1a\\n'+chunk(b'IHDR',struct.pack('>IIBBBBB',w,h,1,0,0,0,0))"
      "+chunk(b'IDAT',data)+chunk(b'IEND',b''))\n";
  const std::string py = std::string(dir) + "/make.py";
  {
    std::ofstream(py) << script;
  }
  ASSERT_EQ(std::system(("python3 " + py + " " + huge).c_str()), 0);
  ASSERT_LT(std::filesystem::file_size(huge), 1u << 20);

  OverlayRig rig({"--icon", fifo});
  // The FIFO is skipped without blocking: the panel shows, without a logo.
  rig.send({{"cmd", "show"}, {"state", "loading"}, {"title", "Loading"}, {"iconPath", huge}});
  Screenshot s = rig.waitForScreen([](const Screenshot& s) { return dotAt(s, kPanel56).near(kOrange); });
  EXPECT_EQ(s.drawn(), kPanel56);
  EXPECT_TRUE(dotAt(s, kPanel56).near(kOrange));  // at the left: no logo

  // A flood of updates, then a last distinct state: it is drawn in the end,
  // and the end of input is handled after it (not after drawing every update).
  std::string flood;
  for (int i = 0; i < 60000; ++i)
    flood += nlohmann::json{{"cmd", "show"}, {"state", "listening"}, {"title", "Listening"}, {"level", (i % 10) / 10.0}}
                 .dump() +
             "\n";
  ASSERT_TRUE(rig.child->write(flood));
  rig.send({{"cmd", "show"}, {"state", "draining"}, {"title", "Finishing"}});
  s = rig.waitForScreen([](const Screenshot& s) { return dotAt(s, kPanel56).near(kYellow); });
  EXPECT_TRUE(dotAt(s, kPanel56).near(kYellow));
  ASSERT_TRUE(rig.child->write(flood));
  ::kill(rig.child->pid(), SIGTERM);
  EXPECT_EQ(rig.child->wait(60s), 0);
  EXPECT_LT(rig.child->peakRssBytes(), 300l << 20);  // the huge image was never decoded
  std::filesystem::remove_all(dir);
}

TEST(OverlayX11, MalformedAndHugeLinesChangeNothing) {
  OverlayRig rig;
  rig.send({{"cmd", "show"}, {"state", "loading"}, {"title", "Loading"}});
  Screenshot before = rig.waitForScreen([](const Screenshot& s) { return dotAt(s, kPanel56).near(kOrange); });
  ASSERT_EQ(before.drawn(), kPanel56);

  const std::vector<std::string> bad = {
      "not json", "[1,2,3]", "{\"x\":1}", "{\"cmd\":5}", "{\"cmd\":\"hide\"", "{\"cmd\":\"hide\",\"t\":\"\xff\xfe\"}",
      "\"hide\"", "{\"cmd\":\"fly\"}", "   ", "hide"};
  for (const auto& line : bad) ASSERT_TRUE(rig.child->write(line + "\n"));
  // 10 MB that never closes its string: not JSON.
  ASSERT_TRUE(rig.child->write("{\"cmd\":\"hide\",\"pad\":\"" + std::string(10 << 20, 'a') + "\n"));
  // A sign of life that still changes nothing: the same show again.
  rig.send({{"cmd", "show"}, {"state", "loading"}, {"title", "Loading"}});
  std::this_thread::sleep_for(300ms);
  Screenshot after(rig.d);
  EXPECT_EQ(after.drawn(), kPanel56);
  EXPECT_TRUE(dotAt(after, kPanel56).near(kOrange));

  // A valid 10 MB transcript is shown (its end, in two lines).
  std::string words;
  while (words.size() < (10u << 20)) words += "dictation ";
  rig.send({{"cmd", "show"}, {"state", "draining"}, {"title", "Long"}, {"text", words + "THE END"}});
  Screenshot big = rig.waitForScreen([](const Screenshot& s) { return s.drawn() == kPanel96; });
  big.savePng(big.drawn(), "huge-text");
  EXPECT_TRUE(dotAt(big, kPanel96).near(kYellow));
  ::kill(rig.child->pid(), SIGTERM);  // a signal ends it in order: panel gone, status 0
  EXPECT_EQ(rig.child->wait(30s), 0);
  EXPECT_EQ(Screenshot(rig.d).drawn(), Box{});
}

TEST(OverlayX11, LostAndMissingDisplay) {
  {
    OverlayRig rig;
    rig.send({{"cmd", "show"}, {"state", "listening"}});
    rig.waitForScreen([](const Screenshot& s) { return s.drawn() == kPanel56; });
    // Idle: with nothing arriving the command draws nothing (0 ticks over
    // 2 s on an idle machine); a busy loop would use a whole CPU second here
    // (100 ticks). On a loaded CI machine up to 30 ticks were seen: the
    // first draw's font set-up (~0.1 s of CPU) still running into the window.
    auto cpuTicks = [&] {
      std::ifstream stat("/proc/" + std::to_string(rig.child->pid()) + "/stat");
      std::string all((std::istreambuf_iterator<char>(stat)), {});
      std::istringstream rest(all.substr(all.rfind(')') + 2));
      std::string field;
      long utime = 0, stime = 0;
      for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
      }
      return utime + stime;
    };
    const long t0 = cpuTicks();
    std::this_thread::sleep_for(1s);
    EXPECT_LT(cpuTicks() - t0, 60);  // clock ticks (1/100 s)

    XCloseDisplay(rig.d);
    rig.d = nullptr;
    rig.x.kill();
    EXPECT_EQ(rig.child->wait(20s), 1);
    EXPECT_NE(rig.child->err().find("lost the connection to the X display"), std::string::npos) << rig.child->err();
  }
  unsetenv("DISPLAY");
  ProgramChild child(helperBin(), {"overlay"});
  EXPECT_EQ(child.wait(20s), 1);
  EXPECT_NE(child.err().find("[brintle-speech] overlay: no X display"), std::string::npos) << child.err();
}

}  // namespace
}  // namespace brintle::testing
