/*
 * Drives the overlay controller, and the command layer above it, against a fake view and fake
 * screens, and compares the recorded scenes with exact numbers. A show passes state, text, level
 * and icon to the controller, which builds a scene from them and the pointer position and hands it
 * to the view. Level history, tick count and logo stay in the controller between shows, so the
 * order of the shows within a test matters. Parsed command lines reach the same controller, either
 * singly or as a run that draws only its outcome. Coordinates count upward from the bottom left.
 */
#include "speech/overlay_controller.h"

#include <gtest/gtest.h>

#include "speech/overlay_command.h"
#include "support/fake_overlay.h"

namespace brintle::speech {
namespace {

using platform::Color;
using platform::Rect;

// Expected for "listening" and for states without a colour of their own. The other colours are
// read from the controller and only compared with one another, so they can change without breaking
// these tests.
const Color kCyan{0.13, 0.83, 0.93, 1};

// The fakes are shared with the controller, so a test can move the pointer, change the screens or
// make a logo loadable after construction, and the next show works with the new values.
struct Fixture {
  std::shared_ptr<testing::FakeOverlayView> view = std::make_shared<testing::FakeOverlayView>();
  std::shared_ptr<testing::FakeScreenQuery> screens = std::make_shared<testing::FakeScreenQuery>();
  std::unique_ptr<GlobalVoiceOverlayController> controller;
  // An icon given here goes to the controller's constructor, so it is tried before any show. The
  // pointer starts inside the only screen.
  explicit Fixture(std::optional<std::string> icon = std::nullopt) {
    // One 1440 x 900 screen whose bottom 25 points are taken by a panel.
    screens->all = {{{0, 0, 1440, 900}, {0, 25, 1440, 850}}};
    screens->mouse = {700, 400};
    controller = std::make_unique<GlobalVoiceOverlayController>(view, screens, icon);
  }
  // Returns a reference to the view's last scene, not a copy, so a test finishes with one scene
  // before it asks for the next. The title is fixed; a test that needs another one calls the
  // controller directly.
  const platform::OverlayScene& show(const std::string& state, double level = 0, const std::string& text = "",
                                     std::optional<std::string> icon = std::nullopt) {
    controller->show(state, "Listening", text, level, icon);
    return view->last();
  }
};

double barHeight(const platform::OverlayScene& s, int i) { return s.bars[size_t(i)].frame.height; }

TEST(OverlayController, GeometryWithoutAndWithText) {
  Fixture f;
  EXPECT_TRUE(f.view->presented.empty());  // nothing shows before the first "show"
  const auto& a = f.show("listening", 0, " \n\t ");  // white space only: no transcript
  // The 364-wide panel is centred on the screen, 720 - 182 = 538, and stands 28 above the usable
  // area, 25 + 28 = 53.
  EXPECT_EQ(a.panelFrame, (Rect{538, 53, 364, 56}));
  EXPECT_EQ(a.contentFrame, (Rect{0, 0, 364, 56}));
  EXPECT_EQ(a.dotFrame, (Rect{16, 25, 9, 9}));
  // The title ends at 31 + 223 = 254, which leaves 6 points before the first bar at 260.
  EXPECT_EQ(a.titleFrame, (Rect{31, 21, 223, 18}));
  EXPECT_EQ(a.title, "Listening");
  EXPECT_TRUE(a.textHidden);
  EXPECT_EQ(a.text, "");
  // A silent bar is 4 high and centred in a 20-point band that starts at y 20: 20 + (20 - 4) * 0.5
  // = 28.
  EXPECT_EQ(a.bars[0].frame, (Rect{260, 28, 3, 4}));

  const auto& b = f.show("listening", 0, "  hello world \n");
  // A transcript adds 40 to the height while the bottom stays at 53, so the panel grows upward.
  EXPECT_EQ(b.panelFrame, (Rect{538, 53, 364, 96}));
  EXPECT_EQ(b.contentFrame, (Rect{0, 0, 364, 96}));
  EXPECT_EQ(b.dotFrame, (Rect{16, 65, 9, 9}));  // the title row moves up by 40
  EXPECT_EQ(b.titleFrame, (Rect{31, 61, 223, 18}));
  EXPECT_FALSE(b.textHidden);
  EXPECT_EQ(b.text, "hello world");
  EXPECT_EQ(b.textFrame, (Rect{16, 8, 332, 34}));
  // Bars are 5.5 apart, so the last of the 16 stands at 260 + 15 * 5.5 = 342.5; its y is 28 + 40.
  EXPECT_EQ(b.bars[15].frame, (Rect{342.5, 68, 3, 4}));

  // Without text the panel must shrink again and keep nothing of the earlier transcript.
  const auto& c = f.show("listening");
  EXPECT_TRUE(c.textHidden);
  EXPECT_EQ(c.text, "");
  EXPECT_EQ(c.panelFrame.height, 56);
}

TEST(OverlayController, DotColourAndBarsByState) {
  Fixture f;
  const Color orange = GlobalVoiceOverlayController::dotColorForState("loading");
  const Color yellow = GlobalVoiceOverlayController::dotColorForState("draining");
  EXPECT_EQ(f.view->presented.size(), 0u);
  EXPECT_EQ(f.controller->scene().dotColor, orange);  // orange before any show
  struct Row {
    const char* state;
    Color dot;
    bool barsShown;
  };
  // The capitalised "Listening" shows that state names match by exact case: it gets the cyan of an
  // unknown state but no bars, just like "thinking".
  for (const Row& r : {Row{"listening", kCyan, true}, Row{"loading", orange, false}, Row{"draining", yellow, false},
                       Row{"thinking", kCyan, false}, Row{"Listening", kCyan, false}}) {
    const auto& s = f.show(r.state, 0.5);
    EXPECT_EQ(s.dotColor, r.dot) << r.state;
    for (const auto& bar : s.bars) EXPECT_EQ(bar.hidden, !r.barsShown) << r.state;
  }
  EXPECT_NE(orange, kCyan);
  EXPECT_NE(yellow, orange);
}

TEST(OverlayController, BarHistoryHeightsAndOpacity) {
  Fixture f;
  const auto& a = f.show("listening", 7.0);  // above 1 counts as 1
  EXPECT_EQ(f.controller->tickCount(), 1);
  EXPECT_EQ(f.controller->barHistory()[15], 1.0);
  // weight 0.75, wobble 0.85 + 0.15 sin(16 * 0.9): 18.92 -> 19.
  EXPECT_EQ(barHeight(a, 15), 19);
  // Bars stay centred as they grow: at 19 high, only half a point is left below, so y is 20.5.
  EXPECT_EQ(a.bars[15].frame.y, 20 + (20 - 19) * 0.5);
  EXPECT_EQ(a.bars[15].opacity, 1.0);
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(barHeight(a, i), 4) << i;  // flat history: minimum height, dimmed
    EXPECT_EQ(a.bars[size_t(i)].opacity, 0.45) << i;
    EXPECT_EQ(a.bars[size_t(i)].frame.y, 28) << i;
  }

