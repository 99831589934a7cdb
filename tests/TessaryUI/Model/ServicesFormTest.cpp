#include "TessaryUI/Model/ServicesForm.h"

#include "support/TempDir.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace tessary {
namespace {

// A parse error is recorded as a failure together with the text, but the test goes on with an
// empty object, because EXPECT does not stop it. The text must hold an object at the top: a list
// would come back as an empty object without any failure.
QJsonObject json(const char* text)
{
    QJsonParseError error {};
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray(text), &error);
    EXPECT_EQ(error.error, QJsonParseError::NoError) << error.errorString().toStdString() << "\n" << text;
    return document.object();
}

std::string printed(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Indented).toStdString();
}

// The address test of the service checks, as far as the form relies on it.
std::optional<QString> addressProblem(const QString& text, const QStringList& schemes)
{
    // Strict mode rejects malformed text where the tolerant mode would try to correct it. An
    // address without a scheme, such as api.openai.com/v1, still parses as a relative URL, so the
    // tests of scheme and host below are what turn it down.
    const QUrl url(text, QUrl::StrictMode);
    if (url.isValid() && schemes.contains(url.scheme().toLower()) && !url.host().isEmpty())
        return std::nullopt;
    // The schemes are joined in the order given, so a list of http and https reads "http/https".
    // The sentences expected by the save test contain this text word for word, so the two must
    // change together.
    return QStringLiteral("a URL with scheme %1 and a host is expected").arg(schemes.join(QLatin1Char('/')));
}

// Written by hand, with everything the page shows and much it does not.
const char* const handWritten[] = {
    R"({
        "my_note": "written by hand",
        "llm": { "base_url": "https://api.openai.com/v1", "model": "gpt-test", "api_key": "keyring:llm",
                 "api": "responses", "temperature": 0.2, "extra_headers": { "X-Team": "blue" } },
        "llm_fallback": { "base_url": "http://127.0.0.1:8080/v1", "model": "local-small",
                          "first_token_timeout_seconds": 5 },
        "question_detection": { "mode": "llm", "sensitivity": 0.8, "sources": "both",
                                "llm": { "base_url": "https://classifier.example/v1", "model": "c1",
                                         "api_key": "env:CLASSIFIER_KEY", "max_tokens": 16 } },
        "stt": [ { "provider": "deepgram", "api_key": "keyring:stt", "language": "en", "my_note": 1 },
                 { "provider": "soniox", "api_key": "file:~/keys/soniox", "model": "stt-rt" } ],
        "context": { "role": "Backend engineer", "max_images": 1 },
        "persistence": { "enabled": true, "retention_days": 30 },
        "window": { "always_on_top": false }
    })",
    R"({
        "llm": { "base_url": "http://127.0.0.1:11434/v1", "model": "llama3" },
        "question_detection": { "mode": "llm" },
        "stt": { "provider": "deepgram", "url": "ws://127.0.0.1:9000/v1/listen", "api_key": "env:STT_KEY" },
        "backend": { "base_url": "https://backend.example" }
    })",
    R"({
        "llm": { "base_url": "http://10.0.0.5:8000/v1", "model": "mixtral", "api_key": "sk-hand-written-literal-key" },
        "question_detection": { "mode": "heuristic", "sensitivity": 0.3, "sources": "microphone" },
        "stt": [ { "provider": "openai_realtime", "api_key": "file:/etc/keys/openai", "model": "rt-1",
                   "language": "de" } ],
        "turn_detection": { "pause_seconds": 0.9 }
    })",
};

TEST(ServicesFormTest, AHandWrittenDocumentComesBackUnchanged)
{
    // JSON objects compare by their members, so the order of keys in the text does not matter,
    // while the order inside the stt list does.
    for (const char* text : handWritten) {
        const QJsonObject document = json(text);
        const ServicesForm form = ServicesForm::fromDocument(document);
        // The document the form was read from is passed in again as the base, which is how entries
        // the page does not manage, such as window or backend, can be carried over.
        EXPECT_EQ(form.toDocument(document), document) << printed(form.toDocument(document));
        // And the form read back from what it wrote is the same form.
        EXPECT_EQ(ServicesForm::fromDocument(form.toDocument(document)), form) << text;
    }
}

