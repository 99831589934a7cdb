#pragma once

#include <QString>

#include <iosfwd>

class QDebug;

namespace tessary {

// One configured credential. Every text form of it is the masked form; only `value()` gives
// the credential itself, for the code that must send it.
class Secret {
public:
    // Kept exactly as given: no trimming, no checks.
    explicit Secret(QString value)
        : m_value(std::move(value))
    {
    }

    const QString& value() const { return m_value; }

    // "***" for values shorter than 12 characters, else "***" and the last two characters
    // (characters as a reader sees them, not code units).
    QString masked() const;
    QString description() const { return masked(); }
    QString debugDescription() const { return masked(); }

    // `text` with every occurrence of the value replaced by the masked form. Values shorter than
    // 4 characters are left alone: replacing them would shred ordinary text.
    QString redact(const QString& text) const;

    bool operator==(const Secret&) const = default;

private:
    QString m_value;
};

QDebug operator<<(QDebug debug, const Secret& secret);
std::ostream& operator<<(std::ostream& out, const Secret& secret);
// GoogleTest's printer, so a failing assertion never shows the credential.
void PrintTo(const Secret& secret, std::ostream* out);

} // namespace tessary
