// The reworded user texts of system-audio capture: each reads as agreed, keeps the placeholders of the
// text it replaces, names nothing of the other platform, and is what the error mapping shows.
#include "AudioCapture/CaptureTexts.h"
#include "AudioCapture/PulseAudioAPI.h"
#include "Localization/Localizer.h"

#include <pulse/def.h>

#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

using namespace tessary;

namespace {

struct Reworded {
    const char* name;
    const char* text; // from the table the code uses
    const char* replaces;
    const char* expected;
};

const Reworded reworded[] = {
    {"serverHint", CaptureTexts::serverHint,
     "If this keeps happening, check the \"System Audio Recording\" permission in System Settings and restart the app.",
     "If this keeps happening, check that the sound server (PulseAudio or PipeWire) is running and restart the app."},
    {"didNotRespond", CaptureTexts::didNotRespond,
     "Core Audio did not respond at step \"%1$@\" within %2$@ s. The system may be waiting for an answer to the "
     "\"System Audio Recording\" permission prompt, or the audio device may be hung. %3$@",
     "PulseAudio did not respond at step \"%1$@\" within %2$@ s. The sound server may be busy or hung. %3$@"},
    {"unsupportedFormat", CaptureTexts::unsupportedFormat,
     "Core Audio delivered an unsupported system audio format. %1$@",
     "PulseAudio delivered an unsupported system audio format. %1$@"},
    {"noData", CaptureTexts::noData,
     "Core Audio started capture (step startDevice), but no data arrived within %1$@ s. The system may not have "
     "granted the \"System Audio Recording\" permission, or the aggregate device did not work. %2$@",
     "PulseAudio started capture (step connectStream), but no data arrived within %1$@ s. The output device may be "
     "suspended, or its monitor delivers nothing. %2$@"},
    {"deviceUnavailable", CaptureTexts::deviceUnavailable,
     "Core Audio: the output device or tap is unavailable (%1$@, step %2$@). %3$@",
     "PulseAudio: the output device or its monitor is unavailable (%1$@, step %2$@). %3$@"},
    {"couldNotStart", CaptureTexts::couldNotStart,
     "Could not start system audio capture via Core Audio (%1$@, step %2$@). %3$@",
     "Could not start system audio capture via PulseAudio (%1$@, step %2$@). %3$@"},
};

QStringList placeholders(const QString& text)
{
    QStringList found;
    auto it = QRegularExpression(QStringLiteral("%\\d\\$@")).globalMatch(text);
    while (it.hasNext())
        found << it.next().captured();
    found.sort();
    return found;
}

class CaptureTextsTest : public ::testing::TestWithParam<Reworded> { };

TEST_P(CaptureTextsTest, ReadsAsAgreedKeepsThePlaceholdersAndNamesNothingOfTheOtherPlatform)
{
    const Reworded& r = GetParam();
    const QString text = QString::fromUtf8(r.text);
    EXPECT_EQ(text, QString::fromUtf8(r.expected));
    EXPECT_EQ(placeholders(text), placeholders(QString::fromUtf8(r.replaces)));
    static const QRegularExpression foreign(
        QStringLiteral("Core Audio|macOS|System Settings|System Audio Recording|ScreenCaptureKit|IOProc|\\btap\\b|"
                       "aggregate|startDevice"));
    EXPECT_FALSE(foreign.match(text).hasMatch()) << text.toStdString();
    // Filled, no placeholder is left over.
    const QString filled = Localizer::string(text, {QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
    EXPECT_FALSE(filled.contains(QLatin1String("$@"))) << filled.toStdString();
}

INSTANTIATE_TEST_SUITE_P(Reworded, CaptureTextsTest, ::testing::ValuesIn(reworded),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CaptureTexts, TheErrorMappingShowsTheTableWithTheHint)
{
    const auto unavailable = mapPulseError(PulseCallError(PulseStep::findMonitor, PA_ERR_NOENTITY));
    EXPECT_EQ(unavailable.detail(),
              Localizer::string(QString::fromUtf8(CaptureTexts::deviceUnavailable),
                                {describePulseError(PA_ERR_NOENTITY), QStringLiteral("findMonitor"), pulseHint()}));
    const auto failed = mapPulseError(PulseCallError(PulseStep::createStream, PA_ERR_INVALID));
    EXPECT_EQ(failed.detail(),
              Localizer::string(QString::fromUtf8(CaptureTexts::couldNotStart),
                                {describePulseError(PA_ERR_INVALID), QStringLiteral("createStream"), pulseHint()}));
    EXPECT_TRUE(failed.detail().endsWith(QString::fromUtf8(CaptureTexts::serverHint)));
}

} // namespace
