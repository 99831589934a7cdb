#include "LanguageSettings.h"

#include "UserDefaults.h"

#include <QCoreApplication>
#include <QThread>

namespace tessary {

LanguageSettings::LanguageSettings(UserDefaults& defaults, QObject* parent)
    : QObject(parent)
    , defaults_(defaults)
{
    const auto stored = storedLanguage();
    interviewLanguage_ = stored.value_or(InterviewLanguage::en);
    needsInterviewLanguageChoice_ = !stored.has_value();
}

LanguageSettings& LanguageSettings::shared()
{
    // Creation and the move to the main thread happen in one first-use initialisation, so
    // they run once, in the thread that got there first (moveToThread must be called there).
    static LanguageSettings& instance = []() -> LanguageSettings& {
        static LanguageSettings settings(UserDefaults::standard());
        // Views and the main model use it on the main thread, whichever thread asked first.
        if (auto* app = QCoreApplication::instance(); app && settings.thread() != app->thread())
            settings.moveToThread(app->thread());
        return settings;
    }();
    return instance;
}

bool LanguageSettings::hasExplicitInterviewLanguage() const
{
    return storedLanguage().has_value();
}

void LanguageSettings::setInterviewLanguage(InterviewLanguage language)
{
    defaults_.setValue(interviewKey, rawValue(language));
    publishInterviewLanguage(language);
    publishNeedsChoice(false);
}

void LanguageSettings::showDefaultInterviewLanguage(InterviewLanguage language)
{
    if (hasExplicitInterviewLanguage())
        return;
    publishInterviewLanguage(language);
}

std::optional<InterviewLanguage> LanguageSettings::storedLanguage() const
{
    // Only an exact code counts: "RU" or "ru-RU" stored is no choice.
    const auto stored = defaults_.stringValue(interviewKey);
    if (!stored)
        return std::nullopt;
    return InterviewLanguages::fromRawValue(*stored);
}

void LanguageSettings::publishInterviewLanguage(InterviewLanguage language)
{
    emit objectWillChange();
    interviewLanguage_ = language;
    emit interviewLanguageChanged(language);
}

void LanguageSettings::publishNeedsChoice(bool needsChoice)
{
    emit objectWillChange();
    needsInterviewLanguageChoice_ = needsChoice;
    emit needsInterviewLanguageChoiceChanged(needsChoice);
}

} // namespace tessary
