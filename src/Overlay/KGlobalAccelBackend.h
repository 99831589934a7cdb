#pragma once

#include "Overlay/DesktopHotkeyBackend.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <vector>

class QDBusPendingCallWatcher;

namespace tessary {

// Registers the shortcuts with KDE's KGlobalAccel service (org.kde.kglobalaccel, object /kglobalaccel,
// interface org.kde.KGlobalAccel), over the D-Bus interface its own client library uses: the program is
// the component "interview-tessary" ("Interview Tessary" in System Settings), each action a shortcut of
// it named as on the command line. KWin then fires them whatever window has focus.
//
// A registration only takes the shortcut down and hands out its token; each apply that changes the table
// is sent on the next turn of the event loop, asynchronously: doRegister and setShortcut (with SetPresent
// and NoAutoloading, so that the keys are ours and not ones stored earlier) for each action whose key
// changed, unregister for each action no longer wanted. setShortcut answers with the keys the action
// holds now: keys other than ours (none, when another component holds ours) are a later
// systemConflict; no answer within the bound is registrationFailed(noAnswerStatus), an error reply
// registrationFailed(errorStatus).
//
// Presses come from the component's object as globalShortcutPressed and globalShortcutReleased
// (KGlobalAccel of KDE Frameworks 5.103 sends both), taken only from the owner of org.kde.kglobalaccel
// and for this component; a press fires on its release (HotkeyReleaseTracker).
//
// When the name loses its owner (kglobalacceld or, on Plasma 6, KWin ends) or gets another, what the old
// owner held is gone: every action is a later registrationFailed(hotkeyServiceGoneStatus) until the name
// has an owner again, which is then asked for every key anew. Main thread only.
class KGlobalAccelBackend final : public DesktopHotkeyBackend {
    Q_OBJECT

public:
    static inline const QString component = QStringLiteral("interview-tessary");
    static inline const QString componentFriendlyName = QStringLiteral("Interview Tessary");
    static constexpr std::int32_t noAnswerStatus = -2;
    static constexpr std::int32_t errorStatus = -3;
    // setShortcut's flags.
    static constexpr uint setPresent = 2;
    static constexpr uint noAutoloading = 4;

    explicit KGlobalAccelBackend(QDBusConnection bus, DesktopHotkeyTiming timing = {});
    // Unregisters the actions it set.
    ~KGlobalAccelBackend() override;

    HotkeyService service() const override { return HotkeyService::kGlobalAccel; }
    void applied(const std::map<std::uint32_t, OverlayHotkeyAction>& actionsByID) override;

    bool isAwaitingAnswers() const override { return m_pending > 0 || m_syncPosted; }
    // The component's object once KGlobalAccel has named it; its presses are heard from then on.
    QString componentPath() const { return m_componentPath; }

private slots:
    void onPressed(const QString& componentUnique, const QString& actionUnique, qlonglong timestamp,
        const QDBusMessage& message);
    void onReleased(const QString& componentUnique, const QString& actionUnique, qlonglong timestamp,
        const QDBusMessage& message);

private:
    std::vector<OverlayHotkeyAction> wantedActions() const override;
    void forgetService() override;
    void registerAgain() override { postSync(); }

    struct Wanted {
        OverlayHotkeyAction action;
        std::uint32_t hotkeyID = 0;
        int key = 0;
        bool operator==(const Wanted&) const = default;
    };

    bool canName(const HotkeyShortcut& shortcut) const override;
    void sync();
    void answered(const QString& name, int generation, QDBusPendingCallWatcher* watcher);
    void postSync();
    void askForComponent();
    void forgetComponent();
    void settled(bool changed);
    QStringList actionID(const QString& name, OverlayHotkeyAction action) const;
    QDBusMessage method(const QString& member) const;
    bool isOurs(const QString& componentUnique, const QString& actionUnique, const QDBusMessage& message) const;

    QDBusConnection m_bus;
    std::map<QString, Wanted> m_wanted; // by shortcut name: the table last applied
    std::map<QString, Wanted> m_sent; // what KGlobalAccel was last asked to hold
    std::map<QString, int> m_generations; // the latest setShortcut of each name; older answers are stale
    bool m_syncPosted = false;
    int m_pending = 0;
    QString m_componentPath;
    bool m_componentAsked = false;
    int m_componentGeneration = 0; // getComponent's answers from an owner that went are stale
    std::unique_ptr<QObject> m_calls; // the watchers of calls under way go with it
};

} // namespace tessary
