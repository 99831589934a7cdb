/*
 * Tests the hotkeys reminder card: its rows, its size, the note about the desktop, the stored flag
 * that keeps it away, and its dismissal. The fixture keeps the bindings in a shared map that the
 * card reads through a callback, so a test can edit the map and ask for a refresh. Two tables of
 * cases run the note against desktops and the dismissal with and without the tick. Two
 * process-wide states, what the grabs hold and whether the desktop is asking, also feed the note.
 * Tests that set them have to leave them at none and closed, or later cards would start with the
 * wrong line.
 */
#include "TessaryUI/Hints/HotkeysHintCard.h"

#include "TessaryUI/Model/HotkeyDesktopTestSupport.h"
#include "TessaryUI/Model/TessaryModelTestSupport.h"

#include <QCheckBox>
#include <QFontInfo>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <map>

namespace tessary::test {
namespace {

const QString hiddenKey = QStringLiteral("tessary.hotkeysHint.hidden");

using Bindings = std::map<OverlayHotkeyAction, QString>;

// The callback shares the map instead of copying it, so each call sees the bindings as they are at
// that moment. It also keeps the map alive for as long as a card holds the callback.
HintsLayout::ShortcutFor shortcutsFrom(std::shared_ptr<Bindings> bindings)
{
    return [bindings](OverlayHotkeyAction action) -> std::optional<QString> {
        const auto found = bindings->find(action);
        // An unbound action gives no value rather than an empty string; the card turns that into a
        // dash.
        if (found == bindings->end())
            return std::nullopt;
        return found->second;
    };
}

class HotkeysHintCardTest : public TessaryModelTest {
protected:
    void SetUp() override
    {
        TessaryModelTest::SetUp();
        build();
    }

    void TearDown() override
    {
        // The card was given the model as a plain pointer, so it goes before the base's tear-down.
        card.reset();
        // Process-wide: no test leaves the question open for the next.
        DesktopQuestionState::shared().setOpen(false);
        TessaryModelTest::TearDown();
    }

    // A test that wants other bindings or a stored flag at the start has to set them before this
    // call. A second call replaces the card.
    void makeCard()
    {
        card = std::make_unique<HotkeysHintCard>(model.get(), shortcutsFrom(bindings));
        card->show();
    }

    QStringList shortcuts() const
    {
        QStringList texts;
        for (const QLabel* label : card->shortcutLabels())
            texts.append(label->text());
        return texts;
    }

