#include "Persistence/SecretScrubber.h"

#include "Core/TextBudget.h"

#include <QRegularExpression>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

namespace tessary {

namespace {

struct Rule {
    QRegularExpression pattern;
    QString replacement; // QString::replace syntax: \1, \2
};

const std::array<Rule, 5>& rules()
{
    // Unicode properties so that \s and \b mean what they mean for Unicode text.
    static const auto options = QRegularExpression::UseUnicodePropertiesOption;
    static const std::array<Rule, 5> table {
        // An authorization scheme's token.
        Rule { QRegularExpression(QStringLiteral(R"re((?i)\b(Bearer)\s+[^\s"',;}&]+)re"), options),
               QStringLiteral("\\1 ***") },
        // Basic credentials: only a run with a digit, "+", "/" or "=", so a plain word after "Basic" stays.
        Rule { QRegularExpression(
                   QStringLiteral(R"re((?i)\b(Basic)\s+(?=[A-Za-z0-9+/]*[0-9+/=])[A-Za-z0-9+/]{8,}={0,2})re"), options),
               QStringLiteral("\\1 ***") },
        // name: value / name=value, with optional quotes and an optional scheme word before the value.
        Rule { QRegularExpression(
                   QStringLiteral(
                       R"re((?i)(api[_-]?key|access[_-]?token|token|secret|password|authorization)(["']?\s*[:=]\s*["']?)(?:(?:bearer|basic|token)\s+)?[^\s"'&,}]+)re"),
                   options),
               QStringLiteral("\\1\\2***") },
        // The language-model provider's API keys. The prefix counts only at the start of a word, so
        // "risk-management" stays.
        Rule { QRegularExpression(QStringLiteral(R"re((?<![\p{L}\p{N}])sk-[A-Za-z0-9_-]{8,})re"), options),
               QStringLiteral("***") },
        // user:password@ in a URL authority.
        Rule { QRegularExpression(QStringLiteral(R"re(://[^\s/?#@]+:[^\s/?#]*@)re"), options),
               QStringLiteral("://***@") },
    };
    return table;
}

} // namespace

SecretScrubber::SecretScrubber(const QStringList& knownSecrets)
{
    std::vector<std::pair<qint64, QString>> kept;
    for (const QString& s : knownSecrets) {
        const qint64 count = TextBudget::characterCount(s);
        if (count > 3)
            kept.emplace_back(count, s);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    for (auto& [count, s] : kept)
        knownSecrets_.append(std::move(s));
}

QString SecretScrubber::scrub(const QString& text) const
{
    QString result = text;
    for (const QString& secret : knownSecrets_)
        result.replace(secret, QStringLiteral("***"), Qt::CaseSensitive);
    for (const Rule& rule : rules())
        result.replace(rule.pattern, rule.replacement);
    return result;
}

} // namespace tessary
