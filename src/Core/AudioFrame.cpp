/*
 * Converts the audio enums to their text forms and back. Reading text tries each listed value
 * against rawValue(), so the spelling lives in one place and both directions agree.
 */
#include "Core/AudioFrame.h"

namespace tessary {

QString rawValue(AudioSourceKind kind)
{
    switch (kind) {
    case AudioSourceKind::system:
        return QStringLiteral("system");
    case AudioSourceKind::microphone:
        return QStringLiteral("microphone");
    }
    return {};
}

std::optional<AudioSourceKind> audioSourceKindFromRawValue(const QString& text)
{
    for (AudioSourceKind kind : allAudioSourceKinds) {
        if (rawValue(kind) == text)
            return kind;
    }
    return std::nullopt;
}

QString rawValue(PCMSampleFormat format)
{
    switch (format) {
    case PCMSampleFormat::int16:
        return QStringLiteral("int16");
    case PCMSampleFormat::float32:
        return QStringLiteral("float32");
    }
    return {};
}

std::optional<PCMSampleFormat> pcmSampleFormatFromRawValue(const QString& text)
{
    // This list is written out by hand: a format added to the enum must be added here too, or its
    // text is not recognised.
    for (PCMSampleFormat format : {PCMSampleFormat::int16, PCMSampleFormat::float32}) {
        if (rawValue(format) == text)
            return format;
    }
    return std::nullopt;
}

} // namespace tessary