TEST(ServicesFormTest, ReadsEveryFieldThePageShowsWithKeysAsReferences)
{
    // The first document has a fallback, a model for the detector and two speech services, so it
    // fills each optional part of the form at once.
    const ServicesForm form = ServicesForm::fromDocument(json(handWritten[0]));
    EXPECT_EQ(form.answer.preset, ModelSection::Preset::openAI);
    EXPECT_EQ(form.answer.model, QStringLiteral("gpt-test"));
    EXPECT_EQ(form.answer.key.reference, QStringLiteral("keyring:llm"));
    // What the document holds goes into reference. The typed text is for what is entered on the
    // page and stays empty after reading, which is how storeKeys can tell that there is no new
    // key.
    EXPECT_TRUE(form.answer.key.typed.isEmpty());
    EXPECT_EQ(form.answer.api, LLMAPI::responses);
    EXPECT_EQ(form.answer.extraHeaders.value(QStringLiteral("X-Team")), QStringLiteral("blue"));
    // ASSERT and not EXPECT, because the next lines dereference the optional and must not run when
    // it is empty.
    ASSERT_TRUE(form.fallback);
    EXPECT_EQ(form.fallback->preset, ModelSection::Preset::local);
    // The loopback address makes the preset local, and the port picks the server: 8080 is
    // llama.cpp, 11434 is Ollama.
    EXPECT_EQ(form.fallback->localServer, ModelSection::LocalServer::llamaCpp);
    EXPECT_EQ(form.detection, ServicesForm::Detection::ownModel);
    EXPECT_EQ(form.detectionModel.preset, ModelSection::Preset::other);
    // The reference env:CLASSIFIER_KEY is taken apart: the prefix selects the environment as the
    // place of the key, and only the name after it goes into variable.
    EXPECT_EQ(form.detectionModel.key.without, KeyField::Without::environment);
    EXPECT_EQ(form.detectionModel.key.variable, QStringLiteral("CLASSIFIER_KEY"));
    EXPECT_EQ(form.speech.provider, SpeechSection::Provider::deepgram);
    EXPECT_EQ(form.speech.language, QStringLiteral("en"));
    ASSERT_TRUE(form.secondSpeech);
    EXPECT_EQ(form.secondSpeech->provider, SpeechSection::Provider::soniox);
    EXPECT_EQ(form.secondSpeech->key.reference, QStringLiteral("file:~/keys/soniox"));
    EXPECT_EQ(form.secondSpeech->model, QStringLiteral("stt-rt"));

    const ServicesForm compatible = ServicesForm::fromDocument(json(handWritten[1]));
    // Mode "llm" without an llm section of its own means that the detector shares the answer
    // model. With such a section, as in the first document, the result is ownModel.
    EXPECT_EQ(compatible.detection, ServicesForm::Detection::answerModel);
    EXPECT_EQ(compatible.speech.provider, SpeechSection::Provider::compatible);
    EXPECT_EQ(compatible.speech.url, QStringLiteral("ws://127.0.0.1:9000/v1/listen"));
    // Here stt is a single object and not a list, so there is one service and the second stays
    // unset.
    EXPECT_FALSE(compatible.secondSpeech);
}

TEST(ServicesFormTest, TellsThePresetFromTheAddress)
{
    // The server is compared only in rows with the local preset. In the other rows it merely fills
    // the field.
    struct Case {
        const char* address;
        ModelSection::Preset preset;
        ModelSection::LocalServer server;
    };
    using P = ModelSection::Preset;
    using S = ModelSection::LocalServer;
    // Blanks around the address and a slash at its end make no difference, but the port does: 8081
    // on the loopback address is no known local server and counts as other. An empty address is
    // other as well, unlike a document without an llm section, which starts with the OpenAI
    // preset.
    const Case cases[] = {
        { "https://api.openai.com/v1", P::openAI, S::ollama },
        { " https://api.openai.com/v1/ ", P::openAI, S::ollama },
        { "http://127.0.0.1:11434/v1", P::local, S::ollama },
        { "http://127.0.0.1:8080/v1/", P::local, S::llamaCpp },
        { "http://127.0.0.1:8081/v1", P::other, S::ollama },
        { "https://router.example/api/v1", P::other, S::ollama },
        { "", P::other, S::ollama },
    };
    for (const Case& c : cases) {
        // Only the address is set, so the preset cannot come from a model name or a key.
        QJsonObject document { { QStringLiteral("llm"), QJsonObject { { QStringLiteral("base_url"), c.address } } } };
        const ModelSection answer = ServicesForm::fromDocument(document).answer;
        EXPECT_EQ(answer.preset, c.preset) << c.address;
        if (c.preset == P::local) {
            EXPECT_EQ(answer.localServer, c.server) << c.address;
        }
    }
}

