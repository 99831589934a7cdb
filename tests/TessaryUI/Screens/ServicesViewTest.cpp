#include "TessaryUI/Screens/ServicesView.h"

#include "Config/ConfigError.h"
#include "TessaryUI/Style/ActivitySpinner.h"
#include "TessaryUI/Style/ViewStyle.h"

#include <QCheckBox>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>

namespace tessary::test {
namespace {

using Part = ServicesView::ModelPart;
using Speech = ServicesView::SpeechPart;

QJsonObject json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

const char* const existingFile = R"({
    "my_note": "kept",
    "llm": { "base_url": "https://api.openai.com/v1", "model": "gpt-test", "api_key": "keyring:llm",
             "temperature": 0.2 },
    "question_detection": { "mode": "heuristic", "sensitivity": 0.7 },
    "stt": { "provider": "deepgram", "api_key": "env:DEEPGRAM_API_KEY", "language": "en" },
    "context": { "role": "SRE" }
})";

// What the fakes were asked, from whichever thread asked it.
struct Calls {
    std::mutex mutex;
    QList<std::pair<QString, QString>> stored;
    QList<QJsonObject> written;
    QStringList resolved;
    QList<std::pair<QUrl, std::optional<Secret>>> listed;
    QList<LLMConfig> models;
    QList<STTConfig> speeches;
    bool blockingOnMainThread = false;

    void blocking()
    {
        std::lock_guard lock(mutex);
        if (QThread::currentThread() == qApp->thread())
            blockingOnMainThread = true;
    }
};

class ServicesViewTest : public ::testing::Test {
public:
    ServicesView::Hooks hooks()
    {
        ServicesView::Hooks h;
        auto calls = calls_;
        h.filePath = QStringLiteral("/home/candidate/.config/Interview Tessary/config.json");
        h.listModels = [this, calls](QUrl base, std::optional<Secret> key) -> QCoro::Task<ServiceProbe::ModelList> {
            calls->listed.append({ base, key });
            ServiceProbe::ModelList list = modelList; // co_return moves
            co_return list;
        };
        h.testModel = [this, calls](LLMConfig config) -> QCoro::Task<ServiceProbe::Outcome> {
            calls->models.append(config);
            ServiceProbe::Outcome outcome = modelOutcome;
            co_return outcome;
        };
        h.testSpeech = [this, calls](STTConfig config) -> QCoro::Task<ServiceProbe::Outcome> {
            calls->speeches.append(config);
            ServiceProbe::Outcome outcome = speechOutcome;
            co_return outcome;
        };
        h.addressProblem = [](const QString& text, const QStringList& schemes) -> std::optional<QString> {
            const QUrl url(text);
            if (url.isValid() && schemes.contains(url.scheme()) && !url.host().isEmpty())
                return std::nullopt;
            return QStringLiteral("a URL with scheme %1 and a host is expected").arg(schemes.join(QLatin1Char('/')));
        };
        h.keyringUnavailable = [this, calls] {
            calls->blocking();
            return keyringProblem;
        };
        h.storeKey = [this, calls](const QString& name, const QString& key) {
            calls->blocking();
            if (storeFailure)
                throw std::runtime_error(storeFailure->toStdString());
            std::lock_guard lock(calls->mutex);
            calls->stored.append({ name, key });
        };
        h.resolveKey = [calls](const QString& reference) -> std::optional<Secret> {
            calls->blocking();
            std::lock_guard lock(calls->mutex);
            calls->resolved << reference;
            return Secret(QStringLiteral("resolved:") + reference);
        };
        h.writeKeyFile = [calls](const QString& name, const QString&) {
            calls->blocking();
            return QStringLiteral("/home/candidate/.config/Interview Tessary/keys/") + name;
        };
        h.readDocument = [this, calls] {
            calls->blocking();
            if (readFailure)
                throw *readFailure;
            return document;
        };
        h.writeDocument = [this, calls](const QJsonObject& written) {
            calls->blocking();
            if (writeFailure)
                throw std::runtime_error(writeFailure->toStdString());
            std::lock_guard lock(calls->mutex);
            calls->written << written;
        };
        return h;
    }

    std::unique_ptr<ServicesView> open()
    {
        auto view = std::make_unique<ServicesView>(hooks());
        view->resize(560, 900);
        EXPECT_TRUE(QTest::qWaitFor([&] { return view->isLoaded(); }, 5000));
        return view;
    }

    bool waitForLine(QLabel* line, const QString& not_)
    {
        return QTest::qWaitFor([&] { return !line->text().isEmpty() && line->text() != not_; }, 5000);
    }

    QColor colorOf(QLabel* line) const { return line->palette().color(QPalette::WindowText); }

    void TearDown() override { EXPECT_FALSE(calls_->blockingOnMainThread) << "a blocking call ran on the main thread"; }

