/*
 * Keeps preferences in one JSON file through QSettings, using a format registered here that treats
 * the file as a single JSON object. Each QSettings call after construction runs under the mutex;
 * the typed getters fetch a copy through value() and examine it after the lock is released. They
 * check the stored type instead of converting, so "1" kept as text is neither a number nor a bool.
 * setValue() and remove() sync before they return.
 */
#include "UserDefaults.h"

#include <QDir>
#include <QIODevice>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QMutexLocker>
#include <QStandardPaths>

#include <cmath>
#include <limits>

namespace tessary {

namespace {

// Returning false tells QSettings that the file is malformed, which then shows in status(). Nested
// objects arrive as variant maps, which dictionaryValue() reads.
bool readJson(QIODevice& device, QSettings::SettingsMap& map)
{
    const QByteArray data = device.readAll();
    // An empty or blank file counts as a store without entries; the JSON parser would reject it.
    if (data.trimmed().isEmpty())
        return true;
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return false;
    const QJsonObject object = document.object();
    for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(it.key(), it.value().toVariant());
    return true;
}

bool writeJson(QIODevice& device, const QSettings::SettingsMap& map)
{
    const QByteArray out = QJsonDocument(QJsonObject::fromVariantMap(map)).toJson(QJsonDocument::Indented);
    // A short write counts as a failure, so a cut-off file is not taken for a complete one.
    return device.write(out) == out.size();
}

// Any integer width is accepted, because a value set in this run can keep the caller's type, while
// one read from the file has the type the JSON conversion picked. Bool is not among them.
bool isInteger(const QVariant& value)
{
    switch (value.typeId()) {
    case QMetaType::Char:
    case QMetaType::SChar:
    case QMetaType::Short:
    case QMetaType::Int:
    case QMetaType::Long:
    case QMetaType::LongLong:
    case QMetaType::UChar:
    case QMetaType::UShort:
    case QMetaType::UInt:
    case QMetaType::ULong:
    case QMetaType::ULongLong:
        return true;
    default:
        return false;
    }
}

bool isFloating(const QVariant& value)
{
    return value.typeId() == QMetaType::Double || value.typeId() == QMetaType::Float;
}

} // namespace

UserDefaults::UserDefaults(const QString& filePath)
    : settings_(std::make_unique<QSettings>(filePath, jsonFormat()))
{
    // Changes go to a temporary file that then replaces the old one, so an interrupted write does
    // not leave half a file. Where that cannot be done, the sync fails instead of writing in
    // place.
    settings_->setAtomicSyncRequired(true);
}

UserDefaults::~UserDefaults() = default;

UserDefaults& UserDefaults::standard()
{
    static UserDefaults instance(standardFilePath());
    return instance;
}

QString UserDefaults::standardFilePath()
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    return QDir(base).filePath(QStringLiteral("Interview Tessary/preferences.json"));
}

QSettings::Format UserDefaults::jsonFormat()
{
    // Registered once, because each registerFormat() call uses up one of a limited number of
    // custom formats.
    static const QSettings::Format format =
        QSettings::registerFormat(QStringLiteral("json"), readJson, writeJson, Qt::CaseSensitive);
    return format;
}

QString UserDefaults::filePath() const
{
    QMutexLocker lock(&mutex_);
    return settings_->fileName();
}

bool UserDefaults::contains(const QString& key) const
{
    QMutexLocker lock(&mutex_);
    return settings_->contains(key);
}

QStringList UserDefaults::keys() const
{
    QMutexLocker lock(&mutex_);
    return settings_->allKeys();
}

QVariant UserDefaults::value(const QString& key) const
{
    QMutexLocker lock(&mutex_);
    return settings_->value(key);
}

std::optional<bool> UserDefaults::boolValue(const QString& key) const
{
    const QVariant stored = value(key);
    if (stored.typeId() != QMetaType::Bool)
        return std::nullopt;
    return stored.toBool();
}

std::optional<qint64> UserDefaults::integerValue(const QString& key) const
{
    const QVariant stored = value(key);
    // Unsigned 64-bit values are tested first: the general branch below would turn those above the
    // signed maximum into negative numbers.
    if (stored.typeId() == QMetaType::ULongLong || stored.typeId() == QMetaType::ULong) {
        const qulonglong u = stored.toULongLong();
        if (u > static_cast<qulonglong>(std::numeric_limits<qint64>::max()))
            return std::nullopt;
        return static_cast<qint64>(u);
    }
    if (isInteger(stored))
        return stored.toLongLong();
    // A floating value counts only when it is whole: 3.0 gives 3, while 3.5, infinity and NaN give
    // nothing.
    if (isFloating(stored)) {
        const double d = stored.toDouble();
        // 2^63 is exactly representable; anything at or above it does not fit.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<qint64>(d);
    }
    return std::nullopt;
}

std::optional<double> UserDefaults::doubleValue(const QString& key) const
{
    return number(value(key));
}

std::optional<double> UserDefaults::number(const QVariant& value)
{
    // Integers beyond 2^53 may be rounded here, as a double cannot hold all of them exactly.
    if (isInteger(value) || isFloating(value))
        return value.toDouble();
    return std::nullopt;
}

std::optional<QString> UserDefaults::stringValue(const QString& key) const
{
    const QVariant stored = value(key);
    if (stored.typeId() != QMetaType::QString)
        return std::nullopt;
    return stored.toString();
}

std::optional<QVariantMap> UserDefaults::dictionaryValue(const QString& key) const
{
    const QVariant stored = value(key);
    if (stored.typeId() != QMetaType::QVariantMap && stored.typeId() != QMetaType::QVariantHash)
        return std::nullopt;
    return stored.toMap();
}

void UserDefaults::setValue(const QString& key, const QVariant& value)
{
    QMutexLocker lock(&mutex_);
    // An invalid QVariant means "no value", so setting one deletes the key.
    if (value.isValid())
        settings_->setValue(key, value);
    else
        settings_->remove(key);
    // Still under the lock, so no other thread's change through this object slips in between.
    // Nothing is returned about a failed write; status() tells.
    settings_->sync();
}

void UserDefaults::remove(const QString& key)
{
    QMutexLocker lock(&mutex_);
    // QSettings also removes whatever lies below "key/", and an empty key removes every entry.
    settings_->remove(key);
    settings_->sync();
}

QSettings::Status UserDefaults::status() const
{
    QMutexLocker lock(&mutex_);
    return settings_->status();
}

} // namespace tessary