TEST(ServicesFormTest, ANewUserGetsTheSectionsThePageManagesAndDetectionDefaults)
{
    // An empty document still gives a form to start from: the OpenAI preset with its address
    // filled in, and the model left for the user to choose.
    ServicesForm form = ServicesForm::fromDocument({});
    EXPECT_EQ(form.answer.preset, ModelSection::Preset::openAI);
    EXPECT_EQ(form.answer.baseURL, QStringLiteral("https://api.openai.com/v1"));
    EXPECT_TRUE(form.answer.model.isEmpty()) << "no model name is built in";
    // Assigning a fresh section replaces all of the old one, model and key included, so the model
    // has to be set after this line and not before.
    form.answer = ModelSection::fresh(ModelSection::Preset::local, ModelSection::LocalServer::ollama);
    // The blanks must be gone from the written document, which is expected to hold "qwen".
    form.answer.model = QStringLiteral(" qwen ");
    form.speech.provider = SpeechSection::Provider::soniox;
    form.speech.key.reference = QStringLiteral("env:SONIOX_API_KEY");
    form.speech.language = QStringLiteral("en");

    // The local server has no key, so no api_key is written, not even an empty one. The three
    // detection values appear because the document had no such section; a section that is already
    // there keeps just the entries it has, as the cases further down show.
    EXPECT_EQ(form.toDocument({}), json(R"({
        "llm": { "base_url": "http://127.0.0.1:11434/v1", "model": "qwen" },
        "question_detection": { "mode": "heuristic", "sensitivity": 0.5, "sources": "system" },
        "stt": { "provider": "soniox", "api_key": "env:SONIOX_API_KEY", "language": "en" }
    })")) << printed(form.toDocument({}));
}

// Each section's key, typed on the page, where Save puts it and under which name.
struct KeyPlace {
    // Passed to the store callback, and written to the document after "keyring:". It is not
    // derived from the path: the second speech service is named stt_fallback but sits at index 1
    // of stt.
    QString name;
    QStringList path; // in the document; a number is a list index
    // Gives a reference into the form it is called with, so a test can set the typed text and
    // later see that it was cleared. For the fallback and the second speech service it
    // dereferences an optional, which must be set in that form.
    std::function<KeyField&(ServicesForm&)> field;
};

// Walks down one step at a time. A step that parses as a number indexes a list, and anything else
// looks up a member, so stt, 1, api_key reaches the key of the second speech service. A missing
// member or an index past the end gives an undefined value and no crash; its toString() is empty,
// so a comparison with the expected reference fails as it should. Members whose names are numbers
// cannot be reached.
QJsonValue at(const QJsonObject& document, const QStringList& path)
{
    QJsonValue value = document;
    for (const QString& step : path) {
        bool isIndex = false;
        const int index = step.toInt(&isIndex);
        value = isIndex ? value.toArray().at(index) : value.toObject().value(step);
    }
    return value;
}

// Builds on the first document because it contains all the sections that keyPlaces() points into,
// including the two optional ones.
ServicesForm everySection()
{
    ServicesForm form = ServicesForm::fromDocument(json(handWritten[0]));
    // In the document the fallback is a local server, which can do without a key. With the OpenAI
    // preset it is a section that needs one.
    form.fallback->preset = ModelSection::Preset::openAI;
    return form;
}

// The order matters: the test below compares the entries by index with the calls that storeKeys
// makes. Indexes 0 and 1 in the paths suppose that stt is written as a list, so the form needs a
// second speech service.
const QList<KeyPlace>& keyPlaces()
{
    static const QList<KeyPlace> places {
        { QStringLiteral("llm"), { QStringLiteral("llm"), QStringLiteral("api_key") },
            [](ServicesForm& f) -> KeyField& { return f.answer.key; } },
        { QStringLiteral("llm_fallback"), { QStringLiteral("llm_fallback"), QStringLiteral("api_key") },
            [](ServicesForm& f) -> KeyField& { return f.fallback->key; } },
        { QStringLiteral("question_detection.llm"),
            { QStringLiteral("question_detection"), QStringLiteral("llm"), QStringLiteral("api_key") },
            [](ServicesForm& f) -> KeyField& { return f.detectionModel.key; } },
        { QStringLiteral("stt"), { QStringLiteral("stt"), QStringLiteral("0"), QStringLiteral("api_key") },
            [](ServicesForm& f) -> KeyField& { return f.speech.key; } },
        { QStringLiteral("stt_fallback"), { QStringLiteral("stt"), QStringLiteral("1"), QStringLiteral("api_key") },
            [](ServicesForm& f) -> KeyField& { return f.secondSpeech->key; } },
    };
    return places;
}

