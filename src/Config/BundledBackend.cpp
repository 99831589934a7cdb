#include "Config/BundledBackend.h"

#include <QFile>
#include <QJsonDocument>

namespace tessary {

std::optional<QString> BundledBackend::url(const QJsonObject& info)
{
    const QJsonValue value = info.value(infoPlistKey);
    if (!value.isString())
        return std::nullopt;
    const QString text = value.toString().trimmed();
    if (text.isEmpty() || text.startsWith(u"$("))
        return std::nullopt;
    return text;
}

QJsonObject BundledBackend::mainInfo()
{
    QFile file(mainInfoPath);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QJsonDocument::fromJson(file.readAll()).object();
}

} // namespace tessary
