/*
 * Writes and reads the JSON lines exchanged with the captcha helper. Both encoders end in one line
 * writer and both parsers begin with one reader, which checks length and syntax before a field is
 * looked at. A line that fails a check gives nothing, so the caller can skip it and go on. Page
 * messages keep the form that TurnstilePage defines.
 */
#include "Turnstile/TurnstileProtocol.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace tessary::TurnstileProtocol {

namespace {

// Compact JSON has no line breaks of its own and escapes those inside strings, so the newline
// added here is the sole one and marks the end.
QByteArray line(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

std::optional<QJsonObject> object(QByteArrayView text)
{
    // Tested before parsing, with the limit the splitter uses: 8192 bytes pass, 8193 do not.
    if (text.size() > maxLineLength)
        return std::nullopt;
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(text.toByteArray(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    return document.object();
}

} // namespace

QByteArray encode(const Command& command)
{
    QJsonObject object;
    // The field names here must match those parseCommand looks up, or the other side refuses the
    // command.
    if (const auto* load = std::get_if<Load>(&command)) {
        object.insert(QStringLiteral("cmd"), QStringLiteral("load"));
        object.insert(QStringLiteral("siteKey"), load->siteKey);
        object.insert(QStringLiteral("dark"), load->dark);
        object.insert(QStringLiteral("baseURL"), load->baseURL);
        object.insert(QStringLiteral("scriptHost"), load->scriptHost);
    } else if (std::holds_alternative<Reset>(command)) {
        object.insert(QStringLiteral("cmd"), QStringLiteral("reset"));
    } else {
        // Reload is what remains of the three kinds; a new kind needs a branch of its own above,
        // or it would go out as "reload".
        object.insert(QStringLiteral("cmd"), QStringLiteral("reload"));
    }
    return line(object);
}

QByteArray encode(const Output& output)
{
    if (const auto* window = std::get_if<Window>(&output)) {
        QJsonObject object;
        object.insert(QStringLiteral("type"), QStringLiteral("window"));
        // A double holds every X window id (29 bits) exactly.
        object.insert(QStringLiteral("id"), static_cast<double>(window->id));
        return line(object);
    }
    // The window has returned above, so the variant holds a message and std::get cannot throw.
    return line(std::get<TurnstilePage::Message>(output).toJson().toObject());
}

std::optional<Command> parseCommand(QByteArrayView text)
{
    const auto parsed = object(text);
    if (!parsed)
        return std::nullopt;
    // A missing or non-string "cmd" reads as an empty string, which matches no command and ends in
    // nothing below.
    const QString cmd = parsed->value(QLatin1String("cmd")).toString();
    if (cmd == QLatin1String("reset"))
        return Reset {};
    if (cmd == QLatin1String("reload"))
        return Reload {};
    if (cmd != QLatin1String("load"))
        return std::nullopt;
    const QJsonValue siteKey = parsed->value(QLatin1String("siteKey"));
    const QJsonValue dark = parsed->value(QLatin1String("dark"));
    const QJsonValue baseURL = parsed->value(QLatin1String("baseURL"));
    const QJsonValue scriptHost = parsed->value(QLatin1String("scriptHost"));
    // All four fields are required; a missing "dark" refuses the load and does not fall back to
    // the default in Load.
    if (!siteKey.isString() || !dark.isBool() || !baseURL.isString() || !scriptHost.isString())
        return std::nullopt;
    return Load { siteKey.toString(), dark.toBool(), baseURL.toString(), scriptHost.toString() };
}

std::optional<Output> parseOutput(QByteArrayView text)
{
    const auto parsed = object(text);
    if (!parsed)
        return std::nullopt;
    // Handled before the page's messages, whose parser does not know this type.
    if (parsed->value(QLatin1String("type")).toString() == QLatin1String("window")) {
        const QJsonValue id = parsed->value(QLatin1String("id"));
        // A missing or non-numeric id becomes -1 and fails the range test. That test runs before
        // the cast to qint64, which keeps the cast within its range; 1.5 is cut to 1, differs from
        // the original and is refused.
        const double value = id.toDouble(-1);
        // X window ids are positive 32-bit integers.
        if (!id.isDouble() || value < 1 || value > 4294967295.0
            || value != static_cast<double>(qint64(value)))
            return std::nullopt;
        return Window { static_cast<quint64>(value) };
    }
    if (auto message = TurnstilePage::parse(*parsed))
        return *message;
    return std::nullopt;
}

} // namespace tessary::TurnstileProtocol
