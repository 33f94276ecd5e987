/*
 * Tests handle_key, the keyboard state machine: each case passes in a mode, one KeyEvent and a
 * KeyContext, then checks the next mode and the changes reported beside it (depth, chart, bands,
 * outcome and settings to save). Empty optionals in a KeyResult mean nothing changed. The second
 * half drives run_tui_loop through ScriptedBackend, whose queued steps are returned one per poll.
 * Those tests check the frames drawn, the poll waits, the shared state after the run and the
 * settings passed to the save callback. make_shared_state is checked for the start values it
 * writes from SharedStateOptions.
 */
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tui/keys.hpp"
#include "tui/run.hpp"
#include "tui/state.hpp"

namespace tessary {
namespace {

using terminal::kAlt;
using terminal::kCtrl;
using terminal::KeyCode;
using terminal::KeyEvent;
using terminal::kShift;

// Modifier bits can be OR-ed together, as in ch('c', kCtrl | kAlt), so one helper covers plain,
// Ctrl, Alt and mixed keys.
KeyEvent ch(char32_t c, std::uint8_t mods = 0) {
    return KeyEvent::character(c, mods);
}
// For keys that carry no character, such as Esc, Enter, Tab or Backspace; no modifiers are set.
KeyEvent key(KeyCode code) {
    return KeyEvent::of(code);
}

// The default depth of 15 is above the limit of 10, so a plain + case can show that depth does not
// grow past the limit. Chart off and bands on make each toggle show up as true and false. Host,
// port and key seed the Settings dialog that o opens.
KeyContext context(std::uint64_t depth = 15, std::uint64_t max = 10) {
    KeyContext c;
    c.display_depth = depth;
    c.max_depth = max;
    c.chart_enabled = false;
    c.luld_enabled = true;
    c.host = "10.0.0.5";
    c.port = 4002;
    c.api_key = "secret";
    return c;
}

// Every case starts from Normal mode. An empty optional in a case means handle_key must report no
// change for that value, so a case with only empties checks that the key is ignored.
TEST(Keys, NormalMode) {
    struct Case {
        const char* name;
        KeyEvent key;
        KeyContext ctx;
        UiMode mode;
        std::optional<std::uint64_t> depth;
        std::optional<bool> chart;
        std::optional<bool> luld;
        std::optional<RunOutcome> outcome;
    };
    const UiMode normal = UiMode::Normal{};
    // Converting -1 to 64 bits gives the largest uint64_t. With that limit + still adds a row:
    // 5000 becomes 5001.
    const std::uint64_t huge = static_cast<std::uint64_t>(std::int64_t{-1});
    const std::vector<Case> cases = {
        {"+ at the default 15 > 10 rows", ch('+'), context(15, 10), normal, {}, {}, {}, {}},
        {"+ below the limit", ch('+'), context(9, 10), normal, 10, {}, {}, {}},
        {"= like +", ch('='), context(3, 10), normal, 4, {}, {}, {}},
        {"+ with a negative row limit", ch('+'), context(5000, huge), normal, 5001, {}, {}, {}},
        {"- above 1", ch('-'), context(2, 10), normal, 1, {}, {}, {}},
        {"- at 1", ch('-'), context(1, 10), normal, {}, {}, {}, {}},
        {"/", ch('/'), context(), UiMode::SymbolEntry{}, {}, {}, {}, {}},
        {"s", ch('s'), context(), UiMode::SymbolEntry{}, {}, {}, {}, {}},
        {"?", ch('?'), context(), UiMode::Help{}, {}, {}, {}, {}},
        {"h", ch('h'), context(), UiMode::Help{}, {}, {}, {}, {}},
        {"c toggles the chart", ch('c'), context(), normal, {}, true, {}, {}},
        {"Alt+c toggles too", ch('c', kAlt), context(), normal, {}, true, {}, {}},
        {"Ctrl+C quits", ch('c', kCtrl), context(), normal, {}, {}, {}, RunOutcome::Quit{}},
        {"Ctrl+Alt+c does nothing", ch('c', kCtrl | kAlt), context(), normal, {}, {}, {}, {}},
        {"l toggles the bands", ch('l'), context(), normal, {}, {}, false, {}},
        {"Ctrl+L toggles the bands too", ch('l', kCtrl), context(), normal, {}, {}, false, {}},
        {"q quits", ch('q'), context(), normal, {}, {}, {}, RunOutcome::Quit{}},
        {"Alt+q quits", ch('q', kAlt), context(), normal, {}, {}, {}, RunOutcome::Quit{}},
        {"Ctrl+Q does nothing", ch('q', kCtrl), context(), normal, {}, {}, {}, {}},
        {"Ctrl+Alt+q does nothing", ch('q', kCtrl | kAlt), context(), normal, {}, {}, {}, {}},
        {"Q does nothing", ch('Q', kShift), context(), normal, {}, {}, {}, {}},
        {"C does nothing", ch('C'), context(), normal, {}, {}, {}, {}},
        {"Esc does nothing", key(KeyCode::Esc), context(), normal, {}, {}, {}, {}},
        {"Enter does nothing", key(KeyCode::Enter), context(), normal, {}, {}, {}, {}},
        {"x does nothing", ch('x'), context(), normal, {}, {}, {}, {}},
        {"o opens the settings",
         ch('o'),
         context(),
         UiMode::Settings{"10.0.0.5", "4002", "secret", SettingsField::Host},
         {},
         {},
         {},
         {}},
    };
    // The same key table runs against one fresh Normal mode each time, so no case depends on an
    // earlier one.
    for (const Case& c : cases) {
        KeyResult result = handle_key(UiMode::Normal{}, c.key, c.ctx);
        EXPECT_EQ(result.mode, c.mode) << c.name;
        EXPECT_EQ(result.display_depth, c.depth) << c.name;
        EXPECT_EQ(result.chart_enabled, c.chart) << c.name;
        EXPECT_EQ(result.luld_enabled, c.luld) << c.name;
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        // No Normal-mode key in the table asks for settings to be saved.
        EXPECT_FALSE(result.save) << c.name;
    }
}

// The port is turned into text for the dialog, so 80 appears as "80" rather than a padded number.
// The host and key are copied from the context, and focus starts on the host field.
TEST(Keys, SettingsPortIsWrittenWithoutLeadingZeros) {
    KeyContext ctx = context();
    ctx.port = 80;
    EXPECT_EQ(handle_key(UiMode::Normal{}, ch('o'), ctx).mode,
              (UiMode::Settings{"10.0.0.5", "80", "secret", SettingsField::Host}));
}

// Each case starts from SymbolEntry holding `text`. Letters are upper-cased as they are typed. A
// character is accepted while the text holds fewer than 10 bytes, so nine bytes followed by a
// two-byte é gives eleven bytes. Trimming and full Unicode upper-casing happen only at Enter.
TEST(Keys, SymbolEntryMode) {
    struct Case {
        const char* name;
        std::string text;
        KeyEvent key;
        UiMode mode;
        std::optional<RunOutcome> outcome;
    };
    using Entry = UiMode::SymbolEntry;
    using Switch = RunOutcome::SwitchSymbol;
    // Ctrl+C and q, which quit in Normal mode, are typed here as letters. Enter leaves the typed
    // text in the mode and reports SwitchSymbol with the cleaned text. A blank or empty text
    // closes the dialog with no outcome.
    const std::vector<Case> cases = {
        {"a letter is upper-cased", "AB", ch('c'), Entry{"ABC"}, {}},
        {"Ctrl+C types C", "", ch('c', kCtrl), Entry{"C"}, {}},
        {"q types Q", "", ch('q'), Entry{"Q"}, {}},
        {"other characters as typed", "A", ch('.'), Entry{"A."}, {}},
        {"a non-ASCII character as typed", "A", ch(U'é'), Entry{"Aé"}, {}},
        {"the tenth byte", "ABCDEFGHI", ch('j'), Entry{"ABCDEFGHIJ"}, {}},
        {"no eleventh byte", "ABCDEFGHIJ", ch('k'), Entry{"ABCDEFGHIJ"}, {}},
        {"a multi-byte character past 10", "ABCDEFGHI", ch(U'é'), Entry{"ABCDEFGHIé"}, {}},
        {"Backspace", "AB", key(KeyCode::Backspace), Entry{"A"}, {}},
        {"Backspace removes a whole character", "Aé", key(KeyCode::Backspace), Entry{"A"}, {}},
        {"Backspace on empty", "", key(KeyCode::Backspace), Entry{""}, {}},
        {"Esc discards", "ABC", key(KeyCode::Esc), UiMode::Normal{}, {}},
        {"Tab does nothing", "ABC", key(KeyCode::Tab), Entry{"ABC"}, {}},
        {"Enter switches", "ABC", key(KeyCode::Enter), Entry{"ABC"}, Switch{"ABC"}},
        {"Enter trims and upper-cases", " \tab.c\u00a0", key(KeyCode::Enter),
         Entry{" \tab.c\u00a0"}, Switch{"AB.C"}},
        {"full case mapping", "straße", key(KeyCode::Enter), Entry{"straße"}, Switch{"STRASSE"}},
        {"non-ASCII letters", "été", key(KeyCode::Enter), Entry{"été"}, Switch{"ÉTÉ"}},
        {"blank text returns to Normal", "   ", key(KeyCode::Enter), UiMode::Normal{}, {}},
        {"empty text returns to Normal", "", key(KeyCode::Enter), UiMode::Normal{}, {}},
    };
    // Only the mode and outcome may change; a dialog key must never touch depth, chart, bands or
    // settings.
    for (const Case& c : cases) {
        KeyResult result = handle_key(Entry{c.text}, c.key, context());
        EXPECT_EQ(result.mode, c.mode) << c.name;
        EXPECT_EQ(result.outcome, c.outcome) << c.name;
        // The four optionals are OR-ed, so any one of them holding a value fails the case.
        EXPECT_FALSE(result.display_depth || result.chart_enabled || result.luld_enabled ||
                     result.save)
            << c.name;
    }
}

// Each returned mode is fed back as the next input, as the loop does. Sixteen letters stop at the
// tenth byte, ABCDEFGHIJ, and the other six are dropped.
TEST(Keys, PastedTextIsTypedUpToTheLimit) {
    UiMode mode = UiMode::SymbolEntry{};
    for (char c : std::string("abcdefghijklmnop")) mode = handle_key(mode, ch(c), context()).mode;
    EXPECT_EQ(mode, UiMode::SymbolEntry{"ABCDEFGHIJ"});
}

// Even keys that act in Normal mode, such as q, Ctrl+C and +, only close the help here; none of
// them quits or changes a setting.
TEST(Keys, HelpModeClosesOnAnyKey) {
    for (KeyEvent k : {ch('q'), ch('c', kCtrl), key(KeyCode::Esc), key(KeyCode::Other),
                       key(KeyCode::Enter), ch('+')}) {
        KeyResult result = handle_key(UiMode::Help{}, k, context());
        EXPECT_EQ(result.mode, UiMode::Normal{});
        EXPECT_FALSE(result.outcome || result.display_depth || result.chart_enabled ||
                     result.luld_enabled || result.save);
    }
}

// Typing goes into the focused field only. Tab cycles host, port, key and back to host, and
// BackTab goes the other way. Esc returns to Normal, so the edits held in the dialog are dropped.
TEST(Keys, SettingsModeEditing) {
    using S = UiMode::Settings;
    const SettingsField host = SettingsField::Host;
    const SettingsField port = SettingsField::Port;
    const SettingsField api = SettingsField::ApiKey;
    struct Case {
        const char* name;
        S before;
        KeyEvent key;
        UiMode after;
    };
    // A field takes a character while it holds fewer than 64 bytes: 63 x's take a y to reach 64,
    // and 64 x's take nothing.
    const std::string s63(63, 'x');
    const std::string s64(64, 'x');
    const std::vector<Case> cases = {
        {"type into host", S{"h", "1", "k", host}, ch('a'), S{"ha", "1", "k", host}},
        {"type into port", S{"h", "1", "k", port}, ch('a'), S{"h", "1a", "k", port}},
        {"type into key", S{"h", "1", "k", api}, ch('Z'), S{"h", "1", "kZ", api}},
        {"Ctrl+C types c", S{"h", "1", "k", host}, ch('c', kCtrl), S{"hc", "1", "k", host}},
        {"63 bytes take one more", S{s63, "1", "k", host}, ch('y'), S{s63 + "y", "1", "k", host}},
        {"64 bytes take no more", S{s64, "1", "k", host}, ch('y'), S{s64, "1", "k", host}},
        {"Backspace", S{"h", "12", "k", port}, key(KeyCode::Backspace), S{"h", "1", "k", port}},
        {"Backspace on empty", S{"", "1", "k", host}, key(KeyCode::Backspace),
         S{"", "1", "k", host}},
        {"Tab host to port", S{"h", "1", "k", host}, key(KeyCode::Tab), S{"h", "1", "k", port}},
        {"Tab port to key", S{"h", "1", "k", port}, key(KeyCode::Tab), S{"h", "1", "k", api}},
        {"Tab key to host", S{"h", "1", "k", api}, key(KeyCode::Tab), S{"h", "1", "k", host}},
        {"BackTab host to key", S{"h", "1", "k", host}, key(KeyCode::BackTab),
         S{"h", "1", "k", api}},
        {"BackTab key to port", S{"h", "1", "k", api}, key(KeyCode::BackTab),
         S{"h", "1", "k", port}},
        {"BackTab port to host", S{"h", "1", "k", port}, key(KeyCode::BackTab),
         S{"h", "1", "k", host}},
        {"Esc discards", S{"h", "1", "k", host}, key(KeyCode::Esc), UiMode::Normal{}},
        {"other keys do nothing", S{"h", "1", "k", host}, key(KeyCode::Other),
         S{"h", "1", "k", host}},
    };
    for (const Case& c : cases) {
        KeyResult result = handle_key(c.before, c.key, context());
        EXPECT_EQ(result.mode, c.after) << c.name;
        // Editing keys never save and never end the run; only Enter does either.
        EXPECT_FALSE(result.outcome || result.save) << c.name;
    }
}

// Enter saves only when the whole port text is a number from 0 to 65535. One leading + and leading
// zeros are accepted, so 0008080 saves 8080. Spaces, a lone sign, a minus, a second +, letters,
// values past 65535 and digits outside ASCII are refused. Host and key are trimmed, and a field
// left blank is saved as nullopt.
TEST(Keys, SettingsEnterSavesOnlyAValidPort) {
    struct Case {
        std::string host;
        std::string port;
        std::string api_key;
        std::optional<SavedSettings> saved;
    };
    // Builds the SavedSettings a case expects; nullopt marks a host or key that is blank after
    // trimming.
    auto saved = [](std::optional<std::string> h, std::uint16_t p, std::optional<std::string> k) {
        return SavedSettings{std::move(h), p, std::move(k)};
    };
    const std::vector<Case> cases = {
        {"127.0.0.1", "7497", "key", saved("127.0.0.1", 7497, "key")},
        {"h", "+8080", "k", saved("h", 8080, "k")},
        {"h", "0", "k", saved("h", 0, "k")},
        {"h", "65535", "k", saved("h", 65535, "k")},
        {"h", "0008080", "k", saved("h", 8080, "k")},
        {"  spaced host \t", "1", "  key  ", saved("spaced host", 1, "key")},
        {"", "4001", "", saved(std::nullopt, 4001, std::nullopt)},
        {"   ", "4001", " ", saved(std::nullopt, 4001, std::nullopt)},
        {"h", "8080 ", "k", std::nullopt},
        {"h", " 8080", "k", std::nullopt},
        {"h", "-1", "k", std::nullopt},
        {"h", "65536", "k", std::nullopt},
        {"h", "99999999999999999999", "k", std::nullopt},
        {"h", "80a", "k", std::nullopt},
        {"h", "", "k", std::nullopt},
        {"h", "+", "k", std::nullopt},
        {"h", "-", "k", std::nullopt},
        {"h", "++1", "k", std::nullopt},
        {"h", "٣", "k", std::nullopt},  // a non-ASCII digit
    };
    for (const Case& c : cases) {
        // The same outcome must come with either the host or the key focused, so Enter does not
        // depend on which field has focus.
        for (SettingsField focus : {SettingsField::Host, SettingsField::ApiKey}) {
            UiMode::Settings before{c.host, c.port, c.api_key, focus};
            KeyResult result = handle_key(before, key(KeyCode::Enter), context());
            EXPECT_EQ(result.save, c.saved) << "port '" << c.port << "'";
            // A saved case ends with ReloadSettings. A refused case keeps the dialog unchanged,
            // with the text as typed and the same focus, so the port can be corrected.
            if (c.saved) {
                EXPECT_EQ(result.outcome, RunOutcome{RunOutcome::ReloadSettings{}});
            } else {
                EXPECT_FALSE(result.outcome) << "port '" << c.port << "'";
                EXPECT_EQ(result.mode, UiMode{before}) << "the dialog stays open";
            }
        }
    }
}

// Checks the start values make_shared_state writes: a book for the symbol with no updates, empty
// trades and price history, no contract, an empty depth status, zero volume and flags taken from
// the options.
TEST(SharedState, StartValuesOfARun) {
    SharedStateOptions options;
    options.symbol = "ABAT";
    options.host = "h";
    options.port = 7497;
    options.api_key = "k";
    options.depth = 15;
    options.luld_enabled = true;
    options.chart_enabled = false;
    // -1 as the row limit becomes max_depth equal to uint64_t(-1), the largest value, so the + key
    // can keep adding rows.
    options.ibkr_rows = -1;
    // With a null flag, make_shared_state makes its own connection flag; the test reads it, so it
    // is not null, and it starts false.
    SharedState state = make_shared_state(options, nullptr);
    EXPECT_EQ(state.order_book->lock()->symbol, "ABAT");
    EXPECT_EQ(state.order_book->lock()->update_count, 0u);
    EXPECT_FALSE(state.connected->load());
    EXPECT_EQ(state.display_depth->load(), 15u);
    EXPECT_TRUE(state.luld_enabled->load());
    EXPECT_FALSE(state.chart_enabled->load());
    EXPECT_FALSE(state.luld_connected->load());
    EXPECT_EQ(state.max_depth, std::uint64_t(-1));
    EXPECT_TRUE(state.trades->lock()->empty());
    EXPECT_TRUE(state.price_history->lock()->empty());
    EXPECT_FALSE(state.contract->get());
    EXPECT_EQ(state.depth_status->get(), "");
    EXPECT_EQ(state.volume->get(), 0.0);

    // A flag passed in is shared rather than copied: the state holds the same pointer, so a store
    // through either pointer is seen through the other.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    options.ibkr_rows = 10;
    SharedState direct = make_shared_state(options, flag);
    EXPECT_EQ(direct.connected, flag);
    EXPECT_EQ(direct.max_depth, 10u);
}

}  // namespace
}  // namespace tessary