// The section's name is part of the key, for example sk-typed-llm-7f3a9c21d84e, so a key stored
// under another section's name does not go unnoticed.
QString typedKey(const QString& name)
{
    return QStringLiteral("sk-typed-%1-7f3a9c21d84e").arg(name);
}

TEST(ServicesFormTest, TypedKeysGoToTheKeyringAndOnlyTheirReferencesIntoTheDocument)
{
    ServicesForm form = everySection();
    for (const KeyPlace& place : keyPlaces())
        place.field(form).typed = QStringLiteral("  %1\n").arg(typedKey(place.name)); // pasted with a line break

    // Keeps the calls in the order they arrive, since both the names and their order are checked.
    QList<std::pair<QString, QString>> stored;
    // The first callback stores in the keyring, the second writes a key file and returns its path.
    // Only the first may be called here.
    form.storeKeys([&](const QString& name, const QString& key) { stored.append({ name, key }); },
        [](const QString&, const QString&) -> QString {
            ADD_FAILURE() << "no key file while there is a keyring";
            return {};
        });
    // Has to come after storeKeys, which by then has put a reference in the place of each typed
    // key.
    const QJsonObject document = form.toDocument(json(handWritten[0]));

    // The whole serialized document is searched, so a key that slipped into some other entry would
    // be found as well.
    const QByteArray bytes = QJsonDocument(document).toJson();
    // The loop uses the index of a stored key to look up its place, so the two lists must have the
    // same length before it starts.
    ASSERT_EQ(stored.size(), keyPlaces().size());
    for (qsizetype i = 0; i < stored.size(); ++i) {
        const KeyPlace& place = keyPlaces().at(i);
        EXPECT_EQ(stored.at(i).first, place.name);
        EXPECT_EQ(stored.at(i).second, typedKey(place.name)) << "stored without the blanks around it";
        EXPECT_EQ(at(document, place.path).toString(), QStringLiteral("keyring:") + place.name);
        EXPECT_FALSE(bytes.contains(typedKey(place.name).toUtf8())) << bytes.toStdString();
        // An emptied field leaves nothing for another storeKeys to store again.
        EXPECT_TRUE(place.field(form).typed.isEmpty());
    }
}

TEST(ServicesFormTest, AnEmptyKeyFieldKeepsTheReferenceTheDocumentHolds)
{
    // One reference of each kind a document may hold, the last being a key written straight into
    // the document.
    const QString references[] = { QStringLiteral("keyring:llm"), QStringLiteral("env:MY_KEY"),
        QStringLiteral("file:~/.config/keys/openai"), QStringLiteral("sk-literal-written-by-hand") };
    // Without a keyring, a keyring: reference is kept just the same. That it cannot be used at the
    // moment is for problems() to say, and writing the document must not drop it.
    for (const bool keyring : { true, false }) {
        for (const QString& reference : references) {
            QJsonObject document = json(handWritten[0]);
            // toObject() returns a copy, so the changed section has to be inserted into the
            // document again.
            QJsonObject llm = document.value(QStringLiteral("llm")).toObject();
            llm.insert(QStringLiteral("api_key"), reference);
            document.insert(QStringLiteral("llm"), llm);

            ServicesForm form = ServicesForm::fromDocument(document);
            form.keyringAvailable = keyring;
            // One counter serves both callbacks, because with nothing typed neither of them may
            // run.
            int calls = 0;
            form.storeKeys([&](const QString&, const QString&) { ++calls; },
                [&](const QString&, const QString&) {
                    ++calls;
                    return QString();
                });
            EXPECT_EQ(calls, 0);
            EXPECT_EQ(at(form.toDocument(document), { QStringLiteral("llm"), QStringLiteral("api_key") }).toString(),
                reference)
                << reference.toStdString() << (keyring ? " with" : " without") << " a keyring";
        }
    }
}

