#pragma once

#include "InterviewLanguage.h"

#include <QObject>
#include <QString>

namespace tessary {

class UserDefaults;

// The stored interview-language choice. `interviewLanguage` is the stored choice, a shown
// suggestion or English; `needsInterviewLanguageChoice` is true while no valid choice is stored.
// Main thread only.
class LanguageSettings : public QObject {
    Q_OBJECT

public:
    // The user-defaults key of the stored choice (the language code).
    static inline const QString interviewKey = QStringLiteral("interviewLanguage");

    // Reads the store once.
    explicit LanguageSettings(UserDefaults& defaults, QObject* parent = nullptr);

    // The process-wide instance over the standard store, created once on first use.
    static LanguageSettings& shared();

    UserDefaults& defaults() const { return defaults_; }

    InterviewLanguage interviewLanguage() const { return interviewLanguage_; }
    bool needsInterviewLanguageChoice() const { return needsInterviewLanguageChoice_; }

    // Whether a valid choice is stored now (reads the store on every call).
    bool hasExplicitInterviewLanguage() const;

    // Stores the choice and publishes both values, also when they do not change.
    void setInterviewLanguage(InterviewLanguage language);
    void confirmInterviewLanguage(InterviewLanguage language) { setInterviewLanguage(language); }
    // Shows a suggestion without storing it; does nothing while a valid choice is stored.
    void showDefaultInterviewLanguage(InterviewLanguage language);

signals:
    // Emitted before each assignment of either value.
    void objectWillChange();
    void interviewLanguageChanged(tessary::InterviewLanguage language);
    void needsInterviewLanguageChoiceChanged(bool needsChoice);

private:
    std::optional<InterviewLanguage> storedLanguage() const;
    void publishInterviewLanguage(InterviewLanguage language);
    void publishNeedsChoice(bool needsChoice);

    UserDefaults& defaults_;
    InterviewLanguage interviewLanguage_ = InterviewLanguage::en;
    bool needsInterviewLanguageChoice_ = true;
};

} // namespace tessary
