#pragma once

#include "Config/ConfigError.h"

#include <QJsonObject>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QPushButton;

namespace tessary {

// The whole window while the configuration does not load. A broken installation: what went wrong and where
// to get the app again, with no actions. The user's own file: the file, the key and the reason, with the way
// to the file, a second reading of it, and the build's own services where it has some.
class ConfigProblemView : public QWidget {
    Q_OBJECT

public:
    // What the user's own file offers; an empty action has no button.
    struct FileActions {
        // False when nothing opened the file.
        std::function<bool()> openFile;
        std::function<void()> readAgain;
        std::function<void()> useBuiltIn;
    };

    // The information-list key of the product's website.
    static inline const QString productSiteKey = QStringLiteral("VLYProductSite");
    // The address under `productSiteKey`, trimmed; nothing when missing, blank or an unexpanded "$(...)".
    static std::optional<QString> productSite(const QJsonObject& info);

    // With the product site of the application's own information list.
    explicit ConfigProblemView(const ConfigError& error, QWidget* parent = nullptr);
    ConfigProblemView(
        const ConfigError& error, std::optional<QString> productSite, QWidget* parent = nullptr);

    // The problem of the user's own file at `file`.
    ConfigProblemView(const ConfigError& error, const QString& file, FileActions actions, QWidget* parent = nullptr);

    const ConfigError& error() const { return error_; }
    // Opens `file` with the desktop's default handler for it (the user's editor for JSON); false when none
    // took it.
    static bool openInEditor(const QString& file);

    // The parts of the screen, for its tests.
    QLabel* titleLabel() const { return title_; }
    QLabel* messageLabel() const { return message_; }
    // Null without a product site.
    QLabel* siteLabel() const { return site_; }
    // Null without the user's file.
    QLabel* fileLabel() const { return file_; }
    QPushButton* openButton() const { return open_; }
    QPushButton* readAgainButton() const { return readAgain_; }
    QPushButton* builtInButton() const { return builtIn_; }
    QLabel* noteLabel() const { return note_; }

private:
    ConfigError error_;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QLabel* site_ = nullptr;
    QLabel* file_ = nullptr;
    QPushButton* open_ = nullptr;
    QPushButton* readAgain_ = nullptr;
    QPushButton* builtIn_ = nullptr;
    QLabel* note_ = nullptr;
};

} // namespace tessary
