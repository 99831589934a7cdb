#pragma once

// The user texts of system-audio capture that name this system's sound server where the texts they
// follow named another platform's frameworks and settings. One table for the code and its tests; each is a
// Localizer key with its placeholders.
namespace tessary::CaptureTexts {

// Closes every start-failure text; no arguments.
inline constexpr char serverHint[] =
    "If this keeps happening, check that the sound server (PulseAudio or PipeWire) is running and restart the app.";
// Step name, whole seconds of the limit, hint.
inline constexpr char didNotRespond[] =
    "PulseAudio did not respond at step \"%1$@\" within %2$@ s. The sound server may be busy or hung. %3$@";
// Hint.
inline constexpr char unsupportedFormat[] = "PulseAudio delivered an unsupported system audio format. %1$@";
// Whole seconds of the watchdog's limit, hint.
inline constexpr char noData[] =
    "PulseAudio started capture (step connectStream), but no data arrived within %1$@ s. The output device may be "
    "suspended, or its monitor delivers nothing. %2$@";
// Server error text and code, step name, hint.
inline constexpr char deviceUnavailable[] =
    "PulseAudio: the output device or its monitor is unavailable (%1$@, step %2$@). %3$@";
inline constexpr char couldNotStart[] =
    "Could not start system audio capture via PulseAudio (%1$@, step %2$@). %3$@";

} // namespace tessary::CaptureTexts