namespace tessary {
namespace {

// A scripted terminal: each poll() hands out the next scripted step; when the script ends,
// poll() fails, so a loop that should have ended shows up as that error.
class ScriptedBackend : public terminal::Backend {
  public:
    using Step = std::function<Result<std::optional<terminal::Event>>()>;

    // Returns whatever `area` holds, so a step can change it before returning and the next draw
    // uses the new size.
    widgets::Rect size() const override { return area; }
    // The frame is recorded before the failure check, so a failed draw still counts in `frames`.
    Result<void> draw(const widgets::Buffer& frame) override {
        frames.push_back(frame);
        if (fail_draw) return make_error("draw failed");
        return {};
    }
    // Each wait is recorded so tests can check the timeout the loop passes. When the script is
    // empty an error is returned, so a run that fails to stop ends with "script ended".
    Result<std::optional<terminal::Event>> poll(std::chrono::milliseconds wait) override {
        waits.push_back(wait);
        if (script.empty()) return make_error("script ended");
        Step step = std::move(script.front());
        script.pop_front();
        return step();
    }

    // Queues one step per event; each step returns its key as an event that is ready at once.
    void keys(std::initializer_list<KeyEvent> events) {
        for (KeyEvent event : events) {
            script.push_back([event] { return std::optional<terminal::Event>{event}; });
        }
    }
    // Queues one character key per byte, with no modifiers. The cast through unsigned char keeps
    // bytes above 127 from becoming negative code points.
    void type(const std::string& text) {
        for (char c : text) keys({KeyEvent::character(static_cast<unsigned char>(c))});
    }

