/*
 * Renders the services page once per row of a table and checks that its text fits. A Shot row
 * carries the stored document, the scripted results and one user action, and hooksFor() turns it
 * into hooks that answer from memory instead of asking a server, a keyring or the disk. The test
 * waits for the page to load, performs the action, waits for its result text, grows the window to
 * its content and saves a picture. After that it measures the visible labels, so a text that is
 * cut off fails the test without anyone looking at the picture.
 */
#include "TessaryUI/Screens/ServicesView.h"
#include "TessaryUI/Style/ActivitySpinner.h"
#include "TessaryUI/Style/ReviewPngTestSupport.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QComboBox>
#include <QCheckBox>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>

#include <gtest/gtest.h>

#include <stdexcept>

namespace tessary::test {
namespace {

using Part = ServicesView::ModelPart;
using Speech = ServicesView::SpeechPart;

const char* const filledFile = R"({
    "llm": { "base_url": "https://api.openai.com/v1", "model": "gpt-4.1-mini", "api_key": "keyring:llm" },
    "llm_fallback": { "base_url": "http://127.0.0.1:11434/v1", "model": "llama3.2:3b" },
    "question_detection": { "mode": "llm", "sensitivity": 0.5, "sources": "system",
                            "llm": { "base_url": "https://classifier.example.com/v1", "model": "small-classifier",
                                     "api_key": "env:CLASSIFIER_API_KEY" } },
    "stt": [ { "provider": "deepgram", "api_key": "keyring:stt", "model": "nova-3", "language": "en" },
             { "provider": "deepgram", "url": "ws://192.168.1.20:9000/v1/listen", "api_key": "file:/home/candidate/.config/Interview Tessary/keys/stt_fallback" } ]
})";

struct Shot {
    const char* name = "";
    const char* document = "{}";
    std::optional<QString> keyring;
    ServiceProbe::Outcome model;
    ServiceProbe::Outcome speech;
    std::optional<QString> writeFailure;
    // What the user does before the picture.
    enum class Action { none, testModel, testSpeech, save } action = Action::none;
};

// GoogleTest finds this overload through the argument's namespace and prints the row's name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const Shot& shot, std::ostream* out)
{
    *out << shot.name;
}

class ServicesViewX11 : public ::testing::TestWithParam<Shot> { };

// The lambdas capture copies of the row's values, so the hooks hold no reference to `shot` after
// the return.
ServicesView::Hooks hooksFor(const Shot& shot)
{
    ServicesView::Hooks h;
    h.filePath = QStringLiteral("/home/candidate/.config/Interview Tessary/config.json");
    h.listModels = [](QUrl, std::optional<Secret>) -> QCoro::Task<ServiceProbe::ModelList> {
        ServiceProbe::ModelList list;
        list.models = QStringList { QStringLiteral("gpt-4.1-mini"), QStringLiteral("gpt-4.1") };
        co_return list;
    };
    const ServiceProbe::Outcome model = shot.model;
    const ServiceProbe::Outcome speech = shot.speech;
    // Captures live in the closure, not in the coroutine frame. The body copies the outcome before
    // any suspension, so a wait added ahead of that copy would make it depend on the hook object
    // still being alive.
    h.testModel = [model](LLMConfig) -> QCoro::Task<ServiceProbe::Outcome> {
        ServiceProbe::Outcome outcome = model;
        co_return outcome;
    };
    h.testSpeech = [speech](STTConfig) -> QCoro::Task<ServiceProbe::Outcome> {
        ServiceProbe::Outcome outcome = speech;
        co_return outcome;
    };
    h.addressProblem = [](const QString&, const QStringList&) -> std::optional<QString> { return std::nullopt; };
    const std::optional<QString> keyring = shot.keyring;
    h.keyringUnavailable = [keyring] { return keyring; };
    h.storeKey = [](const QString&, const QString&) {};
    // Hands back the reference text itself as the secret, so the rows give the same result on a
    // machine that has none of the named keys.
    h.resolveKey = [](const QString& reference) -> std::optional<Secret> { return Secret(reference); };
    h.writeKeyFile = [](const QString& name, const QString&) {
        return QStringLiteral("/home/candidate/.config/Interview Tessary/keys/") + name;
    };
    // Parsed once, here. Text that does not parse also ends as an empty object, so a syntax slip
    // in filledFile would show up as an empty page and not as a parse error.
    const QJsonObject document = QJsonDocument::fromJson(QByteArray(shot.document)).object();
    h.readDocument = [document] { return document; };
    const std::optional<QString> failure = shot.writeFailure;
    // The exception text is what the save case later expects, word for word, in the page's save
    // line.
    h.writeDocument = [failure](const QJsonObject&) {
        if (failure)
            throw std::runtime_error(failure->toStdString());
    };
    return h;
}

