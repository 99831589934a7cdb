#pragma once

// The interviewer's lines of the pipeline benches.
#include <QString>
#include <QStringList>

namespace tessary::bench {

inline QString subject(int i)
{
    static const QStringList subjects {
        QStringLiteral("a rate limiter"),
        QStringLiteral("the payment service"),
        QStringLiteral("a message queue"),
        QStringLiteral("the search index"),
        QStringLiteral("a feature flag system"),
        QStringLiteral("the authentication layer"),
        QStringLiteral("a caching proxy"),
        QStringLiteral("the billing pipeline"),
        QStringLiteral("a notification service"),
        QStringLiteral("the reporting database"),
        QStringLiteral("a job scheduler"),
        QStringLiteral("the mobile API gateway"),
        QStringLiteral("a recommendation engine"),
        QStringLiteral("the audit log"),
        QStringLiteral("a file upload service"),
        QStringLiteral("the configuration store"),
        QStringLiteral("a chat backend"),
        QStringLiteral("the metrics collector"),
        QStringLiteral("a load balancer"),
        QStringLiteral("the inventory service"),
        QStringLiteral("a URL shortener"),
        QStringLiteral("the session store"),
        QStringLiteral("a web crawler"),
        QStringLiteral("the email dispatcher"),
        QStringLiteral("a leaderboard"),
    };
    return subjects[i % subjects.size()];
}

// Twelve templates and twenty-five subjects (coprime) and a number that never repeats: no two questions come
// near the deduplicator's similarity threshold.
inline QString question(int i)
{
    static const QStringList templates {
        QStringLiteral("How would you design %1 for %2 thousand users per day?"),
        QStringLiteral("What trade-offs did you weigh when you built %1 with %2 engineers?"),
        QStringLiteral("Can you walk me through how %1 behaves under %2 requests per second?"),
        QStringLiteral("Why would you choose %1 over the alternatives on a budget of %2 dollars?"),
        QStringLiteral("What went wrong the last time %1 failed after %2 hours of uptime?"),
        QStringLiteral("How do you test %1 when the data set holds %2 million rows?"),
        QStringLiteral("Could you explain how you would scale %1 to %2 regions?"),
        QStringLiteral("What metrics would you watch for %1 during the first %2 days?"),
        QStringLiteral("How did you debug %1 when latency rose by %2 milliseconds?"),
        QStringLiteral("Which parts of %1 would you rewrite if you had %2 more weeks?"),
        QStringLiteral("How would you migrate %1 with only %2 minutes of downtime?"),
        QStringLiteral("What would you tell a junior developer about %1 after %2 code reviews?"),
    };
    return templates[i % templates.size()].arg(subject(i)).arg(3 + i);
}

} // namespace tessary::bench