    widgets::Rect area{0, 0, 120, 40};
    bool fail_draw = false;
    std::deque<Step> script;
    std::vector<widgets::Buffer> frames;
    std::vector<std::chrono::milliseconds> waits;
};

// Depth 5 and a connection flag already set to true, so the loop draws a connected book from its
// first frame.
SharedState loop_state() {
    SharedStateOptions options;
    options.symbol = "ABAT";
    options.host = "10.0.0.5";
    options.port = 4002;
    options.api_key = "secret";
    options.depth = 5;
    return make_shared_state(options, std::make_shared<std::atomic<bool>>(true));
}

// Searches one row at a time, so text split across two rows is not found.
bool screen_has(const widgets::Buffer& frame, const std::string& text) {
    for (int y = 0; y < frame.area().height; ++y) {
        if (frame.row_text(y).find(text) != std::string::npos) return true;
    }
    return false;
}

// Bundles a scripted backend, a fresh state and the list of every SavedSettings that run_tui_loop
// passes to its save callback.
struct LoopRun {
    ScriptedBackend backend;
    SharedState state = loop_state();
    std::vector<SavedSettings> saved;

    Result<RunOutcome> run() {
        // The lambda captures `saved` by reference; this is sound because the loop returns before
        // run() does.
        return run_tui_loop(backend, state, [&](const SavedSettings& s) { saved.push_back(s); });
    }
};

// The loop draws before each poll. The draws come before the idle poll and before +, c, l and q,
// which makes five frames, and q ends the run before the script is empty. From depth 5, + gives 6,
// c turns the chart on, and after l the bands are on.
TEST(Loop, KeysActAndEveryKeyIsFollowedByAFrame) {
    LoopRun run;
    run.state.order_book->lock()->apply_update(
        DepthUpdate{"X", 10.0, 100, 0, BookSide::Bid, DepthOperation::Insert});
    // An empty optional is an idle poll: the wait ran out with no event.
    run.backend.script.push_back([] { return std::optional<terminal::Event>{}; });  // idle pass
    run.backend.keys({ch('+'), ch('c'), ch('l'), ch('q')});
    auto outcome = run.run();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, RunOutcome{RunOutcome::Quit{}});
    EXPECT_EQ(run.backend.frames.size(), 5u);
    // Every poll, idle or not, waits 100 ms.
    for (auto wait : run.backend.waits) EXPECT_EQ(wait, std::chrono::milliseconds(100));
    EXPECT_EQ(run.state.display_depth->load(), 6u);
    EXPECT_TRUE(run.state.chart_enabled->load());
    EXPECT_TRUE(run.state.luld_enabled->load());
    const widgets::Buffer& last = run.backend.frames.back();
    EXPECT_TRUE(screen_has(last, "Depth: 6"));
    EXPECT_TRUE(screen_has(last, "Waiting for trades..."));  // the chart is on
    EXPECT_TRUE(screen_has(last, "LULD: connecting..."));
    EXPECT_TRUE(run.saved.empty());
}

// The resize step sets the new size before returning its event, so the second frame is 50 x 12
// while the first used the starting 120 x 40.
TEST(Loop, ResizeRedrawsAtTheNewSize) {
    LoopRun run;
    run.backend.script.push_back([&] {
        run.backend.area = widgets::Rect{0, 0, 50, 12};
        return std::optional<terminal::Event>{terminal::ResizeEvent{}};
    });
    run.backend.keys({ch('q')});
    ASSERT_TRUE(run.run());
    ASSERT_EQ(run.backend.frames.size(), 2u);
    EXPECT_EQ(run.backend.frames[0].area(), (widgets::Rect{0, 0, 120, 40}));
    EXPECT_EQ(run.backend.frames[1].area(), (widgets::Rect{0, 0, 50, 12}));
}

// Poll and draw errors come back unchanged as the loop's result. A failing first draw ends the
// loop before any poll, so no wait is recorded.
TEST(Loop, TerminalFailuresEndTheLoopWithTheirError) {
    LoopRun poll_fails;
    poll_fails.backend.script.push_back([] { return make_error("read failed"); });
    auto result = poll_fails.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "read failed");

