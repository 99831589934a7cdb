#pragma once

#include <QMutex>
#include <QSettings>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>

#include <memory>
#include <optional>

namespace tessary {

// The application's preference store: one flat JSON object in a file, read and written through
// QSettings. Keys are stored exactly as given ("overlay.opacity" is one key, not a group), and
// booleans, numbers, texts, lists and maps read back as what they were. As in JSON itself, a number
// is just a number: 1.0 may come back as the integer 1, so read numbers with `doubleValue` or
// `integerValue`, which accept either.
// Every write goes to disk at once, atomically (temporary file + rename). Safe to use from any thread.
class UserDefaults {
public:
    // A store over `filePath`; the file and its folder are created on the first write.
    explicit UserDefaults(const QString& filePath);
    ~UserDefaults();
    UserDefaults(const UserDefaults&) = delete;
    UserDefaults& operator=(const UserDefaults&) = delete;

    // The process-wide store at `standardFilePath()`.
    static UserDefaults& standard();
    // $XDG_CONFIG_HOME/Interview Tessary/preferences.json
    static QString standardFilePath();
    // The QSettings format this store uses ("json"), registered on first use.
    static QSettings::Format jsonFormat();

    QString filePath() const;

    bool contains(const QString& key) const;
    QStringList keys() const;
    // The stored value, or an invalid QVariant when the key is absent.
    QVariant value(const QString& key) const;

    // Typed reads: absent when the key is missing or holds a value of another kind.
    std::optional<bool> boolValue(const QString& key) const;
    // Whole numbers only (a stored 2.0 counts, 2.5 does not).
    std::optional<qint64> integerValue(const QString& key) const;
    // Any number.
    std::optional<double> doubleValue(const QString& key) const;
    // A stored value (or an element of a stored list) as a number, when it is one of any integer or
    // floating type; a text such as "12" is no number although QVariant would convert it.
    static std::optional<double> number(const QVariant& value);
    std::optional<QString> stringValue(const QString& key) const;
    std::optional<QVariantMap> dictionaryValue(const QString& key) const;

    // Writes and saves at once; an invalid QVariant removes the key.
    void setValue(const QString& key, const QVariant& value);
    void remove(const QString& key);

    // NoError, or the last read/write problem (an unreadable file reads as empty).
    QSettings::Status status() const;

private:
    mutable QMutex mutex_;
    std::unique_ptr<QSettings> settings_;
};

} // namespace tessary
