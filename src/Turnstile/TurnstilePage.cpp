/*
 * Builds the captcha page and holds the rules for its view: what it may navigate to, which senders
 * count and which messages are well formed. The constructor settles once whether the base address
 * is usable, and the navigation and sender rules both rest on that result. The page's script posts
 * small objects, which parse turns into messages and toJson writes back in the same shape.
 */
#include "Turnstile/TurnstilePage.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

namespace tessary {

namespace {

QString lowerHost(const QUrl& url)
{
    return url.host().toLower();
}

} // namespace

// The keys and type names must stay those that parse reads and the page's script posts, or a
// message would be lost on its way.
QJsonValue TurnstilePage::Message::toJson() const
{
    QJsonObject object;
    switch (type) {
    case Type::token:
        object.insert(QStringLiteral("type"), QStringLiteral("token"));
        object.insert(QStringLiteral("token"), token);
        break;
    case Type::expired:
        object.insert(QStringLiteral("type"), QStringLiteral("expired"));
        break;
    case Type::error:
        object.insert(QStringLiteral("type"), QStringLiteral("error"));
        break;
    case Type::loadError:
        object.insert(QStringLiteral("type"), QStringLiteral("loadError"));
        break;
    }
    return object;
}

TurnstilePage::TurnstilePage(const QString& baseURL, QString scriptHost)
    : baseURL_(QUrl(baseURL, QUrl::StrictMode))
    , scriptHost_(std::move(scriptHost).toLower())
{
    // Judged on the text given, not on baseURL_, whose host is already in lower case. With an
    // unusable address, loading the base page is refused and no sender is accepted.
    usable_ = isUsableBaseURL(baseURL);
}

bool TurnstilePage::isUsableBaseURL(const QString& text)
{
    // QUrl lower-cases hosts while parsing, so the case is checked on the text itself.
    static const QString prefix = QStringLiteral("https://");
    if (!text.startsWith(prefix))
        return false;
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty())
        return false;
    QString authority = text.mid(prefix.size());
    authority = authority.left(authority.indexOf(QRegularExpression(QStringLiteral("[/?#]"))));
    return authority == authority.toLower();
}

QString TurnstilePage::parameters(const QString& siteKey, bool dark, const QString& language)
{
    // A lone surrogate has no UTF-8 form, so the JSON could not carry the value unchanged.
    if (!siteKey.isValidUtf16() || !language.isValidUtf16())
        return QStringLiteral("{}");
    QJsonObject object;
    object.insert(QStringLiteral("language"), language);
    object.insert(QStringLiteral("sitekey"), siteKey);
    object.insert(QStringLiteral("theme"), dark ? QStringLiteral("dark") : QStringLiteral("light"));
    const QByteArray json = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(json).replace(QLatin1Char('<'), QStringLiteral("\\u003c"));
}

