/*
 * Stands in for KGlobalAccel on a test's session bus. State::handle writes each call it serves to
 * a text log, updates the key an action holds and replies; emitSignal sends key events when the
 * test asks, without looking at the held keys. start connects the stranger, which sends the same
 * signals under another sender name, and then the service itself. stop drops the service
 * connection and the held keys, while the logs and the stranger stay for a restart.
 */
#include "FakeKGlobalAccel.h"

#include "DesktopHotkeysBus.h"

#include "ScreenshotOCR/BusObject.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>

#include <memory>

namespace tessary::test {

namespace {

const QString service = QStringLiteral("org.kde.kglobalaccel");
const QString componentInterface = QStringLiteral("org.kde.kglobalaccel.Component");

// KGlobalAccel's object path of a component: its name with "_" for what a path cannot hold.
QString componentPath(QString name)
{
    // Works on its own copy of the name: "interview-tessary" becomes
    // "/component/interview_tessary".
    for (QChar& c : name) {
        if (!c.isLetterOrNumber())
            c = u'_';
    }
    return QStringLiteral("/component/") + name;
}

QString hex(int key)
{
    // The cast prints the key's bits without a sign, so 67108930 reads "0x4000042".
    return QStringLiteral("0x%1").arg(static_cast<uint>(key), 0, 16);
}

} // namespace

struct FakeKGlobalAccel::State {
    // address is declared before stranger and so copies the parameter before it is moved from.
    explicit State(QString address)
        : address(address)
        , stranger(std::move(address), QStringLiteral("tessary-fake-kga-stranger"))
    {
    }

    QString address;
    // Null between stop and the next serve.
    std::unique_ptr<BusPeer> peer;
    BusPeer stranger;
    Setup setup;
    QStringList calls;
    QList<QStringList> registered;
    // Keyed by the action's name alone, with the first key granted as the value; an action without
    // a key has no entry.
    QMap<QString, int> held;

    bool handle(const QDBusMessage& call)
    {
        if (call.interface() != QLatin1String("org.kde.KGlobalAccel"))
            return false;
        const QList<QVariant> args = call.arguments();
        const QString member = call.member();
        if (member == QLatin1String("doRegister")) {
            // The id is a list with the component first and the action second. value(1) yields an
            // empty string if the list is shorter.
            const QStringList id = args.value(0).toStringList();
            calls << QStringLiteral("doRegister ") + id.value(1);
            registered.append(id);
            peer->bus().send(call.createReply());
            return true;
        }
        if (member == QLatin1String("setShortcut")) {
            const QStringList id = args.value(0).toStringList();
            const QList<int> keys = qdbus_cast<QList<int>>(args.value(1));
            const uint flags = args.value(2).toUInt();
            QStringList keyTexts;
            for (const int key : keys)
                keyTexts << hex(key);
            // Several keys are joined by commas, such as "0x41,0x42". The call is logged as asked
            // for, before taken keys are left out.
            calls << QStringLiteral("setShortcut %1 %2 %3").arg(id.value(1), keyTexts.join(u','), QString::number(flags));
            // With the reply withheld, held keeps whatever the action had before.
            if (!setup.answerSetShortcut)
                return true;
            QList<int> holds;
            for (const int key : keys) {
                // With keys 0x41 and 0x42 asked for and 0x41 taken, the reply lists just 0x42 and
                // the action holds 0x42.
                if (!setup.takenKeys.contains(key))
                    holds << key;
            }
            // Covers an empty request as well as one whose keys are all taken: either way the
            // action loses the key it had.
            if (holds.isEmpty())
                held.remove(id.value(1));
            else
                held.insert(id.value(1), holds.first());
            peer->bus().send(call.createReply(QVariant::fromValue(holds)));
            return true;
        }
        if (member == QLatin1String("unregister")) {
            // Here component and action are two separate strings, not one list, so the action is
            // the second argument.
            calls << QStringLiteral("unregister ") + args.value(1).toString();
            held.remove(args.value(1).toString());
            // The answer is true even if the action held nothing.
            peer->bus().send(call.createReply(true));
            return true;
        }
        if (member == QLatin1String("getComponent")) {
            calls << QStringLiteral("getComponent ") + args.value(0).toString();
            // The path is worked out from the name, with no check that the component was
            // registered.
            peer->bus().send(call.createReply(QVariant::fromValue(QDBusObjectPath(componentPath(args.value(0).toString())))));
            return true;
        }
        return false;
    }

    // On our component's object, whatever component the signal names.
    void emitSignal(const QString& member, const QString& action, const QString& component, From from)
    {
        QDBusMessage signal = QDBusMessage::createSignal(
            componentPath(QStringLiteral("interview-tessary")), componentInterface, member);
        // The order is component, action, then a signed 64-bit number; a plain int would give the
        // signal another signature. From::service needs the service on the bus.
        signal << component << action << qlonglong(1234);
        (from == From::service ? *peer : stranger).bus().send(signal);
    }

    QString serve()
    {
        peer = std::make_unique<BusPeer>(address, QStringLiteral("tessary-fake-kglobalaccel"));
        if (QString failure = peer->connect(QStringLiteral("the fake KGlobalAccel")); !failure.isEmpty())
            return failure;
        // Calls are served at this one path. The component's path needs no handler, since signals
        // are merely sent from it.
        return peer->offer(QStringLiteral("the fake KGlobalAccel"), QStringLiteral("/kglobalaccel"), service,
            [this](const QDBusMessage& call) { return handle(call); });
    }
};

FakeKGlobalAccel::FakeKGlobalAccel(QString busAddress)
    : state_(std::make_shared<State>(std::move(busAddress)))
{
}

FakeKGlobalAccel::~FakeKGlobalAccel() = default;

QString FakeKGlobalAccel::start(Setup setup)
{
    State* s = state_.get();
    s->setup = std::move(setup);
    // Connected once here and not in serve, so the stranger keeps its connection over a restart.
    if (QString failure = s->stranger.connect(QStringLiteral("the stranger")); !failure.isEmpty())
        return failure;
    return s->serve();
}

void FakeKGlobalAccel::stop()
{
    state_->peer.reset();
    // A service that comes back holds no keys until setShortcut is called again.
    state_->held.clear();
}

QString FakeKGlobalAccel::restart()
{
    stop();
    return state_->serve();
}

const QStringList& FakeKGlobalAccel::calls() const
{
    return state_->calls;
}

const QList<QStringList>& FakeKGlobalAccel::registered() const
{
    return state_->registered;
}

const QMap<QString, int>& FakeKGlobalAccel::held() const
{
    return state_->held;
}

void FakeKGlobalAccel::flush()
{
    // Each connection needs its own round trip, because message order holds within one connection
    // only.
    if (state_->peer)
        test::roundTrip(state_->peer->bus());
    test::roundTrip(state_->stranger.bus());
}

// Sends for whatever action is named, held or not, and sends no release, so a test can keep a key
// down.
void FakeKGlobalAccel::press(const QString& action, const QString& component, From from)
{
    state_->emitSignal(QStringLiteral("globalShortcutPressed"), action, component, from);
}

void FakeKGlobalAccel::release(const QString& action, const QString& component, From from)
{
    state_->emitSignal(QStringLiteral("globalShortcutReleased"), action, component, from);
}

} // namespace tessary::test
