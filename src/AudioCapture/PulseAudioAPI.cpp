#include "AudioCapture/PulseAudioAPI.h"

#include "AudioCapture/CaptureTexts.h"
#include "Core/DiagnosticLog.h"
#include "Localization/Localizer.h"

#include <pulse/def.h>
#include <pulse/error.h>

#include <array>

namespace tessary {

namespace {

constexpr std::array<std::pair<PulseStep, const char*>, 9> stepNames {{
    {PulseStep::connectContext, "connectContext"},
    {PulseStep::findMonitor, "findMonitor"},
    {PulseStep::readFormat, "readFormat"},
    {PulseStep::createStream, "createStream"},
    {PulseStep::installCallbacks, "installCallbacks"},
    {PulseStep::connectStream, "connectStream"},
    {PulseStep::disconnectStream, "disconnectStream"},
    {PulseStep::releaseStream, "releaseStream"},
    {PulseStep::disconnectContext, "disconnectContext"},
}};

} // namespace

QString rawValue(PulseStep step)
{
    for (const auto& [s, name] : stepNames)
        if (s == step)
            return QString::fromLatin1(name);
    return {};
}

std::optional<PulseStep> pulseStepFromRawValue(const QString& text)
{
    for (const auto& [s, name] : stepNames)
        if (text == QLatin1String(name))
            return s;
    return std::nullopt;
}

QString describePulseError(int code)
{
    const char* text = pa_strerror(code);
    if (!text)
        return QString::number(code);
    return QStringLiteral("%1 (%2)").arg(QString::fromUtf8(text)).arg(code);
}

QString pulseHint()
{
    return Localizer::string(QString::fromUtf8(CaptureTexts::serverHint));
}

AudioSourceError mapPulseError(const PulseCallError& error)
{
    const QList<LocalizerArgument> args {describePulseError(error.code), rawValue(error.step), pulseHint()};
    if (error.code == PA_ERR_ACCESS
        && (error.step == PulseStep::connectContext || error.step == PulseStep::connectStream))
        return AudioSourceError::permissionDenied();
    switch (error.code) {
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_NOENTITY:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_KILLED:
        return AudioSourceError::deviceUnavailable(
            Localizer::string(QString::fromUtf8(CaptureTexts::deviceUnavailable), args));
    default:
        return AudioSourceError::failed(Localizer::string(QString::fromUtf8(CaptureTexts::couldNotStart), args));
    }
}

void pulseLog(const QString& line)
{
    DiagnosticLog::write(line);
}

} // namespace tessary