  // The wobble's phase is bar index plus tick. The level-1 entry was at bar 15 on tick 1 and is at
  // bar 14 on tick 2, so it keeps the factor 0.9948 for phase 16. Only its weight changes, from
  // 0.75 to 0.7833, which lifts it from 19 to 20.
  const auto& b = f.show("listening", 0.5);  // the history moves one bar left
  EXPECT_EQ(barHeight(b, 14), 20);           // 0.7833 * 0.9948 * 20 + 4 = 19.59
  EXPECT_EQ(barHeight(b, 15), 11);           // 0.75 * 0.5 * 0.9095 * 20 + 4 = 10.82

  const auto& c = f.show("listening", -3);  // negative counts as 0
  EXPECT_EQ(f.controller->barHistory()[15], 0.0);
  EXPECT_EQ(barHeight(c, 15), 4);
  EXPECT_EQ(c.bars[15].opacity, 0.45);
  EXPECT_EQ(barHeight(c, 13), 20);  // the level-1 entry is now at bar 13

  // Even without any damping by the wobble this gives 0.75 * 0.015 * 20 + 4 = 4.225, which rounds
  // to the minimum of 4.
  const auto& small = f.show("listening", 0.015);  // above 0.01 wobbles, at most 0.02 stays dimmed
  EXPECT_EQ(small.bars[15].opacity, 0.45);
  EXPECT_EQ(barHeight(small, 15), 4);

