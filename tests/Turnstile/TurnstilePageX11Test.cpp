/*
 * Runs the helper's real web page in the test process and checks what reaches the application's
 * side. The fixture hands each line the helper emits both to a list, which the tests count, and to
 * a client that updates a gate, whose token and failure the tests read. The script host does not
 * exist, so a load settles as a load failure, and the tests then drive the page with JavaScript.
 * Page messages arrive asynchronously, so a test that expects silence posts a known token last and
 * waits for it before counting.
 */
#include "CaptchaHelper.h"
#include "TessaryUI/Screens/TurnstileView.h"

#include <QGuiApplication>
#include <QMetaMethod>
#include <QTest>
#include <QWebEngineProfile>
#include <QWebEngineView>
#include <QWindow>
#include <gtest/gtest.h>

#include <unistd.h>

// The engine deletes one of its own objects through a base of another size at shutdown; not ours to mend.
extern "C" const char* __asan_default_options()
{
    return "new_delete_type_mismatch=0";
}

// The graphics driver the engine loads frees nothing before it is unloaded; kept loaded, its memory stays
// reachable. What the engine and the font libraries keep until exit is theirs.
extern "C" int dlclose(void*)
{
    // Zero is dlclose's success value, so callers carry on as if the library had gone. The
    // definition holds for the whole test process.
    return 0;
}

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libQt6WebEngineCore\nleak:libQt6Quick\nleak:libQt6Qml\nleak:libfontconfig\nleak:libglib\n"
           "leak:libgobject\n";
}

namespace tessary {
namespace {

using namespace std::chrono_literals;
// In milliseconds, as qWaitFor takes it.
constexpr int deadline = 30000;

const QString baseURL = QStringLiteral("https://auth.example.com");

// Turns the asynchronous runJavaScript into a call that returns: the event loop runs until the
// callback has stored a value. After the deadline the result is a text that no test expects, so
// the comparison fails visibly.
QVariant evaluate(QWebEnginePage* page, const QString& script)
{
    std::optional<QVariant> result;
    page->runJavaScript(script, [&](const QVariant& value) { result = value; });
    if (!QTest::qWaitFor([&] { return result.has_value(); }, deadline))
        return QStringLiteral("<no answer>");
    return *result;
}

// The helper's page in this process, its lines fed to the application's client and gate.
class TurnstilePageX11 : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The engine's sandbox refuses root; only this test process goes without it.
        if (::geteuid() == 0)
            qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    }

    TurnstilePageX11()
    {
        // The callback uses lines and client, which exist by now because members are built before
        // the constructor's body runs.
        helper = std::make_unique<CaptchaHelper>([this](const QByteArray& line) {
            lines.push_back(line);
            client.receive(line);
        });
        // Puts the window line first into lines, which is why later counts of the whole list
        // include it.
        helper->announceWindow();
    }

    // The helper goes first, while the client and the list its callback writes to are still there.
    ~TurnstilePageX11() override { helper.reset(); }

    void load(const QString& scriptHost = QStringLiteral("captcha.invalid"))
    {
        // The key, base and host match those given to the gate and the client below.
        helper->handle(TurnstileProtocol::Load { QStringLiteral("site-key"), true, baseURL, scriptHost });
    }

    // Loaded, and the provider's script (on a host that does not exist) reported missing.
    void loadAndSettle()
    {
        load();
        ASSERT_TRUE(QTest::qWaitFor([&] { return gate.failure().has_value(); }, deadline));
        ASSERT_EQ(gate.failure(), TurnstileGate::Failure::loadFailed);
    }

    int count(const QByteArray& line) const
    {
        // The helper's lines end in a newline, so it is added to the expected text before
        // comparing.
        return int(std::count(lines.begin(), lines.end(), line + '\n'));
    }

    // A token posted by the page's own code, waited for: everything posted before it has been delivered.
    void postSentinel(const QString& token)
    {
        // The token is pasted into a single-quoted JavaScript string as it is, so it must hold no
        // quote or backslash. It must also differ from the token the gate already has, or the wait
        // would end before this one arrives.
        evaluate(helper->page(), QStringLiteral("qzPost({type:'token',token:'%1'})").arg(token));
        ASSERT_TRUE(QTest::qWaitFor([&] { return gate.token() == token; }, deadline));
    }

    // Declaration order matters: the client is built on the gate, and the helper's callback feeds
    // the client.
    TurnstileGate gate { QStringLiteral("site-key") };
    TurnstileHelperClient client { gate,
        TurnstileHelperSettings {
            QStringLiteral("/nonexistent"), baseURL, QStringLiteral("captcha.invalid"), true } };
    std::vector<QByteArray> lines;
    std::unique_ptr<CaptchaHelper> helper;
};

TEST_F(TurnstilePageX11, AnnouncesItsWindowOnce)
{
    // No wait is needed, as the constructor's announceWindow has passed the line on by the time it
    // returns.
    ASSERT_TRUE(client.windowId().has_value());
    EXPECT_EQ(*client.windowId(), static_cast<quint64>(helper->view()->winId()));
}

