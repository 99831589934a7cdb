/*
 * Checks a download address and announces over the notification center that an update is required.
 * The two functions are independent: report posts whatever address it is given, so checking text
 * with validURL first is up to the caller.
 */
#include "Core/UpdateGate.h"

#include "Core/NotificationCenter.h"
#include "Core/TextTrim.h"

#include <QVariantMap>

namespace tessary::UpdateGate {

std::optional<QUrl> validURL(const QString& text)
{
    const QString trimmed = detail::trimSpacesAndTabs(text);
    if (trimmed.isEmpty())
        return std::nullopt;
    QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    // A valid URL can still have another scheme, such as ftp, or no host at all, so both are
    // tested separately.
    if (scheme != u"http" && scheme != u"https")
        return std::nullopt;
    if (url.host().isEmpty())
        return std::nullopt;
    return url;
}

void report(const std::optional<QUrl>& updateURL)
{
    QVariantMap userInfo;
    if (updateURL)
        userInfo.insert(QString::fromLatin1(urlKey), *updateURL);
    NotificationCenter::instance().post(QString::fromLatin1(didRequireUpdate), userInfo);
}

} // namespace tessary::UpdateGate
