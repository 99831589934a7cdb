#pragma once

#include "Core/AppVersion.h"
#include "Core/UpdateGate.h"

#include <QString>
#include <QUrl>
#include <QWidget>

#include <optional>

class QLabel;
class QPushButton;

namespace tessary {

// Hands an http or https address to the desktop's default handler; anything else is not opened.
// Returns whether the address was handed on.
bool openWebAddress(const QUrl& url);

// The full screen shown while the backend requires an update: the mark, the title, the message with the
// running version and, when the backend gave an address, "Update".
class UpdateRequiredView : public QWidget {
    Q_OBJECT

public:
    explicit UpdateRequiredView(
        UpdateRequirement requirement, QString version = AppVersion::current(), QWidget* parent = nullptr);

    const UpdateRequirement& requirement() const { return requirement_; }
    void setRequirement(UpdateRequirement requirement);

    // Opens the requirement's address (the button and Return).
    void openUpdate();

    // The parts of the screen, for its tests.
    QLabel* titleLabel() const { return title_; }
    QLabel* messageLabel() const { return message_; }
    QPushButton* updateButton() const { return update_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void sync();

    UpdateRequirement requirement_;
    QString version_;
    QLabel* title_ = nullptr;
    QLabel* message_ = nullptr;
    QPushButton* update_ = nullptr;
};

// The one-line strip over the current screen while an update is recommended.
class UpdateRecommendedBanner : public QWidget {
    Q_OBJECT

public:
    explicit UpdateRecommendedBanner(std::optional<QUrl> url, QWidget* parent = nullptr);

    const std::optional<QUrl>& url() const { return url_; }
    void setUrl(std::optional<QUrl> url);

    void openUpdate();

    QLabel* textLabel() const { return text_; }
    QPushButton* updateButton() const { return update_; }

private:
    void sync();

    std::optional<QUrl> url_;
    QLabel* text_ = nullptr;
    QPushButton* update_ = nullptr;
};

} // namespace tessary