TEST(ServicesFormTest, WithoutAKeyringKeysGoToKeyFilesOrEnvironmentVariables)
{
    ServicesForm form = ServicesForm::fromDocument({});
    form.keyringAvailable = false;
    form.answer.model = QStringLiteral("gpt-test");
    form.answer.key.typed = QStringLiteral("sk-answer-key-0123456789");
    // The two sections take the two ways to keep a key without a keyring: the answer key goes
    // through the file callback, and for the speech key just the name of a variable is written.
    form.answer.key.without = KeyField::Without::file;
    // A key is typed here although the section is set to a variable. It must end up neither in a
    // file nor in the document, which the count of files and the search at the end check.
    form.speech.key.typed = QStringLiteral("dg-speech-key-0123456789");
    form.speech.key.without = KeyField::Without::environment;
    // The blanks around the name are dropped, so the reference becomes env:DEEPGRAM_API_KEY.
    form.speech.key.variable = QStringLiteral(" DEEPGRAM_API_KEY ");

    QList<std::pair<QString, QString>> files;
    form.storeKeys([](const QString&, const QString&) { ADD_FAILURE() << "no keyring to store in"; },
        [&](const QString& name, const QString& key) {
            files.append({ name, key });
            // The path returned here is what the document must hold after "file:", with the space
            // in the folder name left as it is.
            return QStringLiteral("/home/candidate/.config/Interview Tessary/keys/") + name;
        });
    const QJsonObject document = form.toDocument({});

    ASSERT_EQ(files.size(), 1) << "the environment variable's key is the user's to set";
    EXPECT_EQ(files.at(0), std::make_pair(QStringLiteral("llm"), QStringLiteral("sk-answer-key-0123456789")));
    EXPECT_EQ(at(document, { QStringLiteral("llm"), QStringLiteral("api_key") }).toString(),
        QStringLiteral("file:/home/candidate/.config/Interview Tessary/keys/llm"));
    // With a single speech service stt is written as an object, so the path has no index.
    EXPECT_EQ(at(document, { QStringLiteral("stt"), QStringLiteral("api_key") }).toString(),
        QStringLiteral("env:DEEPGRAM_API_KEY"));
    const QByteArray bytes = QJsonDocument(document).toJson();
    // Looking for just the beginning of each key also finds a shortened copy.
    EXPECT_FALSE(bytes.contains("sk-answer-key")) << bytes.toStdString();
    EXPECT_FALSE(bytes.contains("dg-speech-key")) << bytes.toStdString();
}

