// The sign-in card in both steps, over a backend of its own that answers at once.
#include "OfflineAccountAPI.h"
#include "ViewShots.h"

#include "Account/AccountController.h"
#include "Account/AccountError.h"
#include "Account/TokenStore.h"
#include "Async/OneShot.h"
#include "Async/Sleep.h"
#include "TessaryUI/Screens/SignInView.h"
#include "TessaryUI/Style/OverlayTheme.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QLineEdit>
#include <QVBoxLayout>

#include <functional>
#include <memory>

namespace {

using namespace tessary;
using namespace std::chrono_literals;

// Codes go out; the code typed is wrong unless `acceptCode`.
class QuickAPI : public viewshots::OfflineAccountAPI {
public:
    // Runs inside requestOTP(), so an exception thrown here becomes the failure of the code
    // request. The default lets the request succeed.
    std::function<void()> onRequest = [] {};

    QCoro::Task<void> requestOTP(QString, std::stop_token) override
    {
        onRequest();
        co_return;
    }
    // The co_return is never reached, but it makes the function a coroutine: the error is then
    // kept in the task and arrives where the task is awaited, not at the call.
    QCoro::Task<TokenPair> verifyOTP(QString, QString, std::stop_token) override
    {
        throw AccountError(AccountError::Kind::invalidCode);
        co_return TokenPair {};
    }
};

// While left is above zero, each call takes one from it and sleeps for no time, still by way of
// the event loop. After that it waits on a OneShot that nothing ever fires, so only the stop token
// can end it. The counter is held by shared pointer because the coroutine can outlive the caller.
QCoro::Task<bool> fastSleep(std::shared_ptr<int> left, std::stop_token st)
{
    if (*left > 0) {
        --*left;
        co_return co_await async::sleepFor(0ms, st);
    }
    async::OneShot<bool> never;
    const auto woken = co_await never.wait(st);
    co_return woken.has_value();
}

// The first `ticks` seconds pass at once; the countdown then waits until it is cancelled.
SignInView::Sleeper fastSleeper(int ticks)
{
    // One counter for all calls of the sleeper, which ignores the duration asked for. With ticks =
    // 6, six calls return at once and the seventh waits, which freezes the countdown there.
    auto left = std::make_shared<int>(ticks);
    return [left](std::chrono::nanoseconds, std::stop_token st) { return fastSleep(left, st); };
}

// The fields build on each other: ticks matters only with sendCode, submit needs a code to be set,
// and refuse without sendCode gives the message on the email step.
struct Scene {
    QString email;
    bool sendCode = false; // to the code step through the card, which starts the cooldown
    int ticks = 0; // seconds of the cooldown gone by
    QString code;
    bool submit = false;
    bool refuse = false; // the code request fails
    bool focused = false; // the window active, the step's field holding the focus as it takes it
    QSize size { 460, 600 };
};

QImage render(const Scene& scene)
{
    ViewStyle::useDefaultIconTheme();
    auto api = std::make_shared<QuickAPI>();
    if (scene.refuse)
        api->onRequest = [] { throw AccountError::rateLimited(42); };
    AccountController account(api, std::make_shared<InMemoryTokenStore>());
    viewshots::settle(5ms);

    QWidget host;
    host.setAutoFillBackground(true);
    QPalette palette = host.palette();
    palette.setColor(QPalette::Window, OverlayTheme::appBackground);
    host.setPalette(palette);
    auto* layout = new QVBoxLayout(&host);
    layout->setContentsMargins(0, 0, 0, 0);
    host.resize(scene.size);
    auto* view = new SignInView(account, &host);
    // Set before sendCode(), which starts the cooldown; with the usual sleeper the countdown would
    // run in real seconds.
    view->setSleeper(fastSleeper(scene.ticks));
    layout->addWidget(view);

    view->emailField()->setText(scene.email);
    if (scene.sendCode) {
        view->sendCode();
        // Two waits, as arriving at the code step does not mean that the countdown has run its
        // ticks. The second one ends when the number is exactly ticks below the full cooldown,
        // where fastSleep() holds it, so the picture has the same number on every run.
        viewshots::spinUntil([&] { return !account.isBusy() && account.step().isCode(); }, 2s);
        viewshots::spinUntil(
            [&] { return view->resendRemaining() == SignInView::resendCooldownSeconds - scene.ticks; }, 2s);
        if (scene.refuse)
            viewshots::spinUntil([&] { return account.message().has_value(); }, 2s);
    } else if (scene.refuse) {
        view->sendCode();
        viewshots::spinUntil([&] { return account.message().has_value() && !account.isBusy(); }, 2s);
    }
    if (!scene.code.isEmpty())
        view->codeField()->setText(scene.code);
    // Nothing here presses a button. The wait relies on the view sending the code by itself once
    // the field is filled, as with the six digits of codeWrong, and on verifyOTP() then failing
    // with a message. The four digits of codeCountdown are not waited for.
    if (scene.submit)
        viewshots::spinUntil([&] { return account.message().has_value() && !account.isBusy(); }, 2s);
    host.resize(scene.size);
    host.show();
    // A widget can take the focus only in an active window, so this follows show(). The code field
    // is the one checked, so a focused scene also needs sendCode.
    if (scene.focused) {
        host.activateWindow();
        viewshots::spinUntil([&] { return view->codeField()->hasFocus(); }, 2s);
    }
    viewshots::settle(50ms);
    QImage image = host.grab().toImage();
    // Deleting the view removes it from host, which will not delete it again. The event loop then
    // turns once more while the account and its backend still exist, so that tasks the view leaves
    // behind can end.
    delete view;
    viewshots::settle(5ms);
    return image;
}

viewshots::Register emailStep { "signin-email.png", [] { return render({}); } };

viewshots::Register emailTyped { "signin-email-typed.png", [] {
                                    Scene scene;
                                    scene.email = QStringLiteral("candidate@example.com");
                                    return render(scene);
                                } };

viewshots::Register emailRefused { "signin-email-message.png", [] {
                                      Scene scene;
                                      scene.email = QStringLiteral("candidate@example.com");
                                      // Without sendCode, render() requests the code once, waits
                                      // for the error and stays on the email step.
                                      scene.refuse = true;
                                      return render(scene);
                                  } };

viewshots::Register codeCountdown { "signin-code-countdown.png", [] {
                                       Scene scene;
                                       scene.email = QStringLiteral("candidate@example.com");
                                       scene.sendCode = true;
                                       scene.ticks = 6;
                                       // Shorter than a full code, so the step is pictured half
                                       // filled and without a message.
                                       scene.code = QStringLiteral("1234");
                                       return render(scene);
                                   } };

viewshots::Register codeWrong { "signin-code-message.png", [] {
                                   Scene scene;
                                   scene.email = QStringLiteral(
                                       "a.very.long.address.of.someone@subdomain.example.com");
                                   scene.sendCode = true;
                                   scene.ticks = 17;
                                   scene.code = QStringLiteral("000000");
                                   scene.submit = true;
                                   return render(scene);
                               } };

viewshots::Register codeFocusedEmpty { "signin-code-focused-empty.png", [] {
                                          Scene scene;
                                          scene.email = QStringLiteral("candidate@example.com");
                                          scene.sendCode = true;
                                          scene.ticks = 3;
                                          // No code is set, so the picture has the empty field
                                          // with the focus in it.
                                          scene.focused = true;
                                          return render(scene);
                                      } };

viewshots::Register narrow { "signin-code-narrow.png", [] {
                                Scene scene;
                                scene.email = QStringLiteral("candidate@example.com");
                                scene.sendCode = true;
                                scene.ticks = 1;
                                // 160 narrower than the default, for the code step with its
                                // countdown one second in.
                                scene.size = QSize(300, 560);
                                return render(scene);
                            } };

} // namespace
