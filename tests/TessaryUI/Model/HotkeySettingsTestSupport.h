#pragma once

// The hotkey settings model over a real store in a temporary preference file, with a stand-in for the
// panel controller that records every set of bindings it is handed.

#include "Localization/UserDefaults.h"
#include "Overlay/HotkeyBindings.h"
#include "Overlay/HotkeyKeyCodes.h"
#include "Overlay/HotkeyService.h"
#include "TessaryUI/Model/HotkeySettings.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tessary::test {

// Refuses the shortcuts in `refused` (taken elsewhere), or fails as a whole with `wholeFailure`; with
// `serviceGone` every action fails as when the desktop's shortcut service has gone. The shortcuts in
// `grabOnly` only X11 grabs hold, beside the desktop's service.
struct FakeHotkeyController {
    struct State {
        std::vector<HotkeyBindings> received;
        std::set<HotkeyShortcut> refused;
        std::optional<OverlayHotkeyError> wholeFailure;
        bool gone = false;
        bool serviceGone = false;
        std::set<HotkeyShortcut> grabOnly;
        HotkeyBindings last;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    HotkeySettings::ApplyHotkeys apply() const
    {
        return [state = state](const HotkeyBindings& bindings) -> std::optional<HotkeySettings::Failures> {
            if (state->gone)
                return std::nullopt;
            state->received.push_back(bindings);
            state->last = bindings;
            if (state->wholeFailure)
                throw *state->wholeFailure;
            HotkeySettings::Failures failures;
            for (const auto& [action, shortcut] : bindings.shortcuts()) {
                if (state->serviceGone)
                    failures.emplace(action, OverlayHotkeyError::registrationFailed(action, hotkeyServiceGoneStatus));
                else if (state->refused.contains(shortcut))
                    failures.emplace(action, OverlayHotkeyError::systemConflict(action));
            }
            return failures;
        };
    }

    HotkeySettings::GrabOnlySource grabOnly() const
    {
        return [state = state] {
            std::set<OverlayHotkeyAction> actions;
            for (const auto& [action, shortcut] : state->last.shortcuts()) {
                if (state->grabOnly.contains(shortcut))
                    actions.insert(action);
            }
            return actions;
        };
    }

    // The actions of the bindings handed over last; none before the first call.
    std::optional<std::set<OverlayHotkeyAction>> lastActions() const
    {
        if (state->received.empty())
            return std::nullopt;
        std::set<OverlayHotkeyAction> actions;
        for (const auto& [action, shortcut] : state->received.back().shortcuts())
            actions.insert(action);
        return actions;
    }
};

inline const std::set<OverlayHotkeyAction> allActions { OverlayHotkeyActions::allCases.begin(),
    OverlayHotkeyActions::allCases.end() };
inline const std::set<OverlayHotkeyAction> toggleOnly { OverlayHotkeyAction::toggleVisibility };

inline constexpr std::uint16_t keyB = 11, keyH = 4, keyD = 2, keyL = 37, keyK = 40, keyA = 0;
inline constexpr std::uint16_t keyEscape = 53, keyBackspace = 51, keyDelete = 117;

inline HotkeyShortcut ctrl(std::uint16_t key)
{
    return HotkeyShortcut { key, HotkeyModifiers::command };
}

// A key press as the X server reports it: the X key code of the stored key as its native scan code.
inline QKeyEvent keyPress(
    std::uint16_t storedKey, Qt::KeyboardModifiers modifiers, int qtKey = Qt::Key_unknown)
{
    const auto x = HotkeyKeyCodes::xKeyCode(storedKey);
    return QKeyEvent(QEvent::KeyPress, qtKey, modifiers, x ? *x : 0, 0, 0);
}

class HotkeySettingsFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        defaults = std::make_unique<UserDefaults>(dir.filePath(QStringLiteral("preferences.json")));
    }

    // A model as the application builds it, refreshed once; the summaries it reports are kept.
    HotkeySettings& make()
    {
        settings = std::make_unique<HotkeySettings>(controller.apply(), HotkeyStore(*defaults));
        settings->setGrabOnlySource(controller.grabOnly());
        settings->onSummary
            = [this](std::optional<QString> summary) { summaries.push_back(std::move(summary)); };
        settings->refresh();
        return *settings;
    }

    HotkeyStore store() const { return HotkeyStore(*defaults); }

    QTemporaryDir dir;
    std::unique_ptr<UserDefaults> defaults;
    FakeHotkeyController controller;
    std::unique_ptr<HotkeySettings> settings;
    std::vector<std::optional<QString>> summaries;
};

} // namespace tessary::test