  f.show("loading", 1);  // another state resets the history
  for (double h : f.controller->barHistory()) EXPECT_EQ(h, 0.0);
  // The count is read after the reset, so the check below holds whether or not another state
  // changes it: one listening show adds exactly one.
  const int ticks = f.controller->tickCount();
  const auto& d = f.show("listening", 1);
  EXPECT_EQ(f.controller->tickCount(), ticks + 1);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(barHeight(d, i), 4) << i;  // only the newest bar raised
  EXPECT_GT(barHeight(d, 15), 4);
}

TEST(OverlayController, IconLoadingRules) {
  // The constructor's attempt is the one load recorded here. The path fails because the fake has
  // no loadable logos yet.
  Fixture f("  /icons/missing.png\n");
  ASSERT_EQ(f.view->logoLoads, std::vector<std::string>{"/icons/missing.png"});  // trimmed
  EXPECT_FALSE(f.controller->hasLogo());
  // A failed path is remembered in its trimmed form, so neither the repeat nor the padded spelling
  // leads to a second load.
  f.show("listening", 0, "", "/icons/missing.png");  // the same path is not tried again
  f.show("listening", 0, "", " /icons/missing.png ");
  f.show("listening", 0, "", "   \n");  // white space only: ignored
  EXPECT_EQ(f.view->logoLoads.size(), 1u);
  EXPECT_TRUE(f.view->last().logoHidden);
  EXPECT_EQ(f.view->last().dotFrame.x, 16);

  f.view->loadableLogos = {"/icons/app.png"};
  // A logo moves the dot and title right by 34. The title still ends at 65 + 189 = 254, so the
  // bars keep their place.
  const auto& s = f.show("listening", 0, "", "/icons/app.png");
  EXPECT_TRUE(f.controller->hasLogo());
  EXPECT_FALSE(s.logoHidden);
  EXPECT_EQ(s.logoFrame, (Rect{14, 17, 28, 28}));
  EXPECT_EQ(s.dotFrame, (Rect{50, 25, 9, 9}));
  EXPECT_EQ(s.titleFrame, (Rect{65, 21, 189, 18}));
  // The logo moves up by the same 40 as the title row. The transcript starts at 50, in line with
  // the dot, and still ends at 348.
  const auto& t = f.show("listening", 0, "text", "/icons/missing-again.png");  // a failed load keeps the logo
  EXPECT_FALSE(t.logoHidden);
  EXPECT_EQ(t.logoFrame, (Rect{14, 57, 28, 28}));
  EXPECT_EQ(t.textFrame, (Rect{50, 8, 298, 34}));
}

TEST(OverlayController, PlacementFollowsThePointer) {
  Fixture f;
  // The second screen is 1001 wide so that its centre, 1440 + 500.5 = 1940.5, falls on a half and
  // exposes the rounding.
  f.screens->all = {{{0, 0, 1440, 900}, {0, 25, 1440, 850}}, {{1440, 100, 1001, 700}, {1440, 100, 1001, 680}}};
  f.screens->mouse = {2000, 500};
  EXPECT_EQ(f.show("listening").panelFrame, (Rect{1759, 128, 364, 56}));  // 1940.5 - 182 rounds away from zero
  // NSMouseInRect: the bottom edge (y = minY) is outside, the top edge inside.
  f.screens->mouse = {1440, 100};
  // The pointer is also on the right edge of screen 1, which does not count as inside. The main
  // screen is set to the second one, so an x of 1759 can only come from that fallback.
  f.screens->main = 1;
  EXPECT_EQ(f.show("listening").panelFrame.x, 1759);  // not in any screen: the main screen
  f.screens->mouse = {1440, 800};
  // Without a main screen a miss would land on the first screen at 538, so 1759 proves that the
  // pointer itself was matched.
  f.screens->main = std::nullopt;
  EXPECT_EQ(f.show("listening").panelFrame.x, 1759);  // top edge of screen 2
  f.screens->mouse = {-5, -5};
  EXPECT_EQ(f.show("listening").panelFrame, (Rect{538, 53, 364, 56}));  // no main screen: the first
  // The assumed screen has no strip taken off its bottom, so y is 28 and not 53.
  f.screens->all.clear();
  EXPECT_EQ(f.show("listening").panelFrame, (Rect{538, 28, 364, 56}));  // no screen: 1440 x 900 at the origin
}

TEST(OverlayController, HideKeepsTheState) {
  Fixture f;
  f.show("listening", 1);
  f.controller->hide();
  EXPECT_EQ(f.view->orderOuts, 1);
  EXPECT_FALSE(f.view->onScreen);
  // The level from before the hide has moved one bar left, which shows that hiding neither clears
  // the history nor adds to it.
  const auto& s = f.show("listening", 0);
  EXPECT_TRUE(f.view->onScreen);
  EXPECT_EQ(f.controller->barHistory()[14], 1.0);
  EXPECT_GT(barHeight(s, 14), 4);
}

TEST(OverlayCommandLines, ParsingTable) {
  struct Row {
    std::string line;
    bool accepted;
    OverlayCommand expected;
  };
  auto show = [](std::string state, std::string title, std::string text, double level,
                 std::optional<std::string> icon) { return OverlayCommand{"show", state, title, text, level, icon}; };
  // Only a JSON object with a string "cmd" is accepted. Other fields fall back to their defaults
  // when absent or of the wrong type, so a level of "0.5" in quotes gives 0. An unknown command
  // name still parses; it is ignored later, when handled.
  const std::vector<Row> rows = {
      {"", false, {}},
      {"   \t ", false, {}},
      {"not json", false, {}},
      {"[1,2]", false, {}},
      {"\"show\"", false, {}},
      {R"({"state":"listening"})", false, {}},
      {R"({"cmd":5})", false, {}},
      {R"({"cmd":"show")", false, {}},
      {"{\"cmd\":\"show\",\"title\":\"\xff\xfe\"}", false, {}},  // not UTF-8
      {R"({"cmd":"hide"})", true, OverlayCommand{"hide", "listening", "", "", 0, std::nullopt}},
      {R"(  {"cmd":"show"}  )", true, show("listening", "", "", 0, std::nullopt)},
      {R"({"cmd":"show","state":"loading","title":"T","text":"x","level":0.25,"iconPath":"/i.png"})", true,
       show("loading", "T", "x", 0.25, "/i.png")},
      {R"({"cmd":"show","level":1})", true, show("listening", "", "", 1, std::nullopt)},
      {R"({"cmd":"show","state":3,"title":null,"text":["a"],"level":"0.5","iconPath":false})", true,
       show("listening", "", "", 0, std::nullopt)},
      {R"({"cmd":"dance"})", true, OverlayCommand{"dance", "listening", "", "", 0, std::nullopt}},
  };
  for (const Row& r : rows) {
    const auto c = parseOverlayCommand(r.line);
    ASSERT_EQ(c.has_value(), r.accepted) << r.line;
    // A rejected line has no fields to compare; the empty expected value in its row is a filler.
    if (!c) continue;
    EXPECT_EQ(c->cmd, r.expected.cmd) << r.line;
    EXPECT_EQ(c->state, r.expected.state) << r.line;
    EXPECT_EQ(c->title, r.expected.title) << r.line;
    EXPECT_EQ(c->text, r.expected.text) << r.line;
    EXPECT_EQ(c->level, r.expected.level) << r.line;
    EXPECT_EQ(c->iconPath, r.expected.iconPath) << r.line;
  }
}

TEST(OverlayCommandLines, UnknownCommandsAndIconOption) {
  Fixture f;
  // An unknown command must reach neither the drawing nor the hiding call of the view.
  handleOverlayCommand(*f.controller, *parseOverlayCommand(R"({"cmd":"dance"})"));
  EXPECT_TRUE(f.view->presented.empty());
  EXPECT_EQ(f.view->orderOuts, 0);
  handleOverlayCommand(*f.controller, *parseOverlayCommand(R"({"cmd":"show","state":"draining"})"));
  ASSERT_EQ(f.view->presented.size(), 1u);
  handleOverlayCommand(*f.controller, *parseOverlayCommand(R"({"cmd":"hide"})"));
  EXPECT_EQ(f.view->orderOuts, 1);

  using V = std::vector<std::string>;
  EXPECT_EQ(parseIconOption(V{"overlay"}), std::nullopt);
  // The last complete "--icon" pair wins, and unknown arguments between the pairs are skipped.
  EXPECT_EQ(parseIconOption(V{"overlay", "--icon", "a", "--x", "--icon", "b"}), "b");
  EXPECT_EQ(parseIconOption(V{"overlay", "--icon", "a", "--icon"}), "a");  // last "--icon" without value ignored
}

}  // namespace
}  // namespace brintle::speech

