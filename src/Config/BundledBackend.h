#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

namespace tessary {

// The backend address the application was built with, read from its information list.
struct BundledBackend {
    BundledBackend() = delete;

    // The information-list key of the backend's base address.
    static inline const QString infoPlistKey = QStringLiteral("VLYBackendURL");
    // Where the build puts the information list.
    static inline const QString mainInfoPath = QStringLiteral(":/tessary/Info.json");

    // The address text under `infoPlistKey`, trimmed; nothing when it is missing, not text,
    // blank or an unexpanded "$(...)" build reference. The text is not parsed here.
    static std::optional<QString> url(const QJsonObject& info);
    // The same for the application's own information list.
    static std::optional<QString> url() { return url(mainInfo()); }

    // The compiled-in information list; empty when it cannot be read.
    static QJsonObject mainInfo();
};

} // namespace tessary
