#pragma once

#include <QObject>
#include <QString>

#include <memory>
#include <optional>

namespace tessary {

// What the captcha widget on the sign-in screen can be asked to do.
class TurnstileWidgetControlling {
public:
    virtual ~TurnstileWidgetControlling() = default;
    // A fresh token from the widget already loaded.
    virtual void resetWidget() = 0;
    // The captcha page again from scratch, same site key and look.
    virtual void reloadWidget() = 0;
};

// The human check in front of a sign-in code request: the site key (none: no check), the single-use
// token the widget produced, the widget's last failure and a count of widget resets. Main thread only.
class TurnstileGate : public QObject {
    Q_OBJECT

public:
    enum class Failure { widgetError, loadFailed };
    Q_ENUM(Failure)

    explicit TurnstileGate(std::optional<QString> siteKey = std::nullopt, QObject* parent = nullptr);

    const std::optional<QString>& siteKey() const { return siteKey_; }
    const std::optional<QString>& token() const { return token_; }
    std::optional<Failure> failure() const { return failure_; }
    int resetCount() const { return resetCount_; }

    bool isRequired() const { return siteKey_.has_value(); }
    bool isReady() const { return !siteKey_ || token_; }
    std::optional<QString> failureMessage() const;

    // Held weakly: a widget that has gone away is skipped.
    void setWidget(std::weak_ptr<TurnstileWidgetControlling> widget) { widget_ = std::move(widget); }
    // Clears the widget only while it is still the one set.
    void clearWidget(const TurnstileWidgetControlling* widget);

    void configure(std::optional<QString> siteKey);
    std::optional<QString> takeToken();
    void didReceive(const QString& token);
    void didExpire();
    void didFail(Failure failure);
    void retry();

signals:
    void siteKeyChanged();
    void tokenChanged();
    void failureChanged();
    void resetCountChanged();

private:
    void reset();
    void setToken(std::optional<QString> token);
    void setFailure(std::optional<Failure> failure);

    std::optional<QString> siteKey_;
    std::optional<QString> token_;
    std::optional<Failure> failure_;
    int resetCount_ = 0;
    std::weak_ptr<TurnstileWidgetControlling> widget_;
};

} // namespace tessary
