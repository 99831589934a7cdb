// The configuration document with an environment map, and the shipped configuration around a backend
// address. Besides refusing with ConfigError only, no error, warning or log line ever shows a key taken
// from the environment or from a key file: both hold planted values that are looked for in every text.
//
// Input: a first byte says what to read (bit 0: an address for the shipped configuration) and how many of
// the next bytes (bits 1-4) end the planted key, so that keys with odd characters are tried too; the rest
// is the document or the address.
#include "FuzzCheck.h"
#include "FuzzInput.h"

#include "Config/AppConfig.h"
#include "Config/ConfigError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

using namespace tessary;

namespace {

const QString envMarker = QStringLiteral("sk-planted-Q7xv2");
const QString fileMarker = QStringLiteral("sk-filed-M4kz9");

QStringList* logged = nullptr;

void collect(QtMsgType, const QMessageLogContext&, const QString& message)
{
    if (logged)
        logged->append(message);
}

bool mentions(const QString& text, const QString& secret)
{
    return text.contains(envMarker) || text.contains(fileMarker)
        || (!secret.isEmpty() && text.contains(secret));
}

// Whether a decoded string of the document names a key file outside the working directory (a device, a
// resource, another folder): reading those is the user's choice, not the document's shape.
bool namesForeignFile(const QString& text)
{
    const QString trimmed = text.trimmed();
    if (!trimmed.startsWith(QLatin1String("file:")))
        return false;
    const QString path = trimmed.mid(5).trimmed();
    return path.contains(u'/') || path.contains(u'\\') || path.startsWith(u'~') || path.startsWith(u'.')
        || path.startsWith(u':') || path.contains(QChar(0));
}

// Walks every key and text of the document: whether one names a foreign file or already holds a marker.
void scan(const QJsonValue& value, bool& foreignFile, bool& holdsMarker, const QString& secret)
{
    if (value.isString()) {
        foreignFile = foreignFile || namesForeignFile(value.toString());
        holdsMarker = holdsMarker || mentions(value.toString(), secret);
    } else if (value.isArray()) {
        for (const QJsonValue& item : value.toArray())
            scan(item, foreignFile, holdsMarker, secret);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            holdsMarker = holdsMarker || mentions(it.key(), secret);
            scan(it.value(), foreignFile, holdsMarker, secret);
        }
    }
}

void checkTexts(const QStringList& texts, const QString& secret)
{
    for (const QString& text : texts)
        TESSARY_FUZZ_CHECK(!mentions(text, secret), "a planted key in an error, a warning or the log");
}

void checkError(const ConfigError& error, const QString& secret)
{
    checkTexts({ error.message(), QString::fromUtf8(error.what()), error.path(), error.reason(),
                   error.detail(), error.field(), error.name() },
        secret);
}

void readDocument(const QByteArray& document, const QString& secret)
{
    // The document may hold the markers itself (the fuzzer learns them from comparisons); an error quoting
    // the document is no leak then.
    if (document.contains(envMarker.toUtf8()) || document.contains(fileMarker.toUtf8()))
        return;
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(document, &parseError);
    if (parseError.error == QJsonParseError::NoError) {
        bool foreignFile = false;
        bool holdsMarker = false;
        scan(json.isObject() ? QJsonValue(json.object()) : QJsonValue(json.array()), foreignFile, holdsMarker,
            secret);
        if (foreignFile || holdsMarker)
            return;
    }

    const ConfigEnvironment environment {
        { QStringLiteral("TESSARY_KEY"), secret },
        { QStringLiteral("OPENAI_API_KEY"), secret },
        { QStringLiteral("K"), secret },
        { QStringLiteral("EMPTY"), QString() },
    };
    QStringList log;
    logged = &log;
    try {
        const AppConfig config = AppConfig::parse(document, environment);
        checkTexts(config.warnings, secret);
    } catch (const ConfigError& error) {
        checkError(error, secret);
    }
    logged = nullptr;
    checkTexts(log, secret);
}

void readAddress(const QString& address)
{
    try {
        const AppConfig config = AppConfig::product(address);
        TESSARY_FUZZ_CHECK(
            config.usesBackend() && config.backend, "a shipped configuration without the backend");
        TESSARY_FUZZ_CHECK(!config.backend->baseURL.host().isEmpty(), "a backend address without a host");
        TESSARY_FUZZ_CHECK(
            config.llm.useBackend && !config.llm.apiKey, "the shipped model outside the backend");
        TESSARY_FUZZ_CHECK(config.stt && config.stt->useBackend && !config.stt->apiKey,
            "the shipped speech-to-text outside the backend");
        TESSARY_FUZZ_CHECK(config.llm.baseURL.host() == config.backend->baseURL.host(),
            "the model proxy on another host than the backend");
        TESSARY_FUZZ_CHECK(config.stt->url && config.stt->url->host() == config.backend->baseURL.host(),
            "the speech proxy on another host than the backend");
        const bool plain = config.backend->baseURL.scheme().toLower() == QLatin1String("http");
        TESSARY_FUZZ_CHECK(config.llm.baseURL.path().endsWith(QLatin1String("/llm/v1"))
                && config.stt->url->path().endsWith(QLatin1String("/stt/v1/listen")),
            "a proxy path that is not the backend's");
        TESSARY_FUZZ_CHECK(config.stt->url->scheme() == (plain ? QLatin1String("ws") : QLatin1String("wss")),
            "the speech proxy's scheme does not follow the backend's");
    } catch (const ConfigError&) {
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    static std::unique_ptr<QCoreApplication> app(new QCoreApplication(*argc, *argv));
    // Key files named by the document are read from a folder of our own.
    static QTemporaryDir folder;
    QDir::setCurrent(folder.path());
    const auto write = [](const char* name, const QByteArray& bytes) {
        QFile file(QString::fromLatin1(name));
        if (file.open(QIODevice::WriteOnly))
            file.write(bytes);
    };
    write("key", fileMarker.toUtf8() + "\n");
    write("key.txt", "  " + fileMarker.toUtf8() + "-tail\r\n");
    write("empty", "");
    write("blank", " \n\t\n");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool installed = [] {
        qInstallMessageHandler(collect);
        return true;
    }();
    (void)installed;

    fuzz::FuzzInput input(data, size);
    const uint8_t head = input.byte();
    if (head & 1) {
        readAddress(QString::fromUtf8(input.rest()));
        return 0;
    }
    const QString secret = envMarker + QString::fromUtf8(input.bytes((head >> 1) & 15));
    readDocument(input.rest(), secret);
    return 0;
}