TEST(ServicesFormTest, SectionsTurnedOnAndOffAreWrittenAndRemoved)
{
    // The document in before is both what the form is read from and the base it is written over.
    // The one in after is complete, so an entry wrongly added or lost fails the case just as a
    // wrong value does.
    struct Case {
        const char* what;
        const char* before;
        std::function<void(ServicesForm&)> change;
        const char* after;
    };
    // Sections that are missing, as in the first case, are written with the defaults of a new
    // user, while an existing detection section that holds only a mode gets nothing added. A list
    // of speech services stays a list when one of its two entries goes.
    const Case cases[] = {
        { "the fallback turned off",
            R"({ "llm": { "base_url": "https://api.openai.com/v1", "model": "m" },
                 "llm_fallback": { "base_url": "http://127.0.0.1:8080/v1", "model": "f" } })",
            [](ServicesForm& f) { f.fallback.reset(); },
            R"({ "llm": { "base_url": "https://api.openai.com/v1", "model": "m" },
                 "question_detection": { "mode": "heuristic", "sensitivity": 0.5, "sources": "system" },
                 "stt": { "provider": "deepgram" } })" },
        { "a second speech service turns one object into a list of two",
            R"({ "llm": { "base_url": "https://api.openai.com/v1", "model": "m" },
                 "question_detection": { "mode": "heuristic" },
                 "stt": { "provider": "deepgram", "api_key": "keyring:stt" } })",
            [](ServicesForm& f) {
                // Only the provider and the address are set, so the new entry has no key, model or
                // language. The first service must move into the list unchanged, with its keyring
                // reference.
                SpeechSection second;
                second.provider = SpeechSection::Provider::compatible;
                second.url = QStringLiteral("ws://127.0.0.1:9000/v1/listen");
                f.secondSpeech = second;
            },
            R"({ "llm": { "base_url": "https://api.openai.com/v1", "model": "m" },
                 "question_detection": { "mode": "heuristic" },
                 "stt": [ { "provider": "deepgram", "api_key": "keyring:stt" },
                          { "provider": "deepgram", "url": "ws://127.0.0.1:9000/v1/listen" } ] })" },
        { "the second speech service turned off",
            R"({ "llm": { "base_url": "https://api.openai.com/v1", "model": "m" },
                 "question_detection": { "mode": "heuristic" },
                 "stt": [ { "provider": "soniox" }, { "provider": "deepgram", "model": "nova" } ] })",
            [](ServicesForm& f) { f.secondSpeech.reset(); },
            R"({ "llm": { "base_url": "https://api.openai.com/v1", "model": "m" },
                 "question_detection": { "mode": "heuristic" },
                 "stt": [ { "provider": "soniox" } ] })" },
        { "rules in place of the detector's own model",
            R"({ "llm": { "base_url": "https://api.openai.com/v1", "model": "m" },
                 "question_detection": { "mode": "llm", "sources": "both",
                                         "llm": { "base_url": "https://c.example/v1", "model": "c" } },
                 "stt": { "provider": "deepgram" } })",
            [](ServicesForm& f) { f.detection = ServicesForm::Detection::rules; },
            R"({ "llm": { "base_url": "https://api.openai.com/v1", "model": "m" },
                 "question_detection": { "mode": "heuristic", "sources": "both" },
                 "stt": { "provider": "deepgram" } })" },
        { "the backend's routes replaced by direct services, the backend section kept",
            R"({ "backend": { "base_url": "https://backend.example" },
                 "llm": { "use_backend": true, "model": "default", "temperature": 0.3 },
                 "stt": { "use_backend": true, "language": "en" } })",
            [](ServicesForm& f) {
                // Setting the model and the provider is all the user does here. Writing must then
                // drop use_backend from both sections and add the direct address, but keep
                // temperature and language, which belong to the sections either way.
                f.answer.model = QStringLiteral("gpt-test");
                f.speech.provider = SpeechSection::Provider::openaiRealtime;
            },
            R"({ "backend": { "base_url": "https://backend.example" },
                 "llm": { "base_url": "https://api.openai.com/v1", "model": "gpt-test", "temperature": 0.3 },
                 "question_detection": { "mode": "heuristic", "sensitivity": 0.5, "sources": "system" },
                 "stt": { "provider": "openai_realtime", "language": "en" } })" },
        { "a compatible server switched back to Deepgram's own",
            R"({ "llm": { "base_url": "https://api.openai.com/v1", "model": "m" },
                 "question_detection": { "mode": "heuristic" },
                 "stt": { "provider": "deepgram", "url": "wss://speech.example/v1/listen" } })",
            [](ServicesForm& f) { f.speech.provider = SpeechSection::Provider::deepgram; },
            R"({ "llm": { "base_url": "https://api.openai.com/v1", "model": "m" },
                 "question_detection": { "mode": "heuristic" },
                 "stt": { "provider": "deepgram" } })" },
    };
    for (const Case& c : cases) {
        // Names the case in each failure below, including a parse error reported from inside
        // json().
        SCOPED_TRACE(c.what);
        const QJsonObject before = json(c.before);
        ServicesForm form = ServicesForm::fromDocument(before);
        c.change(form);
        // Leaving an option must also remove what belonged to it. Rules drop the detector's llm
        // section but keep "sources", and Deepgram's own service drops the url, since a document
        // with a url would be read as a compatible server again.
        const QJsonObject written = form.toDocument(before);
        EXPECT_EQ(written, json(c.after)) << printed(written);
    }
}

