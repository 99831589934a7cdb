#include "Account/TurnstileGate.h"

#include "Localization/Localizer.h"

namespace tessary {

TurnstileGate::TurnstileGate(std::optional<QString> siteKey, QObject* parent)
    : QObject(parent), siteKey_(std::move(siteKey))
{
}

std::optional<QString> TurnstileGate::failureMessage() const
{
    if (!failure_)
        return std::nullopt;
    switch (*failure_) {
    case Failure::widgetError:
        return Localizer::string(QStringLiteral("The human check did not pass. Press Retry."));
    case Failure::loadFailed:
        return Localizer::string(QStringLiteral("Could not load the human check. Check your internet and press Retry."));
    }
    return std::nullopt;
}

void TurnstileGate::clearWidget(const TurnstileWidgetControlling* widget)
{
    const auto current = widget_.lock();
    if (!current || current.get() == widget)
        widget_.reset();
}

void TurnstileGate::setToken(std::optional<QString> token)
{
    if (token_ == token)
        return;
    token_ = std::move(token);
    emit tokenChanged();
}

void TurnstileGate::setFailure(std::optional<Failure> failure)
{
    if (failure_ == failure)
        return;
    failure_ = failure;
    emit failureChanged();
}

void TurnstileGate::configure(std::optional<QString> siteKey)
{
    if (siteKey == siteKey_)
        return;
    siteKey_ = std::move(siteKey);
    emit siteKeyChanged();
    setToken(std::nullopt);
    setFailure(std::nullopt);
}

std::optional<QString> TurnstileGate::takeToken()
{
    std::optional<QString> kept = token_;
    setToken(std::nullopt);
    if (siteKey_)
        reset();
    return kept;
}

void TurnstileGate::didReceive(const QString& token)
{
    if (!siteKey_ || token.isEmpty())
        return;
    setToken(token);
    setFailure(std::nullopt);
}

void TurnstileGate::didExpire()
{
    setToken(std::nullopt);
    reset();
}

void TurnstileGate::didFail(Failure failure)
{
    setToken(std::nullopt);
    setFailure(failure);
}

void TurnstileGate::retry()
{
    setFailure(std::nullopt);
    setToken(std::nullopt);
    ++resetCount_;
    emit resetCountChanged();
    if (const auto widget = widget_.lock())
        widget->reloadWidget();
}

void TurnstileGate::reset()
{
    ++resetCount_;
    emit resetCountChanged();
    if (const auto widget = widget_.lock())
        widget->resetWidget();
}

} // namespace tessary
