#pragma once

#include "Config/ConfigError.h"

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <optional>

class QLabel;

namespace tessary {

// The whole window while the installation is broken: what went wrong and where to get the app again.
// It has no actions; nothing on it retries.
class ConfigProblemView : public QWidget {
    Q_OBJECT

public:
    // The information-list key of the product's website.
    static inline const QString productSiteKey = QStringLiteral("VLYProductSite");
    // The address under `productSiteKey`, trimmed; nothing when missing, blank or an unexpanded "$(...)".
    static std::optional<QString> productSite(const QJsonObject& info);

    // With the product site of the application's own information list.
    explicit ConfigProblemView(const ConfigError& error, QWidget* parent = nullptr);
    ConfigProblemView(
        const ConfigError& error, std::optional<QString> productSite, QWidget* parent = nullptr);

    const ConfigError& error() const { return error_; }

    // The parts of the screen, for its tests.
    QLabel* titleLabel() const { return title_; }
    QLabel* messageLabel() const { return message_; }
    // Null without a product site.
    QLabel* siteLabel() const { return site_; }

private:
    ConfigError error_;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* site_ = nullptr;
};

} // namespace tessary
