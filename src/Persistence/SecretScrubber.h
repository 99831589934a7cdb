#pragma once

#include <QString>
#include <QStringList>

namespace tessary {

// Masks credentials in free text before it is stored or exported: the known secrets given to it
// (configured API keys) literally, then anything that looks like a credential by a fixed rule table.
// Every removed secret becomes "***". Immutable; scrub() may run on any thread.
class SecretScrubber {
public:
    // Keeps secrets of more than 3 characters, longest first (stable for equal lengths).
    explicit SecretScrubber(const QStringList& knownSecrets = {});

    const QStringList& knownSecrets() const { return knownSecrets_; }

    QString scrub(const QString& text) const;

    bool operator==(const SecretScrubber&) const = default;

private:
    QStringList knownSecrets_;
};

} // namespace tessary
