// The backend's date reader on any text. A date it accepts is a valid UTC time that reads back the same
// from its own printed form, and Qt's ISO reader finds the same instant in the text.
#include "FuzzCheck.h"

#include "Account/AccountClient.h"
#include "Account/BackendDate.h"

#include <QDateTime>
#include <QString>

#include <optional>

using namespace tessary;

namespace {

// The text with its fraction cut to milliseconds, the precision both readers keep; nothing when the
// fraction holds more than digits (the backend rule passes over dots in it, Qt's reader does not).
std::optional<QString> withMillis(const QString& text)
{
    const qsizetype dot = text.indexOf(u'.');
    if (dot < 0)
        return text;
    qsizetype end = dot + 1;
    while (end < text.size() && text.at(end) >= u'0' && text.at(end) <= u'9')
        ++end;
    if (end < text.size() && (text.at(end) == u'.' || text.at(end).isDigit()))
        return std::nullopt;
    return text.left(qMin(end, dot + 4)) + text.mid(end);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto date = BackendDate::parse(text);
    TESSARY_FUZZ_CHECK(AccountClient::parseDate(text) == date, "the client's date rule is another one");
    if (!date)
        return 0;
    TESSARY_FUZZ_CHECK(date->isValid(), "an invalid date accepted");
    TESSARY_FUZZ_CHECK(date->timeSpec() == Qt::UTC, "a date not in UTC");

    const int year = date->date().year();
    if (year >= 1 && year <= 9999) {
        const QString printed = date->toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
        const auto again = BackendDate::parse(printed);
        TESSARY_FUZZ_CHECK(again.has_value(), "a date's own printed form refused");
        TESSARY_FUZZ_CHECK(
            again->toMSecsSinceEpoch() == date->toMSecsSinceEpoch(), "printed form moved the date");
    }

    const auto plain = withMillis(text);
    if (!plain)
        return 0;
    const QDateTime qt = QDateTime::fromString(*plain, Qt::ISODateWithMs);
    TESSARY_FUZZ_CHECK(qt.isValid(), "accepted a date Qt's ISO reader refuses");
    TESSARY_FUZZ_CHECK(
        qt.toMSecsSinceEpoch() == date->toMSecsSinceEpoch(), "another instant than Qt's ISO reader");
    return 0;
}