TEST_F(TurnstilePageX11, AMissingScriptIsALoadFailure)
{
    loadAndSettle();
    EXPECT_EQ(count(R"({"type":"loadError"})"), 1);
    EXPECT_TRUE(helper->page()->isPageLoaded());
}

TEST_F(TurnstilePageX11, ATokenFromThePageReachesTheGate)
{
    loadAndSettle();
    evaluate(helper->page(), QStringLiteral("qzPost({type:'token',token:'t'})"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.token().has_value(); }, deadline));
    EXPECT_EQ(gate.token(), QStringLiteral("t"));
    // The gate held loadFailed after loadAndSettle, so this checks that a token takes the failure
    // away.
    EXPECT_FALSE(gate.failure().has_value());
}

TEST_F(TurnstilePageX11, BodiesThatAreNoMessageAreDropped)
{
    loadAndSettle();
    // Five refusals in turn: a body that is no object, an empty token, a token one character over
    // the limit of 4096, a number as token, and an unknown type.
    evaluate(helper->page(),
        QStringLiteral(
            "qzPost('token');qzPost({type:'token',token:''});qzPost({type:'token',token:'x'.repeat(4097)});"
            "qzPost({type:'token',token:7});qzPost({type:'hello'})"));
    postSentinel(QStringLiteral("after"));
    EXPECT_EQ(count(R"({"token":"after","type":"token"})"), 1);
    EXPECT_EQ(lines.size(), 3u); // the window, the load error and the sentinel
}

TEST_F(TurnstilePageX11, TheTokenIsInNoLog)
{
    // Static because a message handler is a plain function pointer, so its lambda cannot capture.
    // The list outlives one run of the test, hence the clear.
    static QStringList logged;
    logged.clear();
    const QtMessageHandler previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { logged << text; });
    // The handler is in place before the load, so messages from loading are searched too.
    loadAndSettle();
    const QString secret = QStringLiteral("secret-token-4711");
    evaluate(helper->page(), QStringLiteral("console.log('%1');console.error('%1')").arg(secret));
    postSentinel(secret);
    // Restored before the list is read, so that nothing is appended while the loop walks it.
    qInstallMessageHandler(previous);
    for (const QString& text : logged)
        EXPECT_FALSE(text.contains(secret)) << text.toStdString();
}

TEST_F(TurnstilePageX11, ASandboxedFrameCannotReachTheBridge)
{
    loadAndSettle();
    // The frame tries every way in and reports what it saw to the page, which keeps the report.
    const QString frame = QStringLiteral(
        "<script>var r={webkit:typeof window.webkit,qt:typeof window.qt,parent:'open'};"
        "try{parent.webkit.messageHandlers.turnstile.postMessage({type:'token',token:'frame'})}"
        "catch(e){r.parent='blocked'}"
        "try{window.webkit.messageHandlers.turnstile.postMessage({type:'token',token:'frame'})}catch(e){}"
        "parent.postMessage(JSON.stringify(r),'*')</script>");
    // The inner arg escapes the quotes and wraps the frame's HTML into a JavaScript string literal
    // for srcdoc. With allow-scripts alone the frame runs code but has an opaque origin, so
    // touching the parent's properties throws and the report says "blocked".
    evaluate(helper->page(),
        QStringLiteral("window.addEventListener('message',function(e){window.frameReport=e.data});"
                       "var f=document.createElement('iframe');f.setAttribute('sandbox','allow-scripts');"
                       "f.srcdoc=%1;document.body.appendChild(f);true")
            .arg(QStringLiteral("\"%1\"").arg(
                QString(frame).replace(QLatin1Char('"'), QStringLiteral("\\\"")))));
    QString report;
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            // Undefined becomes an empty text, so polling goes on until the frame's message has
            // come.
            report = evaluate(helper->page(), QStringLiteral("window.frameReport||''")).toString();
            return !report.isEmpty();
        },
        deadline));
    EXPECT_EQ(report, QStringLiteral(R"({"webkit":"undefined","qt":"undefined","parent":"blocked"})"));
    // Had the frame's token got through, it would have been delivered before this one.
    postSentinel(QStringLiteral("after"));
    EXPECT_EQ(count(R"({"token":"frame","type":"token"})"), 0);
}

TEST_F(TurnstilePageX11, TheMainFrameStaysOnThePageItLoaded)
{
    loadAndSettle();
    const QVariant before = evaluate(helper->page(), QStringLiteral("location.href"));
    // The page's own host with another path, the script host, and an unrelated host over plain
    // http.
    for (const char* target :
        { "https://auth.example.com/again", "https://captcha.invalid/x", "http://example.org/" }) {
        SCOPED_TRACE(target);
        evaluate(helper->page(), QStringLiteral("location.href='%1';true").arg(QLatin1String(target)));
        // qzPost belongs to the loaded page, so an answer shows that its code is still running
        // after the attempt. Each target is a new token, which makes each wait a real one.
        postSentinel(QString::fromLatin1(target));
        EXPECT_EQ(evaluate(helper->page(), QStringLiteral("location.href")), before) << target;
    }
    EXPECT_EQ(helper->page()->url().host(), QStringLiteral("auth.example.com"));
    // A refused navigation ends as a failed load, but the page stays: no load failure for the application.
    EXPECT_EQ(count(R"({"type":"loadError"})"), 1);
}

