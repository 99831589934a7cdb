// The program without an account, on a user's own services: this build (which has no backend address) and
// the stand-in serving its direct model and speech paths, in a private desktop session. A fresh user meets
// the Services page, fills it in with the mouse and the keyboard, saves it, and goes on to an interview
// answered through those services alone. A whole-screen PNG is kept at each step (under --png-dir DIR).
#include "E2EHarness.h"
#include "support/PortClaim.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPixmap>
#include <QScreen>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <iostream>

using namespace tessary;
using namespace tessary::e2e;
using report::compact;
using report::enabled;
using report::visible;
using report::windowShown;

namespace {

// Not the other run's port: both may wait on each other's claim, never share a stand-in.
constexpr int standinPort = 18791;
// The one key the stand-in's direct paths take, typed for the model and for speech alike.
const QString ownKey = QStringLiteral("sk-own-3f9c27d41b8e6a05");
// Qt's list of a combo box, a top-level window of its own.
const QString comboPopup = QStringLiteral("QComboBoxPrivateContainer");

QString base()
{
    return QStringLiteral("http://127.0.0.1:%1").arg(standinPort);
}

int modeOf(const QString& path)
{
    struct stat st { };
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// Every "api_key" anywhere in a configuration document.
void collectKeys(const QJsonValue& value, QStringList& keys)
{
    if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            collectKeys(item, keys);
        return;
    }
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key() == QLatin1String("api_key"))
            keys.append(it.value().toString());
        else
            collectKeys(it.value(), keys);
    }
}

// The paths an account, its sessions or the backend's proxies are asked on; a run on the user's own services
// asks none of them.
bool isAccountPath(const QString& path)
{
    static const QRegularExpression account(
        QStringLiteral("^(auth/.*|me|me/.*|sessions.*|config|llm/v1/.*|stt/v1/.*)$"));
    return account.match(path).hasMatch();
}

bool isDirectPath(const QString& path)
{
    return path == QLatin1String("v1/models") || path == QLatin1String("v1/chat/completions")
        || path == QLatin1String("v1/listen");
}

// Pixels of `area` drawn in the page's error red, and bright ones (the page's ordinary text).
std::pair<int, int> redAndBrightPixels(const QImage& screen, const QRect& area)
{
    int red = 0;
    int bright = 0;
    const QRect inside = area.intersected(screen.rect());
    for (int y = inside.top(); y <= inside.bottom(); ++y) {
        for (int x = inside.left(); x <= inside.right(); ++x) {
            const QColor c = screen.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 150 && c.blue() < 150)
                ++red;
            else if (c.red() > 200 && c.green() > 200 && c.blue() > 200)
                ++bright;
        }
    }
    return { red, bright };
}

class OwnServicesX11Test : public RunFixture {
protected:
    OwnServicesX11Test()
        : RunFixture(standinPort, QStringLiteral(TESSARY_E2E_PNG_DIR))
    {
    }

    void printOnFailure() override
    {
        std::cout << "[e2e] the stand-in's output:\n"
                  << standin.outputLines().join(u'\n').toStdString() << "\n"
                  << standin.errorLines().join(u'\n').toStdString() << std::endl;
        std::cout << "[e2e] the program's standard error:\n"
                  << app.errorLines().join(u'\n').toStdString() << std::endl;
    }

    int said() { return static_cast<int>(standin.outputLines().size()); }

