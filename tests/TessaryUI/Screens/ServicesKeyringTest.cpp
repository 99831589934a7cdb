// The Services page with its real hooks against a real Secret Service: Save keeps the typed key in the
// keyring and only its reference in the file, the file as the program reads it at start resolves the key, and
// a key changed later is the one read from then on.
#include "TessaryUI/Screens/ServicesView.h"

#include "Config/Keyring.h"
#include "Config/UserConfiguration.h"
#include "support/PrivateKeyring.h"
#include "support/TempDir.h"

#include <QComboBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

#include <iostream>
#include <memory>

#include <sys/stat.h>

namespace tessary::test {
namespace {

const QString answerKey = QStringLiteral("sk-page-answer-4f0e2c9b71d3");
const QString changedKey = QStringLiteral("sk-page-changed-8a71c0d25e44");
const QString speechKey = QStringLiteral("dg-page-speech-1b2c3d4e5f60");

class ServicesKeyringTest : public TempDirTest {
protected:
    static void SetUpTestSuite()
    {
        skip() = PrivateKeyring::missing().toStdString();
        if (!skip().empty())
            return;
        keyring() = std::make_unique<PrivateKeyring>();
        failure() = keyring()->start();
    }
    static void TearDownTestSuite() { keyring().reset(); }

    void SetUp() override
    {
        if (!skip().empty())
            GTEST_SKIP() << skip();
        ASSERT_TRUE(failure().isEmpty()) << failure().toStdString();
        TempDirTest::SetUp();
        saved_ = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(path(QStringLiteral("config"))));
    }
    void TearDown() override
    {
        if (skip().empty())
            qputenv("XDG_CONFIG_HOME", saved_);
    }

    static std::unique_ptr<PrivateKeyring>& keyring()
    {
        static std::unique_ptr<PrivateKeyring> value;
        return value;
    }
    static QString& failure()
    {
        static QString value;
        return value;
    }
    static std::string& skip()
    {
        static std::string value;
        return value;
    }

    // The page with its real hooks, once it has read the file and asked the keyring.
    std::unique_ptr<ServicesView> openPage()
    {
        auto view = std::make_unique<ServicesView>(ServicesView::Hooks::real());
        EXPECT_TRUE(QTest::qWaitFor([&] { return view->isLoaded(); }, 20000)) << "the page never loaded";
        return view;
    }

    // Save, and whether it said so.
    bool save(ServicesView& view)
    {
        QSignalSpy saved(&view, &ServicesView::saved);
        QTest::mouseClick(view.saveButton(), Qt::LeftButton);
        const bool done = QTest::qWaitFor([&] { return saved.count() == 1; }, 20000);
        EXPECT_TRUE(done) << view.saveLine()->text().toStdString();
        return done;
    }

    QByteArray saved_;
};

TEST_F(ServicesKeyringTest, SaveKeepsTheKeysInTheKeyringAndOnlyTheirReferencesInTheFile)
{
    {
        auto view = openPage();
        ASSERT_TRUE(view->keyringNotice()->isHidden()) << view->keyringNotice()->text().toStdString();
        const auto& answer = view->modelBlock(ServicesView::ModelPart::answer);
        answer.address->setText(QStringLiteral("https://models.example.org/v1"));
        answer.model->setEditText(QStringLiteral("their-model"));
        answer.key->setText(answerKey);
        const auto& speech = view->speechBlock(ServicesView::SpeechPart::primary);
        speech.key->setText(speechKey);
        ASSERT_TRUE(save(*view));
    }

    // The keyring holds the items under the program's schema.
    if (PrivateKeyring::hasSecretTool()) {
        const QString llm = keyring()->search(Keyring::nameAttribute, QStringLiteral("llm"));
        std::cout << "[keyring] secret-tool search --all name llm:\n" << llm.toStdString() << std::endl;
        EXPECT_TRUE(llm.contains(QStringLiteral("secret = ") + answerKey)) << "the answer model's key is stored";
        EXPECT_TRUE(llm.contains(QStringLiteral("schema = ") + Keyring::schemaName));
        EXPECT_TRUE(keyring()->search(Keyring::nameAttribute, QStringLiteral("stt"))
                        .contains(QStringLiteral("secret = ") + speechKey));
    }

    // The file: the user's alone, the references only.
    const QString file = UserConfiguration::path();
    QFile bytes(file);
    ASSERT_TRUE(bytes.open(QIODevice::ReadOnly));
    const QByteArray text = bytes.readAll();
    EXPECT_FALSE(text.contains(answerKey.toUtf8()));
    EXPECT_FALSE(text.contains(speechKey.toUtf8()));
    EXPECT_TRUE(text.contains("\"keyring:llm\"")) << text.toStdString();
    std::cout << "[keyring] " << file.toStdString() << ":\n" << text.toStdString() << std::endl;
    EXPECT_TRUE(text.contains("\"keyring:stt\"")) << text.toStdString();
    struct stat st { };
    ASSERT_EQ(::stat(QFile::encodeName(file).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // As the program reads it at start.
    const KeyringLookup lookup = [](const QString& name) { return Keyring::lookup(name); };
    const AppConfig config = UserConfiguration::load(file, {}, lookup);
    ASSERT_TRUE(config.llm.apiKey);
    EXPECT_TRUE(config.llm.apiKey->value() == answerKey);
    ASSERT_TRUE(config.stt && config.stt->apiKey);
    EXPECT_TRUE(config.stt->apiKey->value() == speechKey);
    EXPECT_TRUE(config.warnings.isEmpty()) << config.warnings.join(u'|').toStdString();

    // A key changed on the page is the one read from then on; the field left empty keeps the other.
    {
        auto view = openPage();
        const auto& answer = view->modelBlock(ServicesView::ModelPart::answer);
        EXPECT_TRUE(answer.key->text().isEmpty()) << "a stored key is never shown";
        answer.key->setText(changedKey);
        ASSERT_TRUE(save(*view));
    }
    const AppConfig changed = UserConfiguration::load(file, {}, lookup);
    ASSERT_TRUE(changed.llm.apiKey);
    EXPECT_TRUE(changed.llm.apiKey->value() == changedKey);
    ASSERT_TRUE(changed.stt && changed.stt->apiKey);
    EXPECT_TRUE(changed.stt->apiKey->value() == speechKey);
}

} // namespace
} // namespace tessary::test