    LoopRun draw_fails;
    draw_fails.backend.fail_draw = true;
    draw_fails.backend.keys({ch('q')});
    result = draw_fails.run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "draw failed");
    EXPECT_EQ(draw_fails.backend.waits.size(), 0u);
}

// The last frame is drawn before Enter is read, so it still shows the dialog with the upper-cased
// text and its cursor mark. Enter then ends the loop with the symbol.
TEST(Loop, SymbolDialogEndsWithSwitchSymbol) {
    LoopRun run;
    run.backend.keys({ch('/')});
    run.backend.type("abc");
    run.backend.keys({key(KeyCode::Enter)});
    auto outcome = run.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, RunOutcome{RunOutcome::SwitchSymbol{"ABC"}});
    EXPECT_TRUE(screen_has(run.backend.frames.back(), " Symbol: ABC_ "));
}

// Tab moves focus to the port and four Backspaces clear the four digits of 4002. At Enter, 80a is
// refused. One Backspace and 80 then give 8080, and the second Enter saves once and ends the loop
// with ReloadSettings.
TEST(Loop, SettingsEnterSavesAndReloadsOnlyWithAValidPort) {
    LoopRun run;
    run.backend.keys({ch('o'), key(KeyCode::Tab), key(KeyCode::Backspace), key(KeyCode::Backspace),
                      key(KeyCode::Backspace), key(KeyCode::Backspace)});
    run.backend.type("80a");
    run.backend.keys({key(KeyCode::Enter), key(KeyCode::Backspace)});  // refused, then fixed
    run.backend.type("80");
    run.backend.keys({key(KeyCode::Enter)});
    auto outcome = run.run();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(*outcome, RunOutcome{RunOutcome::ReloadSettings{}});
    ASSERT_EQ(run.saved.size(), 1u);
    EXPECT_EQ(run.saved[0], (SavedSettings{"10.0.0.5", 8080, "secret"}));
    // The dialog stayed open after the refused Enter, with the text as typed.
    bool refused_frame_seen = false;
    // At least one frame must show the refused port still in the dialog, and no frame may show the
    // API key as plain text.
    for (const auto& frame : run.backend.frames) {
        refused_frame_seen = refused_frame_seen || screen_has(frame, "IBKR Port  80a_");
        EXPECT_FALSE(screen_has(frame, "secret"));
    }
    EXPECT_TRUE(refused_frame_seen);
}

}  // namespace
}  // namespace tessary