TEST(ServicesFormTest, SaysWhatKeepsTheFormFromBeingSaved)
{
    // A form with just enough in it to be saved. One key is a reference and the other is typed, so
    // the case with nothing missing shows that either counts as a key.
    const auto valid = [] {
        ServicesForm form = ServicesForm::fromDocument({});
        form.answer.model = QStringLiteral("gpt-test");
        form.answer.key.reference = QStringLiteral("keyring:llm");
        form.speech.key.typed = QStringLiteral("dg-key");
        return form;
    };
    // The sentences are the complete list in its order, and an empty list means that the form can
    // be saved.
    struct Case {
        const char* what;
        std::function<void(ServicesForm&)> change;
        QStringList sentences;
    };
    const Case cases[] = {
        { "nothing missing", [](ServicesForm&) {}, {} },
        { "an address without a scheme",
            [](ServicesForm& f) { f.answer.baseURL = QStringLiteral("api.openai.com/v1"); },
            { QStringLiteral("Answer model: a URL with scheme http/https and a host is expected") } },
        { "no model", [](ServicesForm& f) { f.answer.model = QStringLiteral("  "); },
            { QStringLiteral("Answer model: choose a model.") } },
        { "no key for OpenAI", [](ServicesForm& f) { f.answer.key = {}; },
            { QStringLiteral("Answer model: enter the API key.") } },
        { "no key for a local server", [](ServicesForm& f) {
             // A fresh section has no model, which would bring a sentence of its own. Putting the
             // model back leaves the missing key as the only difference.
             const QString model = f.answer.model;
             f.answer = ModelSection::fresh(ModelSection::Preset::local, ModelSection::LocalServer::llamaCpp);
             f.answer.model = model;
         },
            {} },
        { "no key for Deepgram", [](ServicesForm& f) { f.speech.key = {}; },
            { QStringLiteral("Speech-to-text: enter the API key.") } },
        { "a compatible speech server without a key but with a host-less address",
            [](ServicesForm& f) {
                // A compatible server may go without a key, so clearing it adds no sentence and
                // only the address is reported.
                f.speech.provider = SpeechSection::Provider::compatible;
                f.speech.key = {};
                // This parses as a URL with the scheme "localhost" and the path "9000", so it has
                // neither an accepted scheme nor a host.
                f.speech.url = QStringLiteral("localhost:9000");
            },
            { QStringLiteral("Speech-to-text: a URL with scheme ws/wss/http/https and a host is expected") } },
        { "a fallback without a model or a key",
            [](ServicesForm& f) { f.fallback = ModelSection::fresh(); },
            { QStringLiteral("Fallback model: choose a model."), QStringLiteral("Fallback model: enter the API key.") } },
        { "the detector's own model without an address",
            [](ServicesForm& f) {
                f.detection = ServicesForm::Detection::ownModel;
                // With the preset other, the address starts empty and is reported, but a missing
                // key is not.
                f.detectionModel = ModelSection::fresh(ModelSection::Preset::other);
                f.detectionModel.model = QStringLiteral("c");
            },
            { QStringLiteral("Question detection model: a URL with scheme http/https and a host is expected") } },
        { "no keyring and no variable named", [](ServicesForm& f) {
             // Without a keyring and with the environment chosen, the name of the variable is
             // asked for and not the key. The speech key is typed, so it adds no sentence in the
             // cases without a keyring.
             f.keyringAvailable = false;
             f.answer.key = {};
             f.answer.key.without = KeyField::Without::environment;
         },
            { QStringLiteral("Answer model: enter the name of the environment variable that holds the key.") } },
        { "no keyring and a variable name with a space", [](ServicesForm& f) {
             f.keyringAvailable = false;
             f.answer.key = {};
             f.answer.key.without = KeyField::Without::environment;
             f.answer.key.variable = QStringLiteral("MY KEY");
         },
            { QStringLiteral("Answer model: \"MY KEY\" cannot name an environment variable (letters, digits and _, "
                             "not starting with a digit).") } },
        { "no keyring for a key kept in it", [](ServicesForm& f) { f.keyringAvailable = false; },
            { QStringLiteral("Answer model: the key is in the keyring, which is not available now; enter the key "
                             "again.") } },
        { "problems of two sections, in page order",
            [](ServicesForm& f) {
                // The speech key is cleared before the answer model, yet the answer model comes
                // first in the result, so the order does not depend on when a field was changed.
                f.speech.key = {};
                f.answer.model.clear();
            },
            { QStringLiteral("Answer model: choose a model."), QStringLiteral("Speech-to-text: enter the API key.") } },
    };
    for (const Case& c : cases) {
        // Each case starts from a new valid form, so the changes do not add up.
        ServicesForm form = valid();
        c.change(form);
        // The address test is handed in as a function. The form puts the section's title and a
        // colon before the text it returns.
        EXPECT_EQ(form.problems(addressProblem), c.sentences) << c.what;
    }
}