    QJsonObject document = json(existingFile);
    std::optional<ConfigError> readFailure;
    std::optional<QString> writeFailure;
    std::optional<QString> storeFailure;
    std::optional<QString> keyringProblem;
    ServiceProbe::ModelList modelList;
    ServiceProbe::Outcome modelOutcome;
    ServiceProbe::Outcome speechOutcome;
    std::shared_ptr<Calls> calls_ = std::make_shared<Calls>();
};

TEST_F(ServicesViewTest, ShowsTheFileAsItIsWithKeysAsWhereTheyAre)
{
    auto view = open();
    const auto& answer = view->modelBlock(Part::answer);
    EXPECT_EQ(answer.preset->currentText(), QStringLiteral("OpenAI"));
    EXPECT_EQ(answer.address->text(), QStringLiteral("https://api.openai.com/v1"));
    EXPECT_EQ(answer.model->currentText(), QStringLiteral("gpt-test"));
    EXPECT_TRUE(answer.key->text().isEmpty());
    EXPECT_EQ(answer.key->echoMode(), QLineEdit::Password);
    EXPECT_EQ(answer.key->placeholderText(), QStringLiteral("Stored in the keyring"));
    EXPECT_EQ(view->speechBlock(Speech::primary).key->placeholderText(), QStringLiteral("From $DEEPGRAM_API_KEY"));
    EXPECT_EQ(view->speechBlock(Speech::primary).language->text(), QStringLiteral("en"));
    EXPECT_FALSE(view->fallbackSwitch()->isChecked());
    EXPECT_TRUE(view->modelBlock(Part::fallback).box->isHidden());
    EXPECT_TRUE(view->keyringNotice()->isHidden());
    EXPECT_TRUE(answer.keyChoice.row->isHidden()) << "with a keyring there is nothing to choose";
    EXPECT_EQ(view->pathLabel()->text(), QStringLiteral("/home/candidate/.config/Interview Tessary/config.json"));
    EXPECT_TRUE(view->saveButton()->isDefault());

    // The local preset fills the address and needs no key.
    answer.preset->setCurrentIndex(1);
    emit answer.preset->activated(1);
    EXPECT_EQ(answer.address->text(), QStringLiteral("http://127.0.0.1:11434/v1"));
    EXPECT_FALSE(answer.localServer->isHidden());
    answer.localServer->setCurrentIndex(1);
    emit answer.localServer->activated(1);
    EXPECT_EQ(answer.address->text(), QStringLiteral("http://127.0.0.1:8080/v1"));
    EXPECT_TRUE(answer.model->currentText().isEmpty()) << "another server lists other models";
}

