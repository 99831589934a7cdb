#pragma once

#include "Transcription/STTFailure.h"

#include <QCoro/QCoroTask>

#include <optional>

namespace tessary {

// A provider service that can say why its most recent run ended.
class STTFailureReporting {
public:
    virtual ~STTFailureReporting() = default;

    // The failure that ended the last run; nothing when it ended without one or none has run.
    virtual QCoro::Task<std::optional<STTFailure>> terminalFailure() = 0;
};

} // namespace tessary