TEST(ServicesFormTest, TheTestButtonsTryTheFieldsWithTheGivenKey)
{
    ServicesForm form = ServicesForm::fromDocument(json(handWritten[0]));
    // The form holds only the reference keyring:llm, so the caller looks up the key and passes it
    // in. The configuration must carry that key and not the reference.
    const LLMConfig model = testConfig(form.answer, Secret(QStringLiteral("sk-resolved")));
    EXPECT_EQ(model.baseURL, QUrl(QStringLiteral("https://api.openai.com/v1")));
    EXPECT_EQ(model.model, QStringLiteral("gpt-test"));
    EXPECT_EQ(model.apiKey, Secret(QStringLiteral("sk-resolved")));
    EXPECT_EQ(model.api, LLMAPI::responses) << "the dialect the file names";
    EXPECT_EQ(model.extraHeaders.value(QStringLiteral("X-Team")), QStringLiteral("blue"));
    EXPECT_FALSE(model.useBackend);

    // Model and key are left empty, and the configuration must then leave both unset instead of
    // holding empty text.
    SpeechSection speech;
    speech.provider = SpeechSection::Provider::compatible;
    speech.url = QStringLiteral("ws://127.0.0.1:9000/v1/listen");
    speech.language = QStringLiteral("en");
    const STTConfig stt = testConfig(speech, std::nullopt);
    // A compatible server speaks through the Deepgram provider and differs by its address, as in
    // the written document.
    EXPECT_EQ(stt.provider, STTProvider::deepgram);
    EXPECT_EQ(stt.url, QUrl(QStringLiteral("ws://127.0.0.1:9000/v1/listen")));
    EXPECT_EQ(stt.language, QStringLiteral("en"));
    EXPECT_FALSE(stt.model);
    EXPECT_FALSE(stt.apiKey);
}

class KeyFileTest : public test::TempDirTest { };

// lstat does not follow a symbolic link, so a link in the place of the file or folder shows up
// with its own mode. If the call fails, that is recorded and the result is 0, since the structure
// starts zeroed.
mode_t modeOf(const QString& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(QFile::encodeName(path).constData(), &info), 0) << path.toStdString();
    // Drops the file type and keeps the permissions with the set-user-ID, set-group-ID and sticky
    // bits, so an extra special bit would also fail the comparison with 0600 or 0700.
    return info.st_mode & 07777;
}

TEST_F(KeyFileTest, WritesTheKeyOnlyTheUserCanReadInAFolderOnlyTheUserCanOpen)
{
    // Two levels, neither of which the test has created, so writing the key has to create both,
    // each closed to other users.
    const QString folder = path(QStringLiteral("Interview Tessary/keys"));
    const QString written = writeKeyFile(folder, QStringLiteral("llm"), QStringLiteral("sk-first"));
    EXPECT_EQ(written, QDir(folder).filePath(QStringLiteral("llm")));
    EXPECT_EQ(modeOf(written), 0600u);
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(modeOf(path(QStringLiteral("Interview Tessary"))), 0700u);

    // A second write replaces the key; a folder someone opened up is closed again.
    ASSERT_EQ(::chmod(QFile::encodeName(folder).constData(), 0755), 0);
    writeKeyFile(folder, QStringLiteral("llm"), QStringLiteral("sk-second"));
    QFile file(written);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    // The line break ends the file and is not part of the key.
    EXPECT_EQ(file.readAll(), QByteArray("sk-second\n"));
    EXPECT_EQ(modeOf(folder), 0700u);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList { QStringLiteral("llm") }) << "no file left beside it";
}

TEST_F(KeyFileTest, RefusesANameThatLeavesTheFolderAndSaysWhyWithoutTheKey)
{
    const QString folder = path(QStringLiteral("keys"));
    // From keys, the name ../llm leads to llm in the temporary folder itself, which is where the
    // next line looks for a stray file.
    EXPECT_THROW(writeKeyFile(folder, QStringLiteral("../llm"), QStringLiteral("sk-x")), std::runtime_error);
    EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("llm"))));

    // A file where the folder should be.
    QFile blocker(path(QStringLiteral("blocked")));
    // Opening for writing creates the file on disk, so the name is taken by something that cannot
    // be a folder.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // The text of the error is examined, hence a try block in place of EXPECT_THROW. An exception
    // of another type passes the handler and GoogleTest reports it as a failure.
    try {
        writeKeyFile(path(QStringLiteral("blocked")), QStringLiteral("llm"), QStringLiteral("sk-secret-value"));
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        const std::string sentence = error.what();
        // The sentence has to name the place that caused the trouble, but must not repeat the key
        // it was given.
        EXPECT_NE(sentence.find("blocked"), std::string::npos) << sentence;
        EXPECT_EQ(sentence.find("sk-secret-value"), std::string::npos) << sentence;
    }
}

} // namespace
} // namespace tessary
