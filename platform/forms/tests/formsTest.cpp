/*
 * Exercises forms, their controls and timers, the presenters and the X11 windows behind them. The
 * form tests share a fixture whose loop belongs to the test thread, so timers and window events
 * are delivered only while a test runs that loop. Tests that need windows skip when DISPLAY is
 * unset; otherwise they open a second X connection, through which they inspect windows and send
 * button presses as another client would. Since the two connections are not synchronised, window
 * state is polled until a deadline instead of being checked once.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "platform/desktop/x11Connection.h"
#include "platform/forms/form.h"
#include "platform/forms/messageWindow.h"
#include "platform/forms/presenter.h"
#include "platform/forms/surface.h"

// Last: Xlib defines macros that clash with names above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>

namespace {

using namespace velmo::forms;
using velmo::loop::Loop;

// The form is a fixture member, so it outlives the locals of a test body, including those its
// handlers capture by reference.
struct FormTest : ::testing::Test {
  Loop& loop = Loop::forThisThread();
  Form form{"c_form_main"};

  // Waits on the X server too: another connection's drawing wakes no loop of ours, so the
  // condition is looked at again every few milliseconds.
  // The test's own connection, tried again while a busy server refuses it.
  static Display* openDisplay() { return velmo::desktop::openX11Display(nullptr); }

  // The repeating timer has an empty handler because its wake-ups are all that is wanted. It is
  // cancelled on success and on timeout alike; left running, it would go on waking a loop that
  // later tests on this thread use too.
  bool waitFor(const std::function<bool()>& done, uint32_t ms = 3000) {
    const auto tick = loop.setTimer(
        5, [] {}, true);
    const bool ok = loop.runUntil(done, ms);
    loop.cancelTimer(tick);
    return ok;
  }
};

TEST_F(FormTest, TimersTickOnlyWhileEnabledAndTheFormIsShown) {
  Timer& timer = form.addTimer("c_timer_update", 10);
  int ticks = 0;
  timer.onTimer = [&] { ++ticks; };
  timer.setEnabled(true);
  // Six periods of the 10 ms timer, long enough for a wrongly running one to show itself.
  loop.runFor(60);
  EXPECT_EQ(ticks, 0) << "the form is hidden";

  form.show();
  EXPECT_TRUE(timer.ticking());
  EXPECT_TRUE(loop.runUntil([&] { return ticks >= 3; }, 2000));

  form.setVisible(false);  // as the Visible property does
  EXPECT_FALSE(form.shown());
  // Taken after hiding with no loop run in between, so a later tick would make the counts differ.
  const int atHide = ticks;
  loop.runFor(60);
  EXPECT_EQ(ticks, atHide);

  // Disabled while hidden, so the following show() must leave it stopped.
  timer.setEnabled(false);
  form.show();
  loop.runFor(60);
  EXPECT_EQ(ticks, atHide) << "disabled";

  // The form is still shown here, so enabling makes the timer eligible to tick and destroy() has
  // something to stop. The loop does not run between the two calls, which keeps the count at
  // atHide.
  timer.setEnabled(true);
  form.destroy();
  EXPECT_FALSE(timer.ticking());
  loop.runFor(60);
  EXPECT_EQ(ticks, atHide) << "destroyed";
}

TEST_F(FormTest, ActionsRunFromControlsOnlyWhileEnabledButDirectlyAlways) {
  ActionList& list = form.addActionList("c_actionList_main");
  Action& start = list.add("a_srv_start", "srv", "&Start");
  int runs = 0;
  start.onExecute = [&] { ++runs; };
  Button& button = form.add<Button>("c_button_start");
  button.setAction(&start);
  EXPECT_EQ(button.caption(), "&Start");
  EXPECT_EQ(list.find("a_srv_start"), &start);

  button.click();
  EXPECT_EQ(runs, 1);
  // The button is never disabled itself; it takes its state from the linked action.
  start.setEnabled(false);
  EXPECT_FALSE(button.enabled());
  button.click();
  EXPECT_FALSE(start.execute());
  EXPECT_EQ(runs, 1);
  start.onExecute();  // the owners call the handler directly
  EXPECT_EQ(runs, 2);

  // A check box linked to an action shows its checked state; the action sets it.
  Action& accept = list.add("a_accept_speaker", "accept");
  // The handler flips the action, and the linked box follows. One click takes it from false to
  // true; a box that also flipped itself afterwards would end up unchecked.
  accept.onExecute = [&] { accept.setChecked(!accept.checked()); };
  CheckBox& box = form.add<CheckBox>("c_checkBox_acceptSpeaker");
  box.setAction(&accept);
  box.click();
  EXPECT_TRUE(box.checked());
  accept.setEnabled(false);
  // Were the click let through, the handler would flip the state back to false.
  box.click();
  EXPECT_TRUE(box.checked());

  // With no action linked, the box toggles its own state.
  CheckBox& plain = form.add<CheckBox>("c_checkBox_random");
  plain.click();
  EXPECT_TRUE(plain.checked());
  plain.setEnabled(false);
  plain.click();
  EXPECT_TRUE(plain.checked());
}

TEST_F(FormTest, RadioButtonsOfAFormExcludeEachOther) {
  RadioButton& speak = form.add<RadioButton>("c_rb_speak");
  RadioButton& listen = form.add<RadioButton>("c_rb_listen");
  // Exclusion has to hold whichever way a button becomes checked, so both setChecked() and click()
  // are tried.
  speak.setChecked(true);
  listen.click();
  EXPECT_TRUE(listen.checked());
  EXPECT_FALSE(speak.checked());
  speak.setChecked(true);
  EXPECT_FALSE(listen.checked());
}

TEST_F(FormTest, ComboBoxesKeepItemsAndSelection) {
  ComboBox& combo = form.add<ComboBox>("c_comboBox_listener");
  int changes = 0;
  combo.onChange = [&] { ++changes; };
  EXPECT_EQ(combo.itemIndex(), -1);
  EXPECT_EQ(combo.text(), "");
  combo.add("Listener #0 / 127.0.0.1:5000");
  combo.add("Listener #1 / Unknown Client");
  // Setting the index from code stays silent, while select(), two steps below, raises onChange.
  combo.setItemIndex(1);
  EXPECT_EQ(changes, 0);
  EXPECT_EQ(combo.text(), "Listener #1 / Unknown Client");
  combo.select(0);
  EXPECT_EQ(changes, 1);
  // Free text: an item's text selects it, any other is kept as typed.
  combo.setText("Listener #1 / Unknown Client");
  EXPECT_EQ(combo.itemIndex(), 1);
  combo.setText("typed");
  EXPECT_EQ(combo.itemIndex(), -1);
  EXPECT_EQ(combo.text(), "typed");
  // With two items, index 5 is out of range and clears the selection; it neither throws nor clamps
  // to the last item.
  combo.setItemIndex(5);
  EXPECT_EQ(combo.itemIndex(), -1);
  // Reading an item is stricter than selecting one: 0 and 1 exist, so 2 is the first index to
  // throw.
  EXPECT_THROW(combo.item(2), std::out_of_range);
  try {
    combo.item(-1);
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "List index out of bounds (-1)");
  }
  combo.clear();
  EXPECT_EQ(combo.count(), 0);
  EXPECT_EQ(combo.itemIndex(), -1);
}

TEST_F(FormTest, FormEventsAndLifecycleRunOnce) {
  std::vector<std::string> seen;
  form.onCreate = [&] { seen.push_back("create"); };
  form.onDestroy = [&] { seen.push_back("destroy"); };
  form.onShow = [&] { seen.push_back("show"); };
  form.onActivate = [&] { seen.push_back("activate"); };
  // The count decides the answer. At the first close() seen holds create, show and activate, so 3
  // >= 5 refuses; the two entries pushed by hand make it 5 and the second close() goes through.
  form.onCloseQuery = [&](bool& canClose) { canClose = seen.size() >= 5; };
  form.onKeyPress = [](int16_t& key) {
    if (key == 'x') key = 0;
  };
  form.create();
  form.create();
  form.show();
  form.activate();
  form.activate();
  EXPECT_TRUE(form.active());
  EXPECT_EQ(form.keyPress('x'), 0);
  EXPECT_EQ(form.keyPress('a'), 'a');
  EXPECT_FALSE(form.close());
  EXPECT_TRUE(form.shown());
  seen.push_back("x");
  seen.push_back("y");
  EXPECT_TRUE(form.close());
  EXPECT_FALSE(form.shown());
  form.destroy();
  form.destroy();
  // The repeated create(), activate() and destroy() calls left no second entry.
  EXPECT_EQ(seen, (std::vector<std::string>{"create", "show", "activate", "x", "y", "destroy"}));
}

TEST_F(FormTest, ClientAlignedPanelsFollowTheFormsSize) {
  Panel& strip = form.add<Panel>("Image1");
  strip.setAlign(Align::top);
  strip.setBounds({0, 0, 10, 16});
  Panel& container = form.add<Panel>("pnlContainer");
  container.setAlign(Align::client);
  // Counting starts after both panels are set up, so layout done during setup is not included.
  int resizes = 0;
  container.onResize = [&] { ++resizes; };
  form.setBounds({0, 0, 247, 241});
  // The strip keeps its height of 16 and is widened from 10 to 247; the client panel gets the
  // rest, 241 - 16 = 225, starting at y = 16.
  EXPECT_EQ(container.bounds(), (Bounds{0, 16, 247, 225}));
  EXPECT_EQ(strip.bounds(), (Bounds{0, 0, 247, 16}));
  EXPECT_EQ(resizes, 1);
  form.setBounds({0, 0, 247, 241});
  EXPECT_EQ(resizes, 1) << "same size, no resize event";
}

TEST_F(FormTest, ImagesKeepTheirPixelsAndTheSurfaceDrawsThemStretched) {
  Image& picture = form.add<Image>("imgNoCam");
  picture.setAlign(Align::client);
  // A 2 by 2 picture needs four pixels, and three are given.
  EXPECT_THROW(picture.setPixels(2, 2, {1, 2, 3}), std::invalid_argument);
  picture.setPixels(2, 1, {0xFF0000, 0x0000FF});  // red, blue
  EXPECT_EQ(picture.pictureWidth(), 2);
  form.setBounds({0, 0, 40, 20});
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  Display* display = openDisplay();
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(form.attachSurface());
  // The test compares exact 24-bit colours, which a shallower screen could not reproduce. The
  // connection is closed first because GTEST_SKIP returns from the test.
  if (DefaultDepth(display, DefaultScreen(display)) < 24) {
    XCloseDisplay(display);
    GTEST_SKIP() << "not a true-colour screen";
  }
  // Redirected, the window keeps its own pixels, which other tests' windows on this display
  // cannot cover.
  XCompositeRedirectWindow(display, form.surface()->window(), CompositeRedirectAutomatic);
  form.show();
  // Failure yields ~0ul, which no pixel masked to 24 bits can equal, so an unreadable window is
  // never taken for a colour and the wait simply goes on.
  auto pixelAt = [&](int x, int y) {
    XWindowAttributes a{};
    // Reading a window that is not viewable is an X error, which would end the test.
    if (!XGetWindowAttributes(display, form.surface()->window(), &a) || a.map_state != IsViewable) return ~0ul;
    XImage* shot = XGetImage(display, form.surface()->window(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (!shot) return ~0ul;
    // Drops bits above the 24 colour bits, which a deeper visual may fill.
    const unsigned long p = XGetPixel(shot, 0, 0) & 0xFFFFFF;
    XDestroyImage(shot);
    return p;
  };
  // Stretched to 40 by 20, the two pixels cover about 20 columns each. Sampling at x = 5 and x =
  // 35 stays well away from the seam at 20, where scaling could blend them.
  EXPECT_TRUE(waitFor([&] { return pixelAt(5, 10) == 0xFF0000 && pixelAt(35, 10) == 0x0000FF; }))
      << std::hex << pixelAt(5, 10) << " " << pixelAt(35, 10);
  XCloseDisplay(display);
}

TEST(Presenter, DefaultAnswersAtOnceAndScriptedAnswersFromItsList) {
  // Runs before the scripted presenter is installed, so the default one answers and this question
  // is missing from the script's records. It also fills the presenter slot, which makes old
  // non-null below.
  EXPECT_EQ(messageDlg("Really?", MessageKind::confirmation, {mrYes, mrNo}, mrNo), mrNo);

  auto scripted = std::make_shared<ScriptedPresenter>();
  // The slot is process-wide, so old must go back at the end or later tests would get scripted
  // answers.
  auto old = setPresenter(scripted);
  scripted->answerMessage(mrYes);
  EXPECT_EQ(messageDlg("Really?", MessageKind::confirmation, {mrYes, mrNo}, mrNo), mrYes);
  // No message answer is queued by now, so this one falls back to mrOk but is still recorded.
  showMessage("Could not open the device");
  Form dialog("Tc_form_format");
  scripted->answerModal(mrOk);
  EXPECT_EQ(showModal(dialog, mrCancel), mrOk);
  EXPECT_EQ(dialog.modalResult(), mrOk);
  // The single queued modal answer is used up, so the default passed in comes back.
  EXPECT_EQ(showModal(dialog, mrCancel), mrCancel);
  // The queued 2 wins over the request's default of 1. The next request finds the queue empty, and
  // its default of -1 means cancelled.
  scripted->answerChoice(2);
  EXPECT_EQ(presenter()->choose({"Sound Selection", {"PCM", "GSM 6.10", "IMA ADPCM"}, 1}), 2);
  EXPECT_EQ(presenter()->choose({"Sound Selection", {"PCM"}, -1}), std::nullopt);

  ASSERT_EQ(scripted->messages().size(), 2u);
  EXPECT_EQ(scripted->messages()[1].text, "Could not open the device");
  EXPECT_EQ(scripted->modalForms(), (std::vector<std::string>{"Tc_form_format", "Tc_form_format"}));
  EXPECT_EQ(scripted->choosers().size(), 2u);
  setPresenter(old);
  EXPECT_EQ(presenter(), old);
}

TEST_F(FormTest, SurfaceIsAnX11WindowWithPanelChildren) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  Panel& container = form.add<Panel>("pnlContainer");
  container.setAlign(Align::client);
  container.setColor(clBlack);
  form.setBounds({0, 0, 247, 241});
  Display* display = openDisplay();
  ASSERT_NE(display, nullptr);
  ASSERT_TRUE(form.attachSurface());
  ASSERT_NE(form.surface()->window(), 0u);
  ASSERT_NE(container.windowId(), 0u);
  // IsViewable requires the window and all its ancestors to be mapped, not just the window itself.
  auto mapState = [&] {
    XWindowAttributes a{};
    XGetWindowAttributes(display, form.surface()->window(), &a);
    return a.map_state;
  };
  form.show();
  EXPECT_TRUE(waitFor([&] { return mapState() == IsViewable; }));
  form.setBounds({0, 0, 300, 200});
  XWindowAttributes panel{};
  // The panel is client-aligned and alone, so it must take the form's whole new size.
  EXPECT_TRUE(waitFor([&] {
    XGetWindowAttributes(display, container.windowId(), &panel);
    return panel.width == 300 && panel.height == 200;
  }));
  // A click on the window is the form's click; a second one soon after, its double click.
  int clicks = 0, doubles = 0;
  form.onClick = [&] { ++clicks; };
  form.onDblClick = [&] { ++doubles; };
  // The press carries a chosen server time, so the spacing between clicks depends on these numbers
  // and not on how fast the test runs. XFlush is needed because Xlib buffers requests, and the
  // loop run next does not serve this connection.
  auto click = [&](Time when) {
    XEvent e{};
    e.xbutton.type = ButtonPress;
    e.xbutton.window = form.surface()->window();
    e.xbutton.button = Button1;
    e.xbutton.time = when;
    XSendEvent(display, form.surface()->window(), False, ButtonPressMask, &e);
    XFlush(display);
  };
  click(1000);
  EXPECT_TRUE(loop.runUntil([&] { return clicks == 1; }, 3000));
  // 100 ms after the first press, this one pairs with it as a double click.
  click(1100);
  EXPECT_TRUE(loop.runUntil([&] { return doubles == 1; }, 3000));
  // 3900 ms after the last press is too late to pair, so it counts as a new click.
  click(5000);
  EXPECT_TRUE(loop.runUntil([&] { return clicks == 2; }, 3000));

  form.hide();
  EXPECT_TRUE(waitFor([&] { return mapState() != IsViewable; }));

  // A form inside another window; a parent that has gone gives no surface and no crash.
  Form child("child");
  ASSERT_TRUE(child.attachSurface(form.surface()->window()));
  Window root, parent, *children = nullptr;
  unsigned int count = 0;
  // The parent is what matters here, but XQueryTree also allocates a child list, which must be
  // released with XFree when it is not null.
  XQueryTree(display, child.surface()->window(), &root, &parent, &children, &count);
  if (children) XFree(children);
  EXPECT_EQ(parent, form.surface()->window());
  Form orphan("orphan");
  EXPECT_FALSE(orphan.attachSurface(0x7FFFFFF0));
  XCloseDisplay(display);
}

// The top-level window titled title, and its children as a person reads them, top to bottom and
// left to right (the text, then the buttons); 0 and none while there is no such window. Not in
// XQueryTree's order: that is the stacking order, which showing a window changes.
std::pair<Window, std::vector<Window>> boxWindow(Display* display, const std::string& title) {
  Window root = DefaultRootWindow(display), parent, *tops = nullptr;
  unsigned count = 0;
  std::pair<Window, std::vector<Window>> found{0, {}};
  if (!XQueryTree(display, root, &root, &parent, &tops, &count)) return found;
  for (unsigned i = 0; i < count && !found.first; ++i) {
    char* name = nullptr;
    // Untitled windows are common among the root's children; XFetchName returns zero for them and
    // they are passed over.
    if (XFetchName(display, tops[i], &name) && name) {
      if (title == name) found.first = tops[i];
      XFree(name);
    }
  }
  if (tops) XFree(tops);
  if (!found.first) return found;
  Window* children = nullptr;
  // Reuses count, which now holds the number of the box's children.
  XQueryTree(display, found.first, &root, &parent, &children, &count);
  // Keyed by (y, x), so the pair's ordinary comparison sorts by row and then by column; the window
  // id only breaks ties.
  std::vector<std::pair<std::pair<int, int>, Window>> placed;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(display, children[i], &a)) placed.push_back({{a.y, a.x}, children[i]});
  }
  if (children) XFree(children);
  std::sort(placed.begin(), placed.end());
  for (const auto& [where, window] : placed) found.second.push_back(window);
  return found;
}

// Sends a left-button press straight to the given window, so neither the pointer's position nor a
// window lying on top matters.
void press(Display* display, Window window) {
  XEvent e{};
  e.xbutton.type = ButtonPress;
  e.xbutton.window = window;
  e.xbutton.button = Button1;
  XSendEvent(display, window, False, ButtonPressMask, &e);
  XFlush(display);
}

TEST_F(FormTest, MessageBoxesOnADisplayAreWindowsThatWaitOnlyWhenAsked) {
  // Without a display WindowPresenter just answers defaults, leaving no windows to look for.
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  Display* display = openDisplay();
  ASSERT_NE(display, nullptr);
  // Called directly, so the process-wide presenter stays as it was. The name hides the presenter()
  // function within this test.
  WindowPresenter presenter;
  // One that does not wait: the default at once, the window until its button is pressed.
  MessageBoxRequest note{"Feature is unavailable", "Not implemented yet", MessageKind::information, {mrOk}, mrOk};
  note.waits = false;
  EXPECT_EQ(presenter.messageBox(note), mrOk);
  EXPECT_EQ(presenter.openBoxes(), 1u);
  std::pair<Window, std::vector<Window>> box;
  // The predicate keeps the last lookup in box. Two children mean the text and its one button, and
  // in reading order the button is at index 1.
  ASSERT_TRUE(waitFor([&] { return (box = boxWindow(display, "Feature is unavailable")).second.size() == 2; }));
  press(display, box.second[1]);
  EXPECT_TRUE(
      waitFor([&] { return presenter.openBoxes() == 0 && !boxWindow(display, "Feature is unavailable").first; }));

  // One that waits answers with the button pressed; the loop is served meanwhile.
  MessageBoxRequest question{"Go on?", "A question\nof two lines", MessageKind::confirmation, {mrYes, mrNo}, mrYes};
  int served = 0;
  // Must be set before messageBox(), which does not return until a button is pressed; the nested
  // loop is what fires it. It repeats because the window may not be complete at the first tick.
  const auto presser = loop.setTimer(
      20,
      [&] {
        ++served;
        const auto asked = boxWindow(display, "Go on?");
        // Three children are the text, Yes and No, so index 2 is No. The default is Yes, so
        // getting mrNo back proves that the press was the answer.
        if (asked.second.size() == 3) press(display, asked.second[2]);
      },
      true);
  EXPECT_EQ(presenter.messageBox(question), mrNo);
  loop.cancelTimer(presser);
  EXPECT_GT(served, 0);
  EXPECT_TRUE(waitFor([&] { return presenter.openBoxes() == 0; }));

  // A presenter that never waits: the viewer's.
  WindowPresenter viewers(false);
  // The request still has waits set to true; the constructor's false overrides it, so the default
  // returns at once and the box stays open with nobody pressing its buttons.
  EXPECT_EQ(viewers.messageBox(question), mrYes);
  EXPECT_EQ(viewers.openBoxes(), 1u);
  XCloseDisplay(display);
}

}  // namespace
