// The account card of the workspace settings: signed in, while listening, busy and with a message.
#include "OfflineAccountAPI.h"
#include "ViewShots.h"

#include "Account/AccountController.h"
#include "Account/AccountError.h"
#include "Account/TokenStore.h"
#include "Async/OneShot.h"
#include "TessaryUI/Screens/AccountView.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QVBoxLayout>

#include <memory>

namespace {

using namespace tessary;
using namespace std::chrono_literals;

// The account record comes back at once, or the request fails.
class CardAPI : public viewshots::OfflineAccountAPI {
public:
    // Left empty, the record comes back without an address.
    std::optional<QString> recordEmail;
    // Read at each call, so a scene can let one refresh succeed and make the next one fail.
    bool failRecord = false;
    async::OneShot<bool> busyGate;

    // Held until released, so the card can be seen while the controller is busy.
    QCoro::Task<void> revokeDevice(QString, QString, std::stop_token stop) override
    {
        // The coroutine waits on a copy in its own frame, so it does not reach through `this`
        // while it is suspended.
        auto gate = busyGate;
        // The result is ignored: however the wait ends, the removal then counts as done.
        const auto released = co_await gate.wait(stop);
        Q_UNUSED(released);
    }
    QCoro::Task<AccountInfo> me(QString, std::stop_token) override
    {
        if (failRecord)
            throw AccountError::server(503, QStringLiteral("unavailable"));
        co_return AccountInfo { recordEmail };
    }
};

struct Scene {
    // The address kept with the tokens. `recordEmail` is the one the backend reports, and it is
    // fetched if a scene sets it.
    std::optional<QString> stateEmail = QStringLiteral("candidate@example.com");
    std::optional<QString> recordEmail;
    bool listening = false;
    bool busy = false;
    bool failedRefresh = false;
    QSize size { 420, 150 };
};

QImage render(const Scene& scene)
{
    ViewStyle::useDefaultIconTheme();
    // Shared with the controller, because the scene still has to change `failRecord` and fire the
    // gate after the controller has taken it.
    auto api = std::make_shared<CardAPI>();
    api->recordEmail = scene.recordEmail;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Both tokens are well within their time, so the controller has no reason to renew them; a
    // renewal would fail with a network error on this backend.
    auto store = std::make_shared<InMemoryTokenStore>(StoredTokens(QStringLiteral("access"),
        now.addSecs(3600), QStringLiteral("refresh"), now.addDays(30), scene.stateEmail));
    AccountController account(api, store);
    viewshots::settle(5ms);

    QWidget host;
    host.setAutoFillBackground(true);
    QPalette palette = host.palette();
    palette.setColor(QPalette::Window, OverlayTheme::appBackground);
    host.setPalette(palette);
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(16, 16, 16, 16);
    auto* card = new AccountCard(account, scene.listening, &host);
    // Held at function level, so the task is still there after the block that starts it, while the
    // picture is taken.
    std::optional<QCoro::Task<>> revoking;
    layout->addWidget(card);
    layout->addStretch(1);

    // Without a record address no request is made, and the card has just the stored tokens to go
    // by.
    if (scene.recordEmail) {
        card->refresh();
        viewshots::spinUntil([&] { return account.info().has_value(); }, 2s);
    }
    // Runs after the successful refresh, so in the message picture the error appears on an account
    // whose record is already known.
    if (scene.failedRefresh) {
        api->failRecord = true;
        card->refresh();
        viewshots::spinUntil([&] { return account.message().has_value(); }, 2s);
    }
    if (scene.busy) {
        // Removing another device keeps the controller busy while the account stays signed in.
        AccountDevice other;
        other.deviceID = QStringLiteral("other-device");
        // The lambda captures nothing on purpose. Its parameters are copied into the coroutine's
        // frame, while captures would live in the lambda object, which is gone at the end of this
        // block with the coroutine still waiting.
        auto revoke
            = [](AccountController* c, AccountDevice d) -> QCoro::Task<> { co_await c->revokeDevice(d); };
        revoking = revoke(&account, other);
        // The removal now waits at the gate, and the controller stays busy until the gate is fired
        // below.
        viewshots::spinUntil([&] { return account.isBusy(); }, 2s);
    }
    host.resize(scene.size);
    host.show();
    viewshots::settle(30ms);
    QImage image = host.grab().toImage();
    // Fired after the grab. In the busy scene it lets the removal end, and the wait that follows
    // keeps the account alive until the coroutine that points to it is through.
    api->busyGate.fire(true);
    viewshots::spinUntil([&] { return !account.isBusy(); }, 2s);
    // The card goes while the account it refers to still exists, and the event loop then runs what
    // was left queued.
    delete card;
    viewshots::settle(5ms);
    return image;
}

viewshots::Register signedIn { "account-card.png", [] {
                                  Scene scene;
                                  scene.recordEmail = QStringLiteral("candidate@example.com");
                                  return render(scene);
                              } };

// No record address is set, so no refresh runs and the address comes from the stored tokens.
viewshots::Register listening { "account-card-listening.png", [] {
                                   Scene scene;
                                   scene.listening = true;
                                   return render(scene);
                               } };

viewshots::Register busy { "account-card-busy.png", [] {
                              Scene scene;
                              scene.busy = true;
                              return render(scene);
                          } };

viewshots::Register failed { "account-card-message.png", [] {
                                Scene scene;
                                scene.recordEmail = QStringLiteral("candidate@example.com");
                                scene.failedRefresh = true;
                                // 40 taller than the default, to leave room for the message.
                                scene.size = QSize(420, 190);
                                return render(scene);
                            } };

// Neither the tokens nor a record supply an address here.
viewshots::Register noAddress { "account-card-no-address.png", [] {
                                   Scene scene;
                                   scene.stateEmail = std::nullopt;
                                   return render(scene);
                               } };

} // namespace