    // Where to click `id` on the Services page, the page scrolled first when the widget is outside its
    // viewport: the wheel turned over the page's margin (not over a field, which would take the turn) to the
    // end that shows it. The report writes no line for a scroll, so the place is worked out from the last
    // line: a scroll to an end moves the content by all it stood out there. Nothing (the failure added)
    // when the widget is not there or not brought into view.
    std::optional<QPoint> pointInView(const QString& id)
    {
        const auto line = report.last();
        const auto target = line ? report::widget(*line, id) : std::nullopt;
        const auto scroll = line ? report::widget(*line, QStringLiteral("services-scroll")) : std::nullopt;
        const auto content = line ? report::widget(*line, QStringLiteral("services-content")) : std::nullopt;
        if (!target || !scroll || !content) {
            ADD_FAILURE() << "no " << id.toStdString() << " on the page" << lastLine();
            return std::nullopt;
        }
        const QRect viewport = report::rectOf(*scroll);
        const QRect place = report::rectOf(*target);
        if (viewport.contains(place))
            return place.center();
        const QRect page = report::rectOf(*content);
        const bool below = place.bottom() > viewport.bottom();
        const int shift = below ? page.bottom() - viewport.bottom() : page.top() - viewport.top();
        // A notch scrolls at least one step of 20 pixels; extra notches stop at the end.
        const int notches = std::abs(shift) / 20 + 3;
        const QPoint margin(viewport.left() + 8, viewport.center().y());
        if (!input::wheel(margin, below ? notches : -notches)) {
            ADD_FAILURE() << "xdotool did not turn the wheel";
            return std::nullopt;
        }
        waitUntil([] { return false; }, milliseconds(300));
        const QRect moved = place.translated(0, -shift);
        if (!viewport.contains(moved)) {
            ADD_FAILURE() << id.toStdString() << " is not in view at the page's end" << lastLine();
            return std::nullopt;
        }
        return moved.center();
    }

    // A combo box on the page opened with a click and left on the entry `down` places further down.
    void choose(const QString& id, int down)
    {
        const std::optional<QPoint> at = pointInView(id);
        ASSERT_TRUE(at);
        int from = report.size();
        ASSERT_TRUE(input::click(*at));
        const auto open
            = awaitLine([](const QJsonObject& l) { return windowShown(l, comboPopup); }, stepLimit, from);
        ASSERT_TRUE(open) << id.toStdString() << "'s list did not open" << lastLine();
        // The line of the list's showing has the places as they are now, after any scroll.
        const auto box = report::widget(*open, id);
        ASSERT_TRUE(box && report::rectOf(*box).contains(*at))
            << "the click at " << at->x() << "," << at->y() << " missed " << id.toStdString() << lastLine();
        from = report.size();
        QStringList keys;
        for (int i = 0; i < down; ++i)
            keys << QStringLiteral("Down");
        keys << QStringLiteral("Return");
        ASSERT_TRUE(input::key(keys.join(u' ')));
        ASSERT_TRUE(
            awaitLine([](const QJsonObject& l) { return !windowShown(l, comboPopup); }, stepLimit, from))
            << id.toStdString() << "'s list did not close" << lastLine();
    }

    // A field on the page clicked, emptied and typed into.
    void typeInto(const QString& id, const QString& text)
    {
        const std::optional<QPoint> at = pointInView(id);
        ASSERT_TRUE(at);
        ASSERT_TRUE(input::click(*at));
        ASSERT_TRUE(input::key(QStringLiteral("ctrl+a BackSpace")));
        ASSERT_TRUE(input::type(text));
    }

    // Test (or Refresh) clicked, the stand-in's reply to it awaited and then the button back; the line
    // with the button back.
    std::optional<QJsonObject> pressAndAwait(
        const QString& button, const QRegularExpression& standinSaw, const QString& shownAfter)
    {
        const std::optional<QPoint> at = pointInView(button);
        if (!at)
            return std::nullopt;
        const int from = report.size();
        const int output = said();
        EXPECT_TRUE(input::click(*at));
        if (!standin.waitForOutput(standinSaw, stepLimit, output)) {
            ADD_FAILURE() << "the stand-in saw no " << standinSaw.pattern().toStdString();
            return std::nullopt;
        }
        const auto done
            = awaitLine([&](const QJsonObject& l) { return enabled(l, button) && visible(l, shownAfter); },
                stepLimit, from);
        EXPECT_TRUE(done) << button.toStdString() << " is not back with " << shownAfter.toStdString()
                          << lastLine();
        return done;
    }