QString TurnstilePage::html(const QString& siteKey, bool dark, const QString& language) const
{
    // The host comes from a setting; escaped all the same, since it lands in an attribute.
    const QString script = QStringLiteral("https://%1/turnstile/v0/api.js?render=explicit&onload=qzReady")
                               .arg(scriptHost_)
                               .toHtmlEscaped();
    // Both values go in through one call of arg, so a "%2" inside the site key is not taken for a
    // placeholder. The inline script stands before the provider's, because that one calls qzReady
    // once loaded. qzReset throws while there is no widget, which lets its caller tell that
    // nothing was reset, whereas a failing reset is posted as an error. A timeout of the challenge
    // is reported as "expired", like an old token.
    return QStringLiteral(
        "<!DOCTYPE html>\n"
        "<html>\n"
        "<head>\n"
        "<meta charset=\"utf-8\">\n"
        "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n"
        "<style>\n"
        "html,body{margin:0;padding:0;background:transparent;overflow:hidden}\n"
        "body{display:flex;height:70px;align-items:center;justify-content:center}\n"
        "</style>\n"
        "<script>\n"
        "var qzParams=%1;\n"
        "var qzWidget=null;\n"
        "function qzPost(m){try{window.webkit.messageHandlers.turnstile.postMessage(m)}catch(e){}}\n"
        "function qzReset(){\n"
        "if(qzWidget===null||!window.turnstile){throw new Error(\"no widget\")}\n"
        "try{window.turnstile.reset(qzWidget)}catch(e){qzPost({type:\"error\"})}\n"
        "}\n"
        "function qzReady(){\n"
        "qzWidget=window.turnstile.render(\"#box\",{\n"
        "sitekey:qzParams.sitekey,\n"
        "theme:qzParams.theme,\n"
        "language:qzParams.language,\n"
        "size:\"normal\",\n"
        "callback:function(t){qzPost({type:\"token\",token:t})},\n"
        "\"expired-callback\":function(){qzPost({type:\"expired\"})},\n"
        "\"timeout-callback\":function(){qzPost({type:\"expired\"})},\n"
        "\"error-callback\":function(){qzPost({type:\"error\"});return true}\n"
        "});\n"
        "}\n"
        "</script>\n"
        "<script src=\"%2\" async defer onerror=\"qzPost({type:'loadError'})\"></script>\n"
        "</head>\n"
        "<body><div id=\"box\"></div></body>\n"
        "</html>\n")
        .arg(parameters(siteKey, dark, language), script);
}

// Decides by scheme first, then by host; whatever matches no rule is refused.
bool TurnstilePage::allowsNavigation(const std::optional<QUrl>& to, bool isMainFrame, bool pageLoaded) const
{
    if (!to || to->isEmpty())
        return false;
    const QString scheme = to->scheme().toLower();
    // Comes before the host test, since an address such as "about:blank" has no host and would be
    // refused there.
    if (scheme == QLatin1String("about"))
        return true;
    if (scheme != QLatin1String("https"))
        return false;
    const QString host = lowerHost(*to);
    if (host.isEmpty())
        return false;
    // The provider's content may fill a frame inside the page but not replace the page. This test
    // precedes the base address, so if both hosts were the same, this rule would decide.
    if (host == scriptHost_)
        return !isMainFrame;
    // The base host is open to the main frame until the page has loaded. A later load of the page
    // therefore needs pageLoaded to be false again.
    if (usable_ && host == baseURL_.host())
        return isMainFrame && !pageLoaded;
    return false;
}

// Accepts a sender by its own address: https and the base address's host. The provider's frame is
// refused unless it shares that host.
bool TurnstilePage::isTrustedSender(const std::optional<QUrl>& url) const
{
    if (!url || !usable_ || url->scheme().toLower() != QLatin1String("https"))
        return false;
    const QString host = lowerHost(*url);
    return !host.isEmpty() && host == baseURL_.host();
}

// Checks types strictly and converts nothing: a number as "token" gives no message. Extra keys are
// ignored.
std::optional<TurnstilePage::Message> TurnstilePage::parse(const QJsonValue& body)
{
    if (!body.isObject())
        return std::nullopt;
    const QJsonObject object = body.toObject();
    const QJsonValue type = object.value(QLatin1String("type"));
    if (!type.isString())
        return std::nullopt;
    const QString name = type.toString();
    if (name == QLatin1String("token")) {
        const QJsonValue token = object.value(QLatin1String("token"));
        if (!token.isString())
            return std::nullopt;
        const QString text = token.toString();
        // The size counts UTF-16 units: 4096 are accepted, 4097 refused. An empty token is dropped
        // instead of being reported as an error.
        if (text.isEmpty() || text.size() > maxTokenLength)
            return std::nullopt;
        return Message { Message::Type::token, text };
    }
    if (name == QLatin1String("expired"))
        return Message { Message::Type::expired, {} };
    if (name == QLatin1String("error"))
        return Message { Message::Type::error, {} };
    if (name == QLatin1String("loadError"))
        return Message { Message::Type::loadError, {} };
    return std::nullopt;
}

} // namespace tessary
