#include "Config/AppConfig.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tessary {

namespace {

// The shipped configuration, written as an ordinary document so that it passes every default and
// check a hand-written one does. Everything runs through the backend; questions by rules; system
// audio only; the panel on top and hidden from screen sharing; sessions in memory.
QJsonObject productDocument(const QString& backendURL)
{
    return QJsonObject {
        { QStringLiteral("backend"), QJsonObject { { QStringLiteral("base_url"), backendURL } } },
        { QStringLiteral("llm"),
            QJsonObject {
                { QStringLiteral("use_backend"), true },
                { QStringLiteral("model"), QStringLiteral("default") },
                { QStringLiteral("temperature"), 0.3 },
                { QStringLiteral("max_tokens"), 1024 },
                { QStringLiteral("supports_images"), true },
                { QStringLiteral("timeout_seconds"), 60 },
            } },
        { QStringLiteral("stt"),
            QJsonObject {
                { QStringLiteral("use_backend"), true },
                { QStringLiteral("language"), QStringLiteral("en") },
            } },
        { QStringLiteral("audio"),
            QJsonObject {
                { QStringLiteral("system"), true },
                { QStringLiteral("microphone"), false },
            } },
        { QStringLiteral("question_detection"),
            QJsonObject {
                { QStringLiteral("mode"), QStringLiteral("heuristic") },
                { QStringLiteral("sensitivity"), 0.5 },
                { QStringLiteral("sources"), QStringLiteral("system") },
            } },
        { QStringLiteral("window"),
            QJsonObject {
                { QStringLiteral("always_on_top"), true },
                { QStringLiteral("hide_from_screen_share"), true },
            } },
        { QStringLiteral("persistence"), QJsonObject { { QStringLiteral("enabled"), false } } },
    };
}

} // namespace

AppConfig AppConfig::product(const QString& backendURL)
{
    // An empty environment: the product configuration reads nothing from outside.
    return parse(
        QJsonDocument(productDocument(backendURL)).toJson(QJsonDocument::Compact), ConfigEnvironment {});
}

} // namespace tessary