// The page as a user sees it, on a real X server, for review; and what must hold whatever the fonts: every
// line whole and inside the page.
TEST_P(ServicesViewX11, RendersForReview)
{
    const Shot& shot = GetParam();
    ViewStyle::useDefaultIconTheme();
    ServicesView page(hooksFor(shot));
    page.resize(600, 900);
    // Loading finishes in the event loop, so the blocks are used only after this wait.
    ASSERT_TRUE(QTest::qWaitFor([&] { return page.isLoaded(); }, 5000));

    const auto& answer = page.modelBlock(Part::answer);
    const auto& speech = page.speechBlock(Speech::primary);
    switch (shot.action) {
    case Shot::Action::none:
        break;
    case Shot::Action::testModel:
        QTest::mouseClick(answer.test, Qt::LeftButton);
        // Waits for the button and the spinner first, so that the picture does not catch the page
        // in the middle of a test run.
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.test->isEnabled() && !answer.spinner->isVisible(); }, 5000));
        ASSERT_TRUE(QTest::qWaitFor([&] { return answer.testLine->text() == shot.model.sentence; }, 5000));
        break;
    case Shot::Action::testSpeech:
        QTest::mouseClick(speech.test, Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return speech.testLine->text() == shot.speech.sentence; }, 5000));
        break;
    case Shot::Action::save:
        answer.key->setText(QStringLiteral("sk-typed-0123456789abcdef"));
        QTest::mouseClick(page.saveButton(), Qt::LeftButton);
        // Dereferences writeFailure, so a row with Action::save has to be built through
        // withWriteFailure().
        ASSERT_TRUE(QTest::qWaitFor([&] { return page.saveLine()->text() == *shot.writeFailure; }, 5000))
            << page.saveLine()->text().toStdString();
        break;
    }

    // Tall enough for the whole page, so the picture shows all of it.
    auto* scroll = page.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    // A content hint of 900 gives a height of 904; a hint of 500 gives the minimum of 700. The
    // width stays at 600, the width the labels are measured against.
    page.resize(600, std::max(700, scroll->widget()->sizeHint().height() + 4));
    saveReviewPng(page, QStringLiteral("services-%1.png").arg(QLatin1String(shot.name)));

    for (QLabel* line : page.findChildren<QLabel*>()) {
        if (!line->isVisible() || line->text().isEmpty())
            continue;
        SCOPED_TRACE(line->text().toStdString());
        // A wrapped label has lost lines when it is lower than its text needs at the present
        // width. A label without wrapping has lost text when it is narrower than its size hint.
        if (line->wordWrap()) {
            EXPECT_GE(line->height(), line->heightForWidth(line->width())) << "cut off";
        } else {
            EXPECT_GE(line->width(), line->sizeHint().width()) << "cut off";
        }
        // Maps the label's right edge into page coordinates: a label starting at 20 and 560 wide
        // ends at 580, inside a page of 600.
        EXPECT_LE(line->mapTo(&page, QPoint(line->width(), 0)).x(), page.width()) << "past the page's edge";
    }
}

const QString refused = QStringLiteral(
    "The server refused the key (HTTP 401): check the API key for this server.");

using Action = Shot::Action;
using Outcome = ServiceProbe::Outcome;

// The defaults give a filled page with no action. A speech row has to pass {} for the model
// outcome to reach the last parameter.
Shot shot(const char* name, const char* document = filledFile, Action action = Action::none, Outcome model = {},
    Outcome speech = {})
{
    Shot result;
    result.name = name;
    result.document = document;
    result.action = action;
    result.model = std::move(model);
    result.speech = std::move(speech);
    return result;
}

// Takes the row by value and returns the changed copy, so it can wrap a shot() call inside the
// table.
Shot withKeyring(Shot s, QString problem)
{
    s.keyring = std::move(problem);
    return s;
}

Shot withWriteFailure(Shot s, QString failure)
{
    s.writeFailure = std::move(failure);
    return s;
}

INSTANTIATE_TEST_SUITE_P(Shots, ServicesViewX11,
    ::testing::Values(shot("empty", "{}"), shot("filled"),
        shot("answered", filledFile, Action::testModel, { true, QStringLiteral("Answered in 412 ms") }),
        shot("key-refused", filledFile, Action::testModel, { false, refused }),
        shot("model-missing", filledFile, Action::testModel,
            { false, QStringLiteral("The server has no model named \"gpt-4.1-mini\" (HTTP 404).") }),
        shot("not-compatible", filledFile, Action::testModel,
            { false, QStringLiteral("The server at this address does not answer as an OpenAI-compatible server "
                                    "does.") }),
        shot("unreachable", filledFile, Action::testModel,
            { false, QStringLiteral("No server answers at https://api.openai.com/v1: connection refused.") }),
        shot("speech-connected", filledFile, Action::testSpeech, {}, { true, QStringLiteral("Connected") }),
        shot("speech-refused", filledFile, Action::testSpeech, {},
            { false, QStringLiteral("Deepgram refused the key (HTTP 401).") }),
        withKeyring(shot("no-keyring"), QStringLiteral("No Secret Service answers on this desktop's session bus.")),
        withWriteFailure(shot("save-failed", filledFile, Action::save),
            QStringLiteral("Could not write /home/candidate/.config/Interview Tessary/config.json: No space left "
                           "on device."))),
    [](const auto& info) {
        // GoogleTest accepts letters, digits and underscores in a test name, so "key-refused"
        // becomes "key_refused" here, while the picture keeps the hyphen. Names must differ from
        // row to row, for the tests and for the picture files.
        return QString::fromLatin1(info.param.name).replace(QLatin1Char('-'), QLatin1Char('_')).toStdString();
    });

} // namespace
} // namespace tessary::test
