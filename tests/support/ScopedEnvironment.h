#pragma once

#include <QByteArray>
#include <QList>

#include <optional>
#include <utility>

namespace tessary::test {

// Sets (or, with nothing, removes) environment variables for as long as it lives, for a child started in
// its scope: the child copies the environment when it starts. The old values come back at the end.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(QList<std::pair<const char*, std::optional<QByteArray>>> values)
    {
        for (const auto& [name, value] : values) {
            saved_.append(
                { name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt });
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }
    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                qputenv(name, *value);
            else
                qunsetenv(name);
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    QList<std::pair<const char*, std::optional<QByteArray>>> saved_;
};

} // namespace tessary::test