    // A check's sentence on the page, taken from the screen: drawn, and not in the red of a failure.
    void expectSucceeded(const QJsonObject& line, const QString& id)
    {
        const auto entry = report::widget(line, id);
        ASSERT_TRUE(entry) << "no " << id.toStdString();
        // The sentence is painted a moment after the report has the label shown.
        std::pair<int, int> pixels;
        waitUntil(
            [&] {
                const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
                pixels = redAndBrightPixels(screen, report::rectOf(*entry));
                return pixels.first > 0 || pixels.second > 0;
            },
            milliseconds(2000));
        const auto [red, bright] = pixels;
        EXPECT_EQ(red, 0) << id.toStdString() << " reads as a failure";
        EXPECT_GT(bright, 0) << id.toStdString() << " shows no text";
    }

    ChildProcess standin;
    ChildProcess app;
    StandinAdmin admin { QUrl(base() + QLatin1Char('/')), standin };
};

TEST_F(OwnServicesX11Test, AFreshUserSetsUpTheirServicesAndIsAnsweredThroughThem)
{
    const QString configFile = session.path(QStringLiteral("config/Interview Tessary/config.json"));
    const QString speechAddress = QStringLiteral("ws://127.0.0.1:%1/v1/listen").arg(standinPort);

    if (!steps.run(QStringLiteral("a fresh user: the Services page first"), [&] {
            ASSERT_FALSE(QFileInfo::exists(configFile));
            QProcessEnvironment env = session.environment();
            env.insert(QStringLiteral("STANDIN_DIRECT_KEY"), ownKey);
            ASSERT_TRUE(standin.start(QStringLiteral(TESSARY_E2E_STANDIN),
                { QStringLiteral("--port"), QString::number(standinPort), QStringLiteral("--admin"),
                    QStringLiteral("--answer-word-ms"), QString::number(answerWordMs),
                    QStringLiteral("--script-pause-ms"), QString::number(scriptPauseMs) },
                env));
            ASSERT_TRUE(standin.waitForOutput(
                QRegularExpression(QStringLiteral("^standin-backend listening on ")), startLimit))
                << standin.errorLines().join(u'\n').toStdString();
            ASSERT_TRUE(app.start(QStringLiteral(TESSARY_E2E_APP), {}, session.environment()));
            const auto page = awaitLine(
                [](const QJsonObject& l) {
                    return windowShown(l, QStringLiteral("main"))
                        && enabled(l, QStringLiteral("services-save"));
                },
                startLimit);
            ASSERT_TRUE(page) << "no Services page, loaded" << lastLine();
            EXPECT_EQ(report::root(*page), QStringLiteral("services"));
            // No keyring on this session's bus: each key goes to a key file, which the page offers.
            EXPECT_TRUE(visible(*page, QStringLiteral("services-keyring-notice")));
            EXPECT_TRUE(visible(*page, QStringLiteral("services-answer-key-where")));
            EXPECT_FALSE(visible(*page, QStringLiteral("services-answer-key-variable")));
            shots.grab(QStringLiteral("services-first"),
                QStringLiteral("a fresh user: the Services page as the first screen"));
        }))
        return;

    if (!steps.run(QStringLiteral("the answer model: another server, Refresh, a model, the key, Test"), [&] {
            choose(QStringLiteral("services-answer-preset"), 2);
            ASSERT_FALSE(HasFatalFailure());
            typeInto(QStringLiteral("services-answer-address"), base() + QStringLiteral("/v1"));
            ASSERT_FALSE(HasFatalFailure());
            // The key first: the server lists its models only to a key it takes.
            typeInto(QStringLiteral("services-answer-key"), ownKey);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(pressAndAwait(QStringLiteral("services-answer-refresh"),
                QRegularExpression(QStringLiteral("^\\[standin\\] GET /v1/models -> 200$")),
                QStringLiteral("services-answer-list-line")));

            // The list opened from its arrow, at the box's right end.
            const auto line = report.last();
            const auto box = report::widget(*line, QStringLiteral("services-answer-model"));
            ASSERT_TRUE(box);
            const QRect boxRect = report::rectOf(*box);
            int from = report.size();
            ASSERT_TRUE(input::click(QPoint(boxRect.right() - 8, boxRect.center().y())));
            ASSERT_TRUE(
                awaitLine([](const QJsonObject& l) { return windowShown(l, comboPopup); }, stepLimit, from))
                << "the model list did not open" << lastLine();
            shots.grab(QStringLiteral("models-listed"),
                QStringLiteral("Refresh: the server lists 2 models, the list open"));
            from = report.size();
            ASSERT_TRUE(input::key(QStringLiteral("Down Return")));
            ASSERT_TRUE(
                awaitLine([](const QJsonObject& l) { return !windowShown(l, comboPopup); }, stepLimit, from))
                << "the model list did not close" << lastLine();

            const auto tested = pressAndAwait(QStringLiteral("services-answer-test"),
                QRegularExpression(QStringLiteral("^\\[standin\\] POST /v1/chat/completions -> 200$")),
                QStringLiteral("services-answer-test-line"));
            ASSERT_TRUE(tested);
            shots.grab(QStringLiteral("answer-tested"),
                QStringLiteral("the answer model's Test: \"Answered in N ms\""));
            expectSucceeded(*tested, QStringLiteral("services-answer-test-line"));
        }))
        return;

    if (!steps.run(QStringLiteral("speech: a compatible server at its address, the key, Test"), [&] {
            choose(QStringLiteral("services-speech-provider"), 3);
            ASSERT_FALSE(HasFatalFailure());
            ASSERT_TRUE(awaitLine([](const QJsonObject& l) {
                return visible(l, QStringLiteral("services-speech-address"));
            })) << "no address field for a compatible server"
                << lastLine();
            typeInto(QStringLiteral("services-speech-address"), speechAddress);
            ASSERT_FALSE(HasFatalFailure());
            typeInto(QStringLiteral("services-speech-key"), ownKey);
            ASSERT_FALSE(HasFatalFailure());
            const auto tested = pressAndAwait(QStringLiteral("services-speech-test"),
                QRegularExpression(QStringLiteral("^\\[standin\\] GET /v1/listen -> 101$")),
                QStringLiteral("services-speech-test-line"));
            ASSERT_TRUE(tested);
            shots.grab(
                QStringLiteral("speech-tested"), QStringLiteral("the speech service's Test: \"Connected\""));
            expectSucceeded(*tested, QStringLiteral("services-speech-test-line"));
        }))
        return;

    if (!steps.run(QStringLiteral("Save: the language chooser, then home, without a restart"), [&] {
            const std::optional<QPoint> at = pointInView(QStringLiteral("services-save"));
            ASSERT_TRUE(at);
            int from = report.size();
            ASSERT_TRUE(input::click(*at));
            const auto chooser = awaitLine(
                [](const QJsonObject& l) { return visible(l, QStringLiteral("language-choice-continue")); },
                stepLimit, from);
            ASSERT_TRUE(chooser) << "the Services page did not give way" << lastLine();
            EXPECT_EQ(report::root(*chooser), QStringLiteral("main"));
            shots.grab(QStringLiteral("language-choice"),
                QStringLiteral("saved: the interview language chooser in the same window"));
            from = report.size();
            ASSERT_TRUE(input::key(QStringLiteral("Return")));
            ASSERT_TRUE(
                awaitLine([](const QJsonObject& l) { return enabled(l, QStringLiteral("start-listening")); },
                    stepLimit, from))
                << "no home with Start" << lastLine();
            EXPECT_TRUE(app.isRunning()) << "the program restarted";
        }))
        return;

    if (!steps.run(QStringLiteral("the file written: 0600, keys only named, the key files 0600"), [&] {
            EXPECT_EQ(modeOf(configFile), 0600);
            EXPECT_EQ(modeOf(QFileInfo(configFile).absolutePath()), 0700);
            QFile file(configFile);
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QByteArray text = file.readAll();
            EXPECT_FALSE(text.contains(ownKey.toUtf8())) << "the key is in the file";
            const QJsonObject document = QJsonDocument::fromJson(text).object();
            std::cout << "[e2e] config.json:\n" << text.toStdString() << std::endl;

            const QJsonObject llm = document.value(QStringLiteral("llm")).toObject();
            EXPECT_EQ(llm.value(QStringLiteral("base_url")).toString(), base() + QStringLiteral("/v1"));
            EXPECT_EQ(llm.value(QStringLiteral("model")).toString(), QStringLiteral("standin-large"));
            const QJsonValue stt = document.value(QStringLiteral("stt"));
            const QJsonObject speech = stt.isArray() ? stt.toArray().first().toObject() : stt.toObject();
            EXPECT_EQ(speech.value(QStringLiteral("url")).toString(), speechAddress);

            QStringList keys;
            collectKeys(document, keys);
            EXPECT_EQ(keys.size(), 2) << keys.join(u' ').toStdString();
            for (const QString& reference : keys) {
                SCOPED_TRACE(reference.toStdString());
                ASSERT_TRUE(reference.startsWith(QStringLiteral("file:")));
                const QString keyFile = reference.mid(5);
                EXPECT_EQ(modeOf(keyFile), 0600);
                EXPECT_EQ(modeOf(QFileInfo(keyFile).absolutePath()), 0700);
                QFile key(keyFile);
                ASSERT_TRUE(key.open(QIODevice::ReadOnly));
                EXPECT_EQ(QString::fromUtf8(key.readAll()).trimmed(), ownKey);
            }
        }))
        return;

    if (!steps.run(QStringLiteral("Start: the question heard, the answer streamed from the own server"), [&] {
            startToHintsPanel(report, shots, xdotool(), stepLimit);
            ASSERT_FALSE(HasFatalFailure());
            const int from = report.size();
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) {
                    return visible(l, QStringLiteral("answer-card-body"))
                        && visible(l, QStringLiteral("answer-spinner"));
                },
                questionLimit, from))
                << "no answer streaming" << lastLine();
            waitUntil([] { return false; }, milliseconds(answerWordMs * 10));
            shots.grab(QStringLiteral("answer-streaming"),
                QStringLiteral("the transcript, the detected question, its answer streaming"));
            ASSERT_TRUE(standin.waitForOutput(
                QRegularExpression(QStringLiteral("^\\[standin\\] scripted answer streamed$")),
                questionLimit))
                << "the stand-in never finished the answer";
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) {
                    return visible(l, QStringLiteral("answer-card"))
                        && !visible(l, QStringLiteral("answer-spinner"));
                },
                stepLimit, from))
                << "the answer card still streams" << lastLine();
            shots.grab(QStringLiteral("answer-done"), QStringLiteral("the first answer complete"));
            EXPECT_TRUE(printSpeechEndToFirstAnswerToken(standin, report));
        }))
        return;

    if (!steps.run(QStringLiteral("no account anywhere: the direct paths only, keys redacted"), [&] {
            for (const QJsonObject& line : report.lines())
                ASSERT_FALSE(visible(line, QStringLiteral("signin-email")))
                    << "a sign-in screen: " << compact(line);
            const QJsonArray requests = admin.requests();
            ASSERT_FALSE(requests.isEmpty());
            const QByteArray whole = QJsonDocument(requests).toJson(QJsonDocument::Compact);
            EXPECT_FALSE(whole.contains(ownKey.toUtf8())) << "a key in the clear in the request log";
            QStringList asked;
            std::cout << "[e2e] the stand-in's request log:" << std::endl;
            for (const QJsonValue& entry : requests) {
                const QJsonObject request = entry.toObject();
                const QString path = request.value(QStringLiteral("path")).toString();
                const QString authorization = request.value(QStringLiteral("headers"))
                                                  .toObject()
                                                  .value(QStringLiteral("authorization"))
                                                  .toString();
                std::cout << "  " << request.value(QStringLiteral("method")).toString().toStdString() << " /"
                          << path.toStdString() << " -> " << request.value(QStringLiteral("status")).toInt()
                          << "  authorization: " << authorization.toStdString() << std::endl;
                SCOPED_TRACE(path.toStdString());
                EXPECT_FALSE(isAccountPath(path));
                EXPECT_TRUE(isDirectPath(path));
                EXPECT_TRUE(authorization.contains(QStringLiteral("redacted:")));
                asked << path;
            }
            for (const char* path : { "v1/models", "v1/chat/completions", "v1/listen" })
                EXPECT_TRUE(asked.contains(QLatin1String(path))) << "never asked: " << path;
        }))
        return;

    if (!steps.run(
        QStringLiteral("a second start brings the main window forward; Ctrl+Q: the program exits 0"), [&] {
            // The hints panel never takes the keyboard: Ctrl+Q goes to the main window, which a second start
            // brings forward, the panel still on screen.
            const int from = report.size();
            ChildProcess again;
            ASSERT_TRUE(again.start(QStringLiteral(TESSARY_E2E_APP), {}, session.environment()));
            ASSERT_TRUE(again.waitForFinished(startLimit)) << "the second start must hand over and end";
            EXPECT_EQ(again.exitCode(), 0) << again.errorLines().join(u'\n').toStdString();
            ASSERT_TRUE(awaitLine(
                [](const QJsonObject& l) {
                    const auto main = report::window(l, QStringLiteral("main"));
                    return main && main->value(QStringLiteral("active")).toBool() && report::panelShown(l)
                        && visible(l, QStringLiteral("stop-listening"));
                },
                startLimit, from))
                << "the main window is not forward with Stop and the panel" << lastLine();
            shots.grab(QStringLiteral("main-window-forward"),
                QStringLiteral("a second start: the main window forward with Stop, the panel beside it"));
            ASSERT_TRUE(input::key(QStringLiteral("ctrl+q")));
            ASSERT_TRUE(app.waitForFinished(startLimit)) << "the program still runs";
            EXPECT_TRUE(app.exitedNormally());
            EXPECT_EQ(app.exitCode(), 0) << app.errorLines().join(u'\n').toStdString();
            shots.grab(QStringLiteral("quit"), QStringLiteral("Ctrl+Q: the program gone"));
        }))
        return;

    // Only the key files the user chose hold the key: not the configuration, the preferences, the sessions, the
    // log, the caches, the report, nor anything the program or the stand-in printed.
    steps.run(QStringLiteral("the key nowhere but in its own files"), [&] {
        const QString keys = QFileInfo(configFile).absolutePath() + QStringLiteral("/keys/");
        QStringList holders;
        int read = 0;
        QDirIterator files(session.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString name = files.next();
            QFile file(name);
            if (!file.open(QIODevice::ReadOnly))
                continue;
            ++read;
            if (file.readAll().contains(ownKey.toUtf8()) && !name.startsWith(keys))
                holders.append(name);
        }
        std::cout << "[e2e] files searched for the key: " << read << std::endl;
        EXPECT_GT(read, 0);
        EXPECT_TRUE(holders.isEmpty()) << holders.join(u'\n').toStdString();
        for (const QStringList& lines : { app.outputLines(), app.errorLines(), standin.outputLines(),
                 standin.errorLines() }) {
            EXPECT_FALSE(lines.join(u'\n').contains(ownKey)) << "a program printed the key";
        }
    });
}

} // namespace