TEST_F(TurnstilePageX11, FramesLoadOnlyFromTheScriptHost)
{
    loadAndSettle();
    evaluate(helper->page(),
        QStringLiteral(
            "for(const u of ['https://example.org/f','https://auth.example.com/f','http://captcha.invalid/f',"
            "'https://captcha.invalid/f']){const f=document.createElement('iframe');f.src=u;"
            "document.body.appendChild(f)}true"));
    // Three of the four frames are refused: a foreign host, the base host, and the script host
    // over http. The fourth is allowed though its host does not exist. Waiting for at least three
    // and comparing exactly after the sentinel would expose a fourth refusal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return helper->page()->refusedCount() >= 3; }, deadline));
    postSentinel(QStringLiteral("after"));
    EXPECT_EQ(helper->page()->refusedCount(), 3);
}

TEST_F(TurnstilePageX11, OpensNoWindow)
{
    loadAndSettle();
    const auto windows = QGuiApplication::topLevelWindows().size();
    // window.open gives null when no window was made.
    EXPECT_EQ(evaluate(helper->page(), QStringLiteral("window.open('https://auth.example.com/x')===null")),
        QVariant(true));
    EXPECT_EQ(evaluate(helper->page(), QStringLiteral("window.open('about:blank')===null")), QVariant(true));
    EXPECT_EQ(QGuiApplication::topLevelWindows().size(), windows);
}

TEST_F(TurnstilePageX11, ThePageHasTheBaseOriginAndTheProfileIsOffTheRecord)
{
    loadAndSettle();
    EXPECT_EQ(evaluate(helper->page(), QStringLiteral("location.origin")), QVariant(baseURL));
    EXPECT_TRUE(helper->page()->rules()->isTrustedSender(helper->page()->url()));
    EXPECT_TRUE(helper->profile()->isOffTheRecord());
    EXPECT_EQ(helper->page()->profile(), helper->profile());
}

TEST_F(TurnstilePageX11, TheBridgeHasOneMethod)
{
    const QMetaObject* meta = helper->bridge()->metaObject();
    // Subtracting the offset leaves out what QObject brings, so a signal, slot or invokable added
    // to the bridge itself changes the number.
    ASSERT_EQ(meta->methodCount() - meta->methodOffset(), 1);
    EXPECT_EQ(meta->method(meta->methodOffset()).name(), QByteArray("post"));
    EXPECT_EQ(meta->propertyCount() - meta->propertyOffset(), 0);
}

TEST_F(TurnstilePageX11, AResetWithoutAWidgetReloads)
{
    loadAndSettle();
    const int generation = helper->loadGeneration();
    gate.retry(); // clears the failure
    // The script never arrived, so there is no widget to reset. The command starts a new load
    // instead, which raises the generation by one and fails a second time.
    helper->handle(TurnstileProtocol::Reset {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.failure().has_value(); }, deadline));
    EXPECT_EQ(helper->loadGeneration(), generation + 1);
    EXPECT_EQ(count(R"({"type":"loadError"})"), 2);
}

TEST_F(TurnstilePageX11, ASupersededLoadReportsNoFailure)
{
    load();
    // Sent before the event loop has run, so the first load is replaced while still under way. Its
    // end must stay silent, which leaves one loadError.
    helper->handle(TurnstileProtocol::Reload {});
    ASSERT_TRUE(QTest::qWaitFor([&] { return gate.failure().has_value(); }, deadline));
    postSentinel(QStringLiteral("after"));
    EXPECT_EQ(count(R"({"type":"loadError"})"), 1);
}

TEST_F(TurnstilePageX11, TheSameLoadTwiceLoadsOnce)
{
    loadAndSettle();
    const int generation = helper->loadGeneration();
    // The arguments equal those of the load already done, so the generation must not move.
    load();
    EXPECT_EQ(helper->loadGeneration(), generation);
}

TEST_F(TurnstilePageX11, AnUnusableBaseFailsWithoutLoading)
{
    // The capital letter makes the base unusable. The failure is there without a wait, and
    // generation 0 shows that no load was begun.
    helper->handle(TurnstileProtocol::Load { QStringLiteral("site-key"), true,
        QStringLiteral("https://Auth.example.com"), QStringLiteral("captcha.invalid") });
    EXPECT_EQ(gate.failure(), TurnstileGate::Failure::loadFailed);
    EXPECT_EQ(helper->loadGeneration(), 0);
}

} // namespace
} // namespace tessary