namespace brintle::speech {
namespace {

TEST(OverlayController, MessagesWrapAndThePanelGrows) {
  const std::string longTitle = "Speech model could not be loaded from the folder you configured";
  const std::string longText =
      "The folder /home/user/.local/share/brintle/models/example has no model.safetensors; download the model "
      "again or point the configuration at a folder that holds one, then tap Shift twice to try again. Details "
      "follow here and would go on for much longer than the panel can hold.";
  struct Row {
    const char* state;
    std::string title, text;
    int titleLines, textLines;
    double height;  // 17 above, 18 per title line, 4 + 17 per text line, 13 below; at least 56
  };
  // The first row adds up to 17 + 18 + 13 = 48 and is raised to the minimum of 56. The last gives
  // 17 + 36 + 4 + 68 + 13 = 138, with the title at its limit of 2 lines and the text at 4.
  const Row rows[] = {
      {"error", "Microphone not found", "", 1, 0, 56},
      {"notice", "Nothing recognised", "No words were heard.", 1, 1, 69},
      {"error", longTitle, "Short detail.", 2, 1, 87},
      {"notice", "Tap Shift twice to dictate", longText, 1, 4, 120},
      {"error", longTitle, longText, 2, 4, 138},
  };
  Fixture f;
  const Color red = GlobalVoiceOverlayController::dotColorForState("error");
  const Color grey = GlobalVoiceOverlayController::dotColorForState("notice");
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.state) + ": " + r.title);
    // The level of 0.8 is there to show that messages keep the bars hidden whatever level comes
    // with them.
    f.controller->show(r.state, r.title, r.text, 0.8, std::nullopt);
    const auto& s = f.view->last();
    EXPECT_EQ(s.dotColor, std::string(r.state) == "error" ? red : grey);
    EXPECT_EQ(s.panelFrame.height, r.height);
    EXPECT_EQ(s.contentFrame.height, r.height);
    // The dot stays beside the first title line; the title uses the whole width.
    EXPECT_EQ(s.dotFrame, (Rect{16, r.height - 31, 9, 9}));
    // With no bars beside it, the title runs from 31 to 348. It hangs 17 below the top, so a
    // second line extends it downward.
    EXPECT_EQ(s.titleFrame, (Rect{31, r.height - 17 - 18.0 * r.titleLines, 317, 18.0 * r.titleLines}));
    EXPECT_EQ(s.titleMaxLines, 2);
    EXPECT_EQ(s.textHidden, r.textLines == 0);
    if (r.textLines) {
      EXPECT_EQ(s.textFrame, (Rect{31, 13, 317, 17.0 * r.textLines}));
      EXPECT_EQ(s.textMaxLines, r.textLines);
      EXPECT_FALSE(s.textTruncatesHead);  // a message shows its start
    }
    for (const auto& bar : s.bars) EXPECT_TRUE(bar.hidden);
  }
  EXPECT_NE(red, grey);
  for (const char* other : {"listening", "loading", "draining"}) {
    EXPECT_NE(GlobalVoiceOverlayController::dotColorForState(other), red) << other;
    EXPECT_NE(GlobalVoiceOverlayController::dotColorForState(other), grey) << other;
  }

  // The states before are drawn as they always were after a message.
  f.controller->show("listening", "Listening", "some words", 0.5, std::nullopt);
  const auto& l = f.view->last();
  EXPECT_EQ(l.panelFrame.height, 96);
  EXPECT_EQ(l.titleFrame, (Rect{31, 61, 223, 18}));
  EXPECT_EQ(l.titleMaxLines, 1);
  EXPECT_EQ(l.textFrame, (Rect{16, 8, 332, 34}));
  EXPECT_EQ(l.textMaxLines, 2);
  EXPECT_TRUE(l.textTruncatesHead);
}

