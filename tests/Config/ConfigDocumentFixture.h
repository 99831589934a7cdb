#pragma once

#include "Config/AppConfig.h"
#include "Config/ConfigEnvironment.h"
#include "Config/ConfigError.h"
#include "SentinelKey.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace tessary::test {

// `json` with every "@KEY@" replaced by the sentinel key: every document of these tests carries it
// somewhere, and it must never surface in clear text in an error, a warning or the logs.
QByteArray document(const char* json);

// What one parse produced, with everything written to standard error and to Qt's message handler
// meanwhile.
struct ParseOutcome {
    std::optional<AppConfig> config;
    std::optional<ConfigError> error;
    QString log;
};

ParseOutcome parseCapturing(const QByteArray& bytes, const ConfigEnvironment& environment = {});

// Adds a test failure when the sentinel key appears in the outcome's error texts, warnings or log.
void expectNoSentinel(const ParseOutcome& outcome);

} // namespace tessary::test
