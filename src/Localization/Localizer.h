#pragma once

#include <QList>
#include <QString>

#include <concepts>
#include <type_traits>
#include <utility>

namespace tessary {

namespace detail {
// bool and character types are integral too, but printing `true` as 1 or 'x' as 120
// is never what a message means; they must not pick the integer constructor.
template<class T>
concept LocalizerInteger = std::integral<T> && !std::same_as<std::remove_cv_t<T>, bool>
    && !std::same_as<std::remove_cv_t<T>, char> && !std::same_as<std::remove_cv_t<T>, wchar_t>
    && !std::same_as<std::remove_cv_t<T>, char8_t> && !std::same_as<std::remove_cv_t<T>, char16_t>
    && !std::same_as<std::remove_cv_t<T>, char32_t>;
} // namespace detail

// One value for a message placeholder, already rendered as plain text.
struct LocalizerArgument {
    LocalizerArgument(const QString& value) : text(value) {}
    LocalizerArgument(const char* value) : text(QString::fromUtf8(value)) {}
    // Decimal, leading minus for negatives, no digit grouping.
    template<std::integral I>
        requires detail::LocalizerInteger<I>
    LocalizerArgument(I value)
    {
        if constexpr (std::is_signed_v<I>)
            text = QString::number(static_cast<qlonglong>(value));
        else
            text = QString::number(static_cast<qulonglong>(value));
    }

    QString text;
};

// The one place where user-facing messages are formatted. The English text is both key and
// output: "%1$@", "%2$@", ... take the arguments by number, "%@" takes the next one, "%%" is "%".
namespace Localizer {

// With no arguments the key comes back untouched. Otherwise the key is formatted in a single
// pass: inserted arguments are never scanned again, and a placeholder without an argument
// stays as written.
QString string(const QString& key, const QList<LocalizerArgument>& args = {});
// The same for a UTF-8 literal without arguments, as the views write their texts.
inline QString string(const char* key)
{
    return string(QString::fromUtf8(key));
}

// `one` for a count of 1 or -1, `other` otherwise, formatted with the count as "%1$@".
QString plural(qint64 count, const QString& one, const QString& other);

template<class... A>
QString tr(const QString& key, A&&... args)
{
    return string(key, QList<LocalizerArgument>{LocalizerArgument(std::forward<A>(args))...});
}

} // namespace Localizer

} // namespace tessary