TEST(OverlayCommandRuns, EveryUpdateCountsButOnlyTheOutcomeIsDrawn) {
  auto show = [](double level, const std::string& state = "listening") {
    OverlayCommand c;
    c.cmd = "show";
    c.state = state;
    c.level = level;
    return c;
  };
  OverlayCommand hide;
  hide.cmd = "hide";
  OverlayCommand other;
  other.cmd = "fly";

  Fixture f;
  // The unknown command in the middle adds no tick and does not split the run into two drawings.
  handleOverlayCommands(*f.controller, {show(0.2), show(0.4), other, show(0.6)});
  EXPECT_EQ(f.view->presented.size(), 1u);
  EXPECT_EQ(f.controller->tickCount(), 3);
  const auto& h = f.controller->barHistory();
  // The 0 in front shows that exactly three levels entered the history, in order.
  EXPECT_EQ((std::vector<double>(h.end() - 4, h.end())), (std::vector<double>{0, 0.2, 0.4, 0.6}));
  // The scene drawn is the one a show of each update in turn ends with.
  Fixture g;
  for (double level : {0.2, 0.4, 0.6}) g.controller->show("listening", "", "", level, std::nullopt);
  EXPECT_EQ(f.view->last(), g.view->last());

  // The level still counts although nothing is drawn, so the tick count goes from 3 to 4.
  handleOverlayCommands(*f.controller, {show(0.9), hide});  // ends hidden: nothing drawn
  EXPECT_EQ(f.view->presented.size(), 1u);
  EXPECT_FALSE(f.view->onScreen);
  EXPECT_EQ(f.controller->tickCount(), 4);
  // The final command decides: a hide followed by a show ends in one drawing.
  handleOverlayCommands(*f.controller, {hide, show(0.1, "draining")});  // ends shown
  EXPECT_EQ(f.view->presented.size(), 2u);
  EXPECT_TRUE(f.view->onScreen);
  handleOverlayCommands(*f.controller, {other});
  EXPECT_EQ(f.view->presented.size(), 2u);

  // The list of waiting commands is bounded; the newest are kept.
  PendingOverlayCommands pending;
  // add returns true only when the list was empty before, so a caller can tell the first waiting
  // command from later ones.
  EXPECT_TRUE(pending.add(show(0)));
  EXPECT_FALSE(pending.add(show(0)));
  // Levels number the commands, so the last one kept must be 2 * kLimit - 1. The two zeros from
  // above are among those pushed out.
  for (size_t i = 0; i < 2 * PendingOverlayCommands::kLimit; ++i) pending.add(show(double(i)));
  const auto all = pending.takeAll();
  ASSERT_EQ(all.size(), PendingOverlayCommands::kLimit);
  EXPECT_EQ(all.back().level, double(2 * PendingOverlayCommands::kLimit - 1));
  EXPECT_TRUE(pending.takeAll().empty());
  // Taking the commands empties the list, so the next add reports a first command again.
  EXPECT_TRUE(pending.add(show(0)));
}

}  // namespace
}  // namespace brintle::speech
