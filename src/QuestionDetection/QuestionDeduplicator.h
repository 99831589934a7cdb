#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace tessary {

struct DeduplicatorConfig {
    double window = 0; // seconds an entry is remembered
    double extensionWindow = 0; // seconds within which a longer question may replace one it extends
    double similarity = 0; // token-set overlap (intersection over union) that counts as the same question
    double repeatWindow = 0; // seconds after which an answered question asked again counts as new

    bool operator==(const DeduplicatorConfig&) const = default;
};

// What the deduplicator made of a question. Keys start at 1; key 0 names no entry.
struct DedupDecision {
    enum class Kind { newQuestion, replace, duplicate };

    Kind kind = Kind::newQuestion;
    qint64 key = 0; // new / replace: the new key; duplicate: the repeated entry's key
    qint64 replacing = 0; // replace only: the superseded entry's key

    static DedupDecision newQuestion(qint64 key) { return { Kind::newQuestion, key, 0 }; }
    static DedupDecision replace(qint64 key, qint64 replacing) { return { Kind::replace, key, replacing }; }
    static DedupDecision duplicate(qint64 of) { return { Kind::duplicate, of, 0 }; }

    bool operator==(const DedupDecision&) const = default;
};

// A short memory of detected questions: tells a new question from a repeat, an extension or a
// replacement of a recent one. A plain value; times are seconds on the caller's clock.
class QuestionDeduplicator {
public:
    explicit QuestionDeduplicator(DeduplicatorConfig config) : config(config) { }

    DedupDecision registerQuestion(const QString& question, const std::optional<QString>& utteranceID, double at,
                                   bool isFinal);
    void markAnswered(qint64 key);
    // Forgets every entry; keys keep counting.
    void reset() { entries_.clear(); }

    DeduplicatorConfig config;

private:
    struct Entry {
        qint64 key = 0;
        std::optional<QString> utteranceID;
        bool isFinal = false;
        QStringList tokens; // never empty
        double time = 0;
        bool isAnswered = false;
    };

    DedupDecision store(const QStringList& tokens, const std::optional<QString>& utteranceID, double at, bool isFinal);
    void removeKey(qint64 key);

    QList<Entry> entries_; // oldest first
    qint64 nextKey_ = 1;
};

} // namespace tessary
