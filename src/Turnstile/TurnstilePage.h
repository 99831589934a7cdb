#pragma once

#include <QJsonValue>
#include <QString>
#include <QUrl>

#include <optional>

namespace tessary {

// The captcha page and its rules: which navigations the page's view may make, which frames may send
// messages, and what a message means. The base address (the origin the page is loaded as) and the
// provider's script host are settings given in; no state beyond them.
class TurnstilePage {
public:
    // Longest token a "token" message may carry.
    static constexpr qsizetype maxTokenLength = 4096;

    // One message of the page.
    struct Message {
        enum class Type { token, expired, error, loadError };

        Type type;
        QString token;

        bool operator==(const Message&) const = default;
        // The message as the page posts it: {"type":…} and for a token its "token".
        QJsonValue toJson() const;
    };

    // The base address as text: its case matters (see `isUsableBaseURL`).
    TurnstilePage(const QString& baseURL, QString scriptHost);

    const QUrl& baseURL() const { return baseURL_; }
    const QString& scriptHost() const { return scriptHost_; }

    // A base address the rules can rest on: https with a host written in lower case.
    static bool isUsableBaseURL(const QString& text);
    bool isUsable() const { return usable_; }

    // The page parameters: {"language","sitekey","theme"} compact, keys sorted, "<" written as \u003c;
    // "{}" when a value is not valid text.
    static QString parameters(const QString& siteKey, bool dark, const QString& language);
    // The whole page for the key, appearance and language.
    QString html(const QString& siteKey, bool dark, const QString& language = QStringLiteral("en")) const;

    bool allowsNavigation(const std::optional<QUrl>& to, bool isMainFrame, bool pageLoaded) const;
    bool isTrustedSender(const std::optional<QUrl>& url) const;

    // The message of a script-message body; nothing for any other body.
    static std::optional<Message> parse(const QJsonValue& body);

private:
    QUrl baseURL_;
    QString scriptHost_;
    bool usable_ = true;
};

} // namespace tessary