TEST_F(ServicesViewTest, RefreshFillsTheModelsTheServerListsOrLetsTheUserTypeOne)
{
    struct Case {
        const char* what;
        ServiceProbe::ModelList list;
        QStringList items;
        QString line;
        bool isError;
    };
    const Case cases[] = {
        { "a list", { { QStringLiteral("gpt-a"), QStringLiteral("gpt-b") }, std::nullopt },
            { QStringLiteral("gpt-a"), QStringLiteral("gpt-b") }, QStringLiteral("The server lists 2 models."), false },
        { "an empty list", { {}, std::nullopt }, {}, QStringLiteral("The server lists no models: type the model's name."),
            false },
        { "no list", { {}, QStringLiteral("This server does not list its models.") }, {},
            QStringLiteral("This server does not list its models. Type the model's name instead."), true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        modelList = c.list;
        document = {};
        auto view = open();
        const auto& answer = view->modelBlock(Part::answer);
        answer.key->setText(QStringLiteral("sk-typed-key"));
        QTest::mouseClick(answer.refresh, Qt::LeftButton);
        ASSERT_TRUE(waitForLine(answer.listLine, {}));
        EXPECT_EQ(answer.listLine->text(), c.line);
        EXPECT_EQ(colorOf(answer.listLine) == ViewStyle::primaryLabel(), !c.isError);
        QStringList items;
        for (int i = 0; i < answer.model->count(); ++i)
            items << answer.model->itemText(i);
        EXPECT_EQ(items, c.items);
        EXPECT_EQ(answer.model->currentText(), c.items.value(0));
        ASSERT_FALSE(calls_->listed.isEmpty());
        EXPECT_EQ(calls_->listed.last().first, QUrl(QStringLiteral("https://api.openai.com/v1")));
        EXPECT_EQ(calls_->listed.last().second, Secret(QStringLiteral("sk-typed-key")));

        // Whatever the list, the field takes a name typed in.
        ASSERT_TRUE(answer.model->isEditable());
        answer.model->setEditText(QString());
        QTest::keyClicks(answer.model->lineEdit(), QStringLiteral("my-model"));
        EXPECT_EQ(view->form().answer.model, QStringLiteral("my-model"));
    }
}

TEST_F(ServicesViewTest, EachTestShowsItsSentenceInTheColourOfItsOutcome)
{
    const ServiceProbe::Outcome outcomes[] = {
        { true, QStringLiteral("Answered in 412 ms") },
        { false, QStringLiteral("The server refused the key (401).") },
        { true, QStringLiteral("Connected") },
        { false, QStringLiteral("No server answers at that address.") },
    };
    for (const ServiceProbe::Outcome& outcome : outcomes) {
        SCOPED_TRACE(outcome.sentence.toStdString());
        modelOutcome = outcome;
        speechOutcome = outcome;
        auto view = open();
        const auto& a = view->modelBlock(Part::answer);
        const auto& s = view->speechBlock(Speech::primary);
        QTest::mouseClick(a.test, Qt::LeftButton);
        QTest::mouseClick(s.test, Qt::LeftButton);
        for (QLabel* line : { a.testLine, s.testLine }) {
            ASSERT_TRUE(waitForLine(line, QStringLiteral("Testing…")));
            EXPECT_EQ(line->text(), outcome.sentence);
            EXPECT_EQ(colorOf(line) == ViewStyle::primaryLabel(), outcome.ok);
        }
        EXPECT_TRUE(a.spinner->isHidden());
        EXPECT_TRUE(a.test->isEnabled());
    }

    // The checks went out with the fields and the stored keys, resolved off the main thread.
    ASSERT_FALSE(calls_->models.isEmpty());
    const LLMConfig& model = calls_->models.last();
    EXPECT_EQ(model.baseURL, QUrl(QStringLiteral("https://api.openai.com/v1")));
    EXPECT_EQ(model.model, QStringLiteral("gpt-test"));
    EXPECT_EQ(model.apiKey, Secret(QStringLiteral("resolved:keyring:llm")));
    ASSERT_FALSE(calls_->speeches.isEmpty());
    const STTConfig& stt = calls_->speeches.last();
    EXPECT_EQ(stt.provider, STTProvider::deepgram);
    EXPECT_EQ(stt.apiKey, Secret(QStringLiteral("resolved:env:DEEPGRAM_API_KEY")));
    EXPECT_EQ(stt.language, QStringLiteral("en"));
    EXPECT_FALSE(stt.url);
}

TEST_F(ServicesViewTest, SaveStoresTheTypedKeyAndWritesTheDocumentWithOnlyTheReference)
{
    auto view = open();
    QSignalSpy saved(view.get(), &ServicesView::saved);
    const auto& answer = view->modelBlock(Part::answer);
    answer.key->setText(QStringLiteral("sk-new-key-0123456789"));
    view->secondSpeechSwitch()->setChecked(true);
    const auto& second = view->speechBlock(Speech::second);
    EXPECT_FALSE(second.box->isHidden());
    second.provider->setCurrentIndex(3);
    emit second.provider->activated(3);
    EXPECT_FALSE(second.address->isHidden());
    second.address->setText(QStringLiteral("ws://127.0.0.1:9000/v1/listen"));

    QTest::mouseClick(view->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() == 1; }, 5000)) << view->saveLine()->text().toStdString();

    ASSERT_EQ(calls_->stored.size(), 1);
    EXPECT_EQ(calls_->stored.at(0), std::make_pair(QStringLiteral("llm"), QStringLiteral("sk-new-key-0123456789")));
    ASSERT_EQ(calls_->written.size(), 1);
    EXPECT_EQ(calls_->written.at(0), json(R"({
        "my_note": "kept",
        "llm": { "base_url": "https://api.openai.com/v1", "model": "gpt-test", "api_key": "keyring:llm",
                 "temperature": 0.2 },
        "question_detection": { "mode": "heuristic", "sensitivity": 0.7 },
        "stt": [ { "provider": "deepgram", "api_key": "env:DEEPGRAM_API_KEY", "language": "en" },
                 { "provider": "deepgram", "url": "ws://127.0.0.1:9000/v1/listen" } ],
        "context": { "role": "SRE" }
    })")) << QJsonDocument(calls_->written.at(0)).toJson().toStdString();
    EXPECT_EQ(view->saveLine()->text(), QStringLiteral("Saved."));
    EXPECT_TRUE(answer.key->text().isEmpty());
    EXPECT_EQ(answer.key->placeholderText(), QStringLiteral("Stored in the keyring"));
}