    // Changing this map does not tell the card anything; a card that is already up shows the
    // change only after refresh.
    std::shared_ptr<Bindings> bindings = std::make_shared<Bindings>(Bindings {
        { OverlayHotkeyAction::toggleVisibility, QStringLiteral("Ctrl+B") },
        { OverlayHotkeyAction::captureFullScreen, QStringLiteral("Ctrl+H") },
        { OverlayHotkeyAction::removeLastScreenshot, QStringLiteral("Ctrl+D") },
        { OverlayHotkeyAction::toggleListening, QStringLiteral("Ctrl+L") },
    });
    std::unique_ptr<HotkeysHintCard> card;
};

TEST_F(HotkeysHintCardTest, ListsTheFourActionsInOrderWithTheirBindingsMonospaced)
{
    makeCard();
    EXPECT_EQ(card->titleLabel()->text(), QStringLiteral("Review the hotkeys before you start"));
    // A wrong count has to end the test here, because the loop below indexes the labels by
    // position.
    ASSERT_EQ(card->actionLabels().size(), 4);
    for (std::size_t i = 0; i < OverlayHotkeyActions::allCases.size(); ++i)
        EXPECT_EQ(card->actionLabels()[static_cast<qsizetype>(i)]->text(),
            OverlayHotkeyActions::title(OverlayHotkeyActions::allCases[i]));
    EXPECT_EQ(shortcuts(),
        QStringList({ QStringLiteral("Ctrl+B"), QStringLiteral("Ctrl+H"), QStringLiteral("Ctrl+D"),
            QStringLiteral("Ctrl+L") }));
    // QFontInfo describes the font that was really picked, so this fails if a monospaced font was
    // asked for but another one is used.
    for (const QLabel* label : card->shortcutLabels())
        EXPECT_TRUE(QFontInfo(label->font()).fixedPitch()) << label->text().toStdString();
    EXPECT_EQ(card->objectName(), QStringLiteral("hotkeys-hint-popup"));
    EXPECT_EQ(card->gotIt()->objectName(), QStringLiteral("hotkeys-hint-dismiss"));
    // Limits of the card itself, whatever window it is put in; past 150 the rows are left to the
    // list's scroll area.
    EXPECT_LE(card->sizeHint().width(), 300);
    EXPECT_LE(card->list()->maximumHeight(), 150);
}

TEST_F(HotkeysHintCardTest, AnUnboundActionShowsADashAndARefreshReadsTheBindingsAgain)
{
    // The row must stay in its place and show a dash, not drop out and move the others up.
    bindings->erase(OverlayHotkeyAction::captureFullScreen);
    makeCard();
    EXPECT_EQ(shortcuts(),
        QStringList({ QStringLiteral("Ctrl+B"), QStringLiteral("—"), QStringLiteral("Ctrl+D"),
            QStringLiteral("Ctrl+L") }));

    // The new map is the reverse of the old one: the three bound actions lose their keys and the
    // unbound one gets one. A refresh that only filled gaps, or only cleared rows, would fail.
    bindings->clear();
    (*bindings)[OverlayHotkeyAction::captureFullScreen] = QStringLiteral("Ctrl+Alt+Super+B");
    card->refresh();
    EXPECT_EQ(shortcuts(),
        QStringList({ QStringLiteral("—"), QStringLiteral("Ctrl+Alt+Super+B"), QStringLiteral("—"),
            QStringLiteral("—") }));
}

TEST_F(HotkeysHintCardTest, AtMostThreeHundredWideAndAsHighAsItsRowsNeedWhenNarrow)
{
    (*bindings)[OverlayHotkeyAction::toggleListening] = QStringLiteral("Ctrl+Alt+Super+Backspace");
    // The host is on the stack and owns the card, so both are gone before the tear-down takes the
    // model.
    QWidget host;
    host.resize(400, 400);
    auto* hinted = new HotkeysHintCard(model.get(), shortcutsFrom(bindings), &host);
    EXPECT_LE(hinted->sizeHint().width(), 300);

    // Sized before it is first shown, as the hints window does; the long binding makes a name wrap.
    const int width = 250;
    hinted->setGeometry(10, 10, width, hinted->heightForWidth(width));
    host.show();
    // Lets the layout work that was posted by showing the host finish before sizes are read.
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(hinted->list()->verticalScrollBar()->isVisible());
    // The list is as high as its rows need at this width, so no row has to be scrolled to.
    EXPECT_GE(hinted->list()->height(), hinted->list()->widget()->heightForWidth(hinted->list()->width()));
    // The bindings keep their full width; when space is short it is the action names that wrap.
    for (const QLabel* label : hinted->shortcutLabels())
        EXPECT_GE(label->width(), label->sizeHint().width()) << label->text().toStdString();
    // The last row holds the long binding and the first one the short Ctrl+B, so the first serves
    // as the height of a name on one line.
    EXPECT_GT(hinted->actionLabels()[3]->height(), hinted->actionLabels()[0]->height()) << "no wrap";
}

TEST_F(HotkeysHintCardTest, WithNoShortcutSourceEveryRowShowsADash)
{
    // Calling an empty std::function throws, so the card has to notice that there is no source.
    // The rows are filled by the constructor; this card is never shown.
    card = std::make_unique<HotkeysHintCard>(model.get(), HintsLayout::ShortcutFor());
    EXPECT_EQ(shortcuts(), QStringList(4, QStringLiteral("—")));
}

TEST_F(HotkeysHintCardTest, DoNotShowAgainWritesTheStoredFlagAndFollowsTheModel)
{
    makeCard();
    EXPECT_FALSE(card->doNotShowAgain()->isChecked());
    // Making the card must not write the flag. An invalid value means that nothing is stored,
    // which is different from a stored false.
    EXPECT_FALSE(defaults->value(hiddenKey).isValid());

    card->doNotShowAgain()->click();
    EXPECT_TRUE(model->hideHotkeysHint());
    EXPECT_EQ(defaults->value(hiddenKey), QVariant(true));
    // Ticking alone keeps the card up.
    EXPECT_TRUE(card->isVisible());

    card->doNotShowAgain()->click();
    EXPECT_FALSE(model->hideHotkeysHint());
    // Taking the tick away stores false; it does not remove the key.
    EXPECT_EQ(defaults->value(hiddenKey), QVariant(false));

    // The other direction: the model changes and the box has to follow without a click.
    model->setHideHotkeysHint(true);
    EXPECT_TRUE(card->doNotShowAgain()->isChecked());
}

TEST_F(HotkeysHintCardTest, TheBoxStartsTickedWhenTheFlagIsStored)
{
    // Set before the card is made, so this tests what the constructor reads and not the change
    // signal.
    model->setHideHotkeysHint(true);
    makeCard();
    EXPECT_TRUE(card->doNotShowAgain()->isChecked());
}

// One desktop with the state around it, and the exact line expected for them. The last two members
// have quiet defaults, so a row names them only where they matter.
struct DesktopCase {
    const char* name;
    HotkeyDesktop desktop;
    bool gnomeShortcutsAdded;
    QString note; // empty: no line
    GrabOnlyHotkeys grabOnly = GrabOnlyHotkeys::none; // beside the desktop's service
    bool desktopAsks = false; // the desktop's window asking to take the keys is open
};

class HotkeysHintCardDesktop : public HotkeysHintCardTest,
                               public ::testing::WithParamInterface<DesktopCase> { };

TEST_P(HotkeysHintCardDesktop, SaysWhatHoldsHereInOneLineWithoutWideningTheCard)
{
    const DesktopCase& c = GetParam();
    QWidget host;
    host.resize(400, 500);
    // The yardstick: plain X11 has no note, so a difference in size between the two cards comes
    // from the note alone.
    auto* plain = new HotkeysHintCard(model.get(), shortcutsFrom(bindings), &host, desktop());
    auto* hinted = new HotkeysHintCard(model.get(), shortcutsFrom(bindings), &host, c.desktop);
    // Set on this card rather than through the process-wide states, so nothing has to be put back
    // afterwards.
    hinted->setGnomeShortcutsAdded(c.gnomeShortcutsAdded);
    hinted->setGrabOnly(c.grabOnly);
    hinted->setDesktopAsks(c.desktopAsks);
    EXPECT_EQ(hinted->sizeHint().width(), plain->sizeHint().width()) << "the note wraps to the card";
    const int width = hinted->sizeHint().width();
    hinted->setGeometry(10, 10, width, hinted->heightForWidth(width));
    host.show();
    QCoreApplication::sendPostedEvents();

    QLabel* note = hinted->focusNote();
    ASSERT_NE(note, nullptr);
    // Qt calls a child visible only when its window is shown too, so this has to come after
    // host.show().
    EXPECT_EQ(note->isVisible(), !c.note.isEmpty());
    EXPECT_EQ(note->text(), c.note);
    // The static function must give the same line for the same four inputs, since other tests use
    // it as their expected text.
    EXPECT_EQ(HotkeysHintCard::desktopNote(c.desktop, c.gnomeShortcutsAdded, c.grabOnly, c.desktopAsks), c.note);
    if (c.note.isEmpty()) {
        // A hidden note takes no room at all, not even the spacing around it.
        EXPECT_EQ(hinted->heightForWidth(width), plain->heightForWidth(width));
        return;
    }
    // Whole, between the list and the box, inside the card.
    EXPECT_GE(note->height(), note->heightForWidth(note->width()));
    // QRect::bottom is top + height - 1, so these bounds let neighbours share at most one row of
    // pixels.
    EXPECT_GE(note->geometry().top(), hinted->list()->geometry().bottom());
    EXPECT_LE(note->geometry().bottom(), hinted->doNotShowAgain()->geometry().top());
    EXPECT_LE(hinted->gotIt()->geometry().bottom(), hinted->height());
    EXPECT_GT(hinted->heightForWidth(width), plain->heightForWidth(width));
}

const HotkeyDesktop gnomeWayland = desktop().wayland().gnome();
// Differs from the one above only by its service, which is what makes the question and the
// grab-only states count.
const HotkeyDesktop gnomePortal = desktop().service(HotkeyService::globalShortcutsPortal).wayland().gnome();

// The rows fix which state wins. With a service, an open question comes first, even after an add
// (gnomePortalAskingAfterAnAdd). Without a question, grabs that hold nothing alone give the plain
// line, added or not (gnomePortalAddedButAllBound). If the grabs hold some or all, shortcuts added
// to GNOME win over the warning (gnomePortalGrabOnlyAdded), and otherwise the warning tells some
// from all. Without a service, an open question changes nothing.
INSTANTIATE_TEST_SUITE_P(Cases, HotkeysHintCardDesktop,
    ::testing::Values(DesktopCase { "x11", desktop(), false, {} },
        DesktopCase { "desktopService",
            desktop().service(HotkeyService::kGlobalAccel).wayland(), false,
            QStringLiteral("They work whatever window has focus.") },
        DesktopCase { "gnome", gnomeWayland, false,
            QStringLiteral("Only while an X11 window has focus; Hotkeys settings can add them to GNOME for every window.") },
        DesktopCase { "gnomeAdded", gnomeWayland, true,
            QStringLiteral("In GNOME's keyboard shortcuts: they work in every window.") },
        DesktopCase { "sway", desktop().wayland().sway(), false,
            QStringLiteral("Only while an X11 window has focus, unless bound in your compositor (see Hotkeys).") },
        // Only GNOME's line depends on the shortcuts being added.
        DesktopCase { "addedElsewhereMeansNothing", desktop(), true, {} },
        // The desktop's service has not taken some or all keys: the grabs hold them through XWayland.
        DesktopCase { "serviceSomeGrabOnly", desktop().service(HotkeyService::kGlobalAccel).wayland(), false,
            QStringLiteral("Some work only while an X11 window has focus: the desktop did not take them (see Hotkeys)."),
            GrabOnlyHotkeys::some },
        DesktopCase { "serviceAllGrabOnly", desktop().service(HotkeyService::kGlobalAccel).wayland(), false,
            QStringLiteral("Only while an X11 window has focus: the desktop did not take them (see Hotkeys)."),
            GrabOnlyHotkeys::all },
        DesktopCase { "gnomePortalSomeGrabOnly", gnomePortal, false,
            QStringLiteral("Some work only while an X11 window has focus; Hotkeys settings can add them to GNOME for "
                           "every window."),
            GrabOnlyHotkeys::some },
        DesktopCase { "gnomePortalAllGrabOnly", gnomePortal, false,
            QStringLiteral("Only while an X11 window has focus; Hotkeys settings can add them to GNOME for every "
                           "window."),
            GrabOnlyHotkeys::all },
        DesktopCase { "gnomePortalGrabOnlyAdded", gnomePortal, true,
            QStringLiteral("In GNOME's keyboard shortcuts: they work in every window."), GrabOnlyHotkeys::all },
        DesktopCase { "gnomePortalAddedButAllBound", gnomePortal, true,
            QStringLiteral("They work whatever window has focus.") },
        // While GNOME's window asks to add them, the grabs hold them all: the line says where to answer.
        DesktopCase { "gnomePortalAsking", gnomePortal, false,
            QStringLiteral("GNOME is asking in a window of its own: choose Add there, and they work in every window."),
            GrabOnlyHotkeys::all, true },
        DesktopCase { "gnomePortalAskingAfterAnAdd", gnomePortal, true,
            QStringLiteral("GNOME is asking in a window of its own: choose Add there, and they work in every window."),
            GrabOnlyHotkeys::some, true },
        DesktopCase { "otherPortalAsking", desktop().service(HotkeyService::globalShortcutsPortal).wayland(), false,
            QStringLiteral("The desktop is asking in a window of its own to take them: accept there, and they work "
                           "in every window."),
            GrabOnlyHotkeys::all, true },
        // Only a desktop's service asks; the grabs' line stays.
        DesktopCase { "gnomeGrabsNeverAsk", gnomeWayland, false,
            QStringLiteral("Only while an X11 window has focus; Hotkeys settings can add them to GNOME for every window."),
            GrabOnlyHotkeys::none, true },
        // GNOME's portal passed over for want of the installed program: the grabs, as on GNOME without it.
        DesktopCase { "gnomeNotInstalled", desktop().wayland().gnome().notInstalled(), false,
            QStringLiteral("Only while an X11 window has focus; Hotkeys settings can add them to GNOME for every window.") }),
    [](const ::testing::TestParamInfo<DesktopCase>& info) { return std::string(info.param.name); });

TEST_F(HotkeysHintCardTest, TheGnomeLineChangesOnceTheShortcutsAreAdded)
{
    // Has no parent and is never shown; the text has to change all the same.
    HotkeysHintCard gnomeCard(model.get(), shortcutsFrom(bindings), nullptr, gnomeWayland);
    const QString before = gnomeCard.focusNote()->text();
    gnomeCard.setGnomeShortcutsAdded(true);
    EXPECT_EQ(gnomeCard.focusNote()->text(), HotkeysHintCard::desktopNote(gnomeWayland, true));
    EXPECT_NE(gnomeCard.focusNote()->text(), before);
    gnomeCard.setGnomeShortcutsAdded(false);
    // Back to exactly the first text, so the card keeps no trace of the add.
    EXPECT_EQ(gnomeCard.focusNote()->text(), before);
}

// The hotkey settings publish what the grabs hold; a card follows it from when it is made.
TEST_F(HotkeysHintCardTest, TheServicesLineFollowsWhatTheGrabsHold)
{
    const HotkeyDesktop kde = desktop().service(HotkeyService::kGlobalAccel).wayland();
    // Set before the card is made, so the first check covers what the constructor reads and the
    // second one a later change.
    HotkeyGrabsState::shared().setGrabOnly(GrabOnlyHotkeys::all);
    HotkeysHintCard card(model.get(), shortcutsFrom(bindings), nullptr, kde);
    EXPECT_EQ(card.focusNote()->text(), HotkeysHintCard::desktopNote(kde, false, GrabOnlyHotkeys::all));
    // Also puts the process-wide state back, which the tear-down does not do for the grabs.
    HotkeyGrabsState::shared().setGrabOnly(GrabOnlyHotkeys::none);
    EXPECT_EQ(card.focusNote()->text(), QStringLiteral("They work whatever window has focus."));
}

// GNOME's window asks to add the keys while the grabs hold them all: the card says GNOME is asking, not
// that the keys need an X11 window's focus, and says what holds once the question has ended.
TEST_F(HotkeysHintCardTest, TheLineFollowsTheDesktopsQuestion)
{
    // Needed first: with nothing left to the grabs, the portal's line would already be the plain
    // one and the question would hide no warning.
    HotkeyGrabsState::shared().setGrabOnly(GrabOnlyHotkeys::all);
    HotkeysHintCard card(model.get(), shortcutsFrom(bindings), nullptr, gnomePortal);
    const QString grabsOnly = card.focusNote()->text();
    EXPECT_TRUE(grabsOnly.startsWith(QStringLiteral("Only while an X11 window has focus"))) << grabsOnly.toStdString();

    DesktopQuestionState::shared().setOpen(true);
    EXPECT_TRUE(card.focusNote()->text().startsWith(QStringLiteral("GNOME is asking")));
    // A card made while the question is open says so from the start.
    EXPECT_EQ(HotkeysHintCard(model.get(), shortcutsFrom(bindings), nullptr, gnomePortal).focusNote()->text(),
        card.focusNote()->text());

    // The answer as the card sees it: the grabs let go, then the question ends. Both have to
    // change for the plain line, and both are then back in the state other tests expect.
    HotkeyGrabsState::shared().setGrabOnly(GrabOnlyHotkeys::none);
    DesktopQuestionState::shared().setOpen(false);
    EXPECT_EQ(card.focusNote()->text(), QStringLiteral("They work whatever window has focus."));
}

// Whether the box is ticked before Got it, and whether the card is up after the hints are shown
// again.
struct DismissCase {
    const char* name;
    bool tick;
    bool comesBack;
};

class HotkeysHintCardDismiss : public HotkeysHintCardTest,
                               public ::testing::WithParamInterface<DismissCase> { };

TEST_P(HotkeysHintCardDismiss, GotItHidesTheCardAndTheBoxDecidesWhetherItComesBack)
{
    const DismissCase c = GetParam();
    model->setHotkeysHintVisible(true);
    makeCard();
    // Made after the card was set visible, so it counts only what the dismissal causes.
    QSignalSpy visible(model.get(), &TessaryModel::hotkeysHintVisibleChanged);
    if (c.tick)
        card->doNotShowAgain()->click();

    card->gotIt()->click();
    EXPECT_FALSE(model->hotkeysHintVisible());
    // Exactly one change: the tick by itself must not touch the visibility.
    EXPECT_EQ(visible.count(), 1);
    EXPECT_FALSE(card->isVisible());
    // Got it alone must not store the flag; only the box does.
    EXPECT_EQ(model->hideHotkeysHint(), c.tick);

    // The hints coming up again bring the card back unless the flag is set: ticked gives false
    // here, not ticked gives true.
    model->hintsShownByUser(false);
    EXPECT_EQ(model->hotkeysHintVisible(), c.comesBack);
}

INSTANTIATE_TEST_SUITE_P(Cases, HotkeysHintCardDismiss,
    ::testing::Values(DismissCase { "ticked", true, false }, DismissCase { "notTicked", false, true }),
    [](const ::testing::TestParamInfo<DismissCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace tessary::test
