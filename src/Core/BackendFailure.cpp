/*
 * Turns a refused backend reply into a typed failure with a localized text. The parsing helpers
 * read the error code, the update link and the retry delay out of the reply; http() then weighs
 * status and code to choose the case, or none. Malformed JSON or header text yields no value
 * instead of an error, so a bad body still leaves the status to decide.
 */
#include "Core/BackendFailure.h"

#include "Core/TextTrim.h"
#include "Core/UpdateGate.h"
#include "Localization/Localizer.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkReply>

#include <limits>

namespace tessary {

namespace {

const QString kSessionRequiredCode = QStringLiteral("session_required");

// Gives nothing for a parse error and also for valid JSON whose root is an array, since the
// callers look up keys.
std::optional<QJsonObject> jsonObject(const QByteArray& body)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

// An optional sign, then one or more ASCII digits and nothing else, within 64 bits.
std::optional<qint64> parseInt64(const QString& text)
{
    qsizetype i = 0;
    bool negative = false;
    if (i < text.size() && (text.at(i) == u'+' || text.at(i) == u'-')) {
        negative = text.at(i) == u'-';
        ++i;
    }
    // Empty text and a lone sign both stop here, as neither has a digit to read.
    if (i == text.size())
        return std::nullopt;
    // Accumulated towards the sign, so that the most negative value fits too.
    qint64 value = 0;
    for (; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if (c < u'0' || c > u'9')
            return std::nullopt;
        const int digit = c - u'0';
        if (__builtin_mul_overflow(value, 10, &value))
            return std::nullopt;
        // For "-12" the value goes 0, -1, -10, -12; a step that would leave the 64-bit range
        // refuses the whole text instead of wrapping.
        if (negative ? __builtin_sub_overflow(value, digit, &value) : __builtin_add_overflow(value, digit, &value))
            return std::nullopt;
    }
    return value;
}

} // namespace

// what_ comes last in the member order because message() reads kind_ and retryAfter_, which must
// already be set.
BackendFailure::BackendFailure(Kind kind, std::optional<qint64> retryAfter, std::optional<QUrl> updateURL)
    : kind_(kind), retryAfter_(retryAfter), updateURL_(std::move(updateURL)), what_(message().toStdString())
{
}

QString BackendFailure::message() const
{
    switch (kind_) {
    case Kind::rateLimited: {
        // Two sentences formatted separately; the second brings its own leading space.
        const QString head = Localizer::string(QStringLiteral("Too many requests or concurrent sessions."));
        // Tests presence, not value: a delay of 0 still names its seconds, and only a missing one
        // gets the general advice.
        if (retryAfter_)
            return head + Localizer::string(QStringLiteral(" Try again in %1$@ s."), { *retryAfter_ });
        return head + Localizer::string(QStringLiteral(" Wait a moment and try again."));
    }
    case Kind::updateRequired:
        return Localizer::string(QStringLiteral("This version of the app is out of date. Update the app to continue."));
    case Kind::signInRequired:
        return Localizer::string(QStringLiteral("Sign-in required: sign in with your email (on the app home screen)."));
    case Kind::sessionRequired:
        return Localizer::string(
            QStringLiteral("The interview has not started or has already ended. Press Start to open a new session."));
    }
    return {};
}

// Derived from the kind alone, so a session failure that arrived as 403 reports 402 here.
int BackendFailure::httpStatus() const
{
    switch (kind_) {
    case Kind::rateLimited:
        return 429;
    case Kind::updateRequired:
        return 426;
    case Kind::signInRequired:
        return 401;
    case Kind::sessionRequired:
        return 402;
    }
    return 0;
}

std::optional<BackendFailure> BackendFailure::http(int status, std::optional<qint64> retryAfter,
                                                   const std::optional<QString>& code,
                                                   const std::optional<QByteArray>& body)
{
    // Checked before the code, so a 426 asks for an update whatever error code came with it. The
    // gate is told even when the body held no usable link.
    if (status == 426) {
        const std::optional<QUrl> url = body ? updateURL(*body) : std::nullopt;
        UpdateGate::report(url);
        return updateRequired(url);
    }
    // The code counts only with 402 or 403; under 401 or 429 the same code falls through to the
    // status checks below, and a 402 without it ends as no failure.
    if (code && *code == kSessionRequiredCode) {
        if (status == 402 || status == 403)
            return sessionRequired();
    }
    if (status == 429)
        return rateLimited(retryAfter);
    if (status == 401)
        return signInRequired();
    return std::nullopt;
}

std::optional<QString> BackendFailure::errorCode(const QByteArray& body)
{
    const auto object = jsonObject(body);
    if (!object)
        return std::nullopt;
    const QJsonValue error = object->value(QLatin1String("error"));
    if (error.isString())
        return error.toString();
    // {"error":"x"} and {"error":{"code":"x"}} both give "x"; a code that is not a string, such as
    // a number, gives none.
    if (error.isObject()) {
        const QJsonValue code = error.toObject().value(QLatin1String("code"));
        if (code.isString())
            return code.toString();
    }
    return std::nullopt;
}

std::optional<QUrl> BackendFailure::updateURL(const QByteArray& body)
{
    const auto object = jsonObject(body);
    if (!object)
        return std::nullopt;
    const QJsonValue url = object->value(QLatin1String("update_url"));
    if (!url.isString())
        return std::nullopt;
    return UpdateGate::validURL(url.toString());
}

std::optional<qint64> BackendFailure::retryAfter(const Headers& headers)
{
    // The first header with a matching name decides: if its value is empty or not a number, the
    // result is none and later duplicates are not consulted.
    for (const auto& [name, value] : headers) {
        if (name.compare("Retry-After", Qt::CaseInsensitive) != 0)
            continue;
        const QString trimmed = detail::trimSpacesAndTabs(QString::fromUtf8(value));
        if (trimmed.isEmpty())
            return std::nullopt;
        const auto seconds = parseInt64(trimmed);
        if (!seconds)
            return std::nullopt;
        return *seconds < 0 ? 0 : *seconds;
    }
    return std::nullopt;
}

std::optional<qint64> BackendFailure::retryAfter(const QNetworkReply& reply)
{
    return retryAfter(reply.rawHeaderPairs());
}

} // namespace tessary