TEST_F(ServicesViewTest, AFailedSaveSaysWhyAndWritesNothing)
{
    struct Case {
        const char* what;
        std::function<void(ServicesViewTest&, ServicesView&)> arrange;
        QString line;
        bool storedKey;
    };
    const Case cases[] = {
        { "the write fails",
            [](ServicesViewTest& t, ServicesView&) {
                t.writeFailure = QStringLiteral(
                    "Could not write /home/candidate/.config/Interview Tessary/config.json: Permission denied");
            },
            QStringLiteral("Could not write /home/candidate/.config/Interview Tessary/config.json: Permission denied"),
            true },
        { "the file no longer reads",
            [](ServicesViewTest& t, ServicesView&) {
                t.readFailure = ConfigError::invalidJSON(QStringLiteral("syntax error or invalid structure"));
            },
            QStringLiteral("Nothing was saved: the configuration file could not be read. The configuration is not "
                           "valid JSON: syntax error or invalid structure"),
            false },
        { "the keyring refuses the key",
            [](ServicesViewTest& t, ServicesView&) { t.storeFailure = QStringLiteral("The keyring stayed locked."); },
            QStringLiteral("Nothing was saved: a key could not be stored. The keyring stayed locked."), false },
        { "a field is missing",
            [](ServicesViewTest&, ServicesView& view) {
                view.modelBlock(Part::answer).model->setEditText(QString());
                view.modelBlock(Part::answer).address->setText(QStringLiteral("api.openai.com"));
            },
            QStringLiteral("Answer model: a URL with scheme http/https and a host is expected\n"
                           "Answer model: choose a model."),
            false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls_ = std::make_shared<Calls>();
        readFailure.reset();
        writeFailure.reset();
        storeFailure.reset();
        auto view = open();
        QSignalSpy saved(view.get(), &ServicesView::saved);
        view->modelBlock(Part::answer).key->setText(QStringLiteral("sk-new-key-0123456789"));
        c.arrange(*this, *view);
        QTest::mouseClick(view->saveButton(), Qt::LeftButton);
        ASSERT_TRUE(QTest::qWaitFor([&] { return view->saveLine()->text() == c.line; }, 5000))
            << view->saveLine()->text().toStdString();
        EXPECT_NE(colorOf(view->saveLine()), ViewStyle::primaryLabel());
        EXPECT_TRUE(calls_->written.isEmpty());
        EXPECT_EQ(saved.count(), 0);
        EXPECT_EQ(!calls_->stored.isEmpty(), c.storedKey);
        EXPECT_TRUE(view->saveButton()->isEnabled());
        EXPECT_EQ(view->modelBlock(Part::answer).key->text(), QStringLiteral("sk-new-key-0123456789"))
            << "the typed key stays for another try";
    }
}

TEST_F(ServicesViewTest, WithoutAKeyringEachKeyGoesToAFileOrAnEnvironmentVariable)
{
    keyringProblem = QStringLiteral("No keyring runs on this desktop.");
    document = {};
    auto view = open();
    EXPECT_FALSE(view->keyringNotice()->isHidden());
    EXPECT_TRUE(view->keyringNotice()->text().startsWith(QStringLiteral("No keyring runs on this desktop. ")));

    const auto& answer = view->modelBlock(Part::answer);
    answer.model->setEditText(QStringLiteral("gpt-test"));
    ASSERT_FALSE(answer.keyChoice.row->isHidden());
    answer.key->setText(QStringLiteral("sk-answer-0123456789"));
    const auto& speech = view->speechBlock(Speech::primary);
    speech.keyChoice.where->setCurrentIndex(1);
    emit speech.keyChoice.where->activated(1);
    EXPECT_FALSE(speech.key->isEnabled()) << "the key is the variable's";
    ASSERT_FALSE(speech.keyChoice.variable->isHidden());
    speech.keyChoice.variable->setText(QStringLiteral("DEEPGRAM_API_KEY"));
    EXPECT_EQ(speech.keyChoice.note->text(),
        QStringLiteral("Set DEEPGRAM_API_KEY to the key before you start Interview Tessary."));

    QSignalSpy saved(view.get(), &ServicesView::saved);
    QTest::mouseClick(view->saveButton(), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return saved.count() == 1; }, 5000)) << view->saveLine()->text().toStdString();
    EXPECT_TRUE(calls_->stored.isEmpty());
    ASSERT_EQ(calls_->written.size(), 1);
    const QJsonObject written = calls_->written.at(0);
    EXPECT_EQ(written.value(QStringLiteral("llm")).toObject().value(QStringLiteral("api_key")).toString(),
        QStringLiteral("file:/home/candidate/.config/Interview Tessary/keys/llm"));
    EXPECT_EQ(written.value(QStringLiteral("stt")).toObject().value(QStringLiteral("api_key")).toString(),
        QStringLiteral("env:DEEPGRAM_API_KEY"));
    EXPECT_EQ(view->saveLine()->text(),
        QStringLiteral("Saved. Set DEEPGRAM_API_KEY to its key before you start Interview Tessary."));
    EXPECT_EQ(answer.key->placeholderText(),
        QStringLiteral("From file /home/candidate/.config/Interview Tessary/keys/llm"));
}

} // namespace
} // namespace tessary::test
