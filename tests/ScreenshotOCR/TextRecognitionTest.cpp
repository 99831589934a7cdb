#include "ScreenshotOCR/Screenshot.h"
#include "ScreenshotOCR/TextRecognitionError.h"
#include "ScreenshotOCR/TextRecognizer.h"

#include "support/RunUntilDone.h"

#include <QFile>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QRegularExpression>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tessary {
namespace {

constexpr auto ocrDeadline = std::chrono::seconds(90);

// Renders lines of text as a screen would show them: dark text, white page, a common sans font.
QImage rendered(const QStringList& lines, int pixelSize)
{
    QFont font(QStringLiteral("DejaVu Sans"));
    font.setPixelSize(pixelSize);
    const int lineHeight = pixelSize * 2;
    QImage image(1400, 40 + lineHeight * int(lines.size()), QImage::Format_RGB32);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(QColor(20, 20, 20));
    for (qsizetype i = 0; i < lines.size(); ++i)
        painter.drawText(30, 20 + lineHeight * int(i + 1) - pixelSize / 2, lines[i]);
    return image;
}

QStringList words(const QString& text)
{
    QString plain = text.toLower();
    plain.replace(QRegularExpression(QStringLiteral("[^\\w\\s]")), QStringLiteral(" "));
    return plain.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
}

// Word error rate: word-level edit distance over the number of reference words.
double wordErrorRate(const QString& reference, const QString& hypothesis)
{
    const QStringList ref = words(reference);
    const QStringList hyp = words(hypothesis);
    std::vector<qsizetype> previous(hyp.size() + 1);
    std::vector<qsizetype> row(hyp.size() + 1);
    for (qsizetype j = 0; j <= hyp.size(); ++j)
        previous[j] = j;
    for (qsizetype i = 1; i <= ref.size(); ++i) {
        row[0] = i;
        for (qsizetype j = 1; j <= hyp.size(); ++j) {
            const qsizetype substitution = previous[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1);
            row[j] = std::min({ previous[j] + 1, row[j - 1] + 1, substitution });
        }
        std::swap(previous, row);
    }
    return ref.isEmpty() ? 0.0 : double(previous[hyp.size()]) / double(ref.size());
}

QCoro::Task<QString> recognized(Screenshot shot, std::optional<InterviewLanguage> language)
{
    co_return co_await shot.recognizeText(language);
}

struct TextCase {
    const char* label;
    QStringList lines;
    int pixelSize;
    std::optional<InterviewLanguage> language;
};

class TextRecognition : public ::testing::TestWithParam<TextCase> { };

TEST_P(TextRecognition, CleanRenderIsReadBackLineByLine)
{
    const auto& c = GetParam();
    const Screenshot shot
        = Screenshot::fromImage(rendered(c.lines, c.pixelSize), QStringLiteral("Full screen"));
    const auto text = tessary::test::runUntilDone(recognized(shot, c.language), ocrDeadline);
    ASSERT_TRUE(text);
    const QString reference = c.lines.join(u'\n');
    EXPECT_LT(wordErrorRate(reference, *text), 0.10) << text->toStdString();
    EXPECT_EQ(text->split(u'\n').size(), c.lines.size()) << text->toStdString();
    EXPECT_FALSE(text->endsWith(u'\n'));
}

const QStringList english {
    QStringLiteral("Given an array of integers nums and an integer target,"),
    QStringLiteral("return the indices of the two numbers that add up to target."),
    QStringLiteral("You may assume that each input has exactly one solution."),
};
const QStringList russian {
    QStringLiteral("Дан массив целых чисел и целое число target."),
    QStringLiteral("Верните индексы двух чисел, сумма которых равна target."),
    QStringLiteral("Каждый входной набор имеет ровно одно решение."),
};

INSTANTIATE_TEST_SUITE_P(Cases, TextRecognition,
    ::testing::Values(TextCase { "english", english, 22, std::nullopt },
        TextCase { "russian", russian, 22, std::nullopt },
        TextCase { "mixedLanguages", { english[0], russian[1] }, 22, InterviewLanguage::ru },
        TextCase { "screenSizedText", english, 15, std::nullopt },
        // German data is usually not installed: English and Russian still read the text.
        TextCase { "languageWithoutData", english, 22, InterviewLanguage::de }),
    [](const auto& info) { return std::string(info.param.label); });

TEST(TextRecognitionEdges, ImageWithoutTextGivesEmptyText)
{
    QImage blank(800, 600, QImage::Format_RGB32);
    blank.fill(QColor(240, 240, 240));
    const auto text = tessary::test::runUntilDone(
        recognized(Screenshot::fromImage(blank, QStringLiteral("x")), std::nullopt), ocrDeadline);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, QString());
}

TEST(TextRecognitionEdges, BytesThatAreNoImageAreUnreadable)
{
    const Screenshot broken { QUuid::createUuid(), QStringLiteral("x"), QByteArray("garbage") };
    EXPECT_THROW(tessary::test::runUntilDone(recognized(broken, std::nullopt), ocrDeadline), ScreenshotError);
}

TEST(TextRecognitionEdges, WordErrorRateCountsEditsPerReferenceWord)
{
    EXPECT_DOUBLE_EQ(wordErrorRate(QStringLiteral("a b c d"), QStringLiteral("a x c")), 0.5);
    EXPECT_DOUBLE_EQ(wordErrorRate(QStringLiteral("Hello, world"), QStringLiteral("hello world")), 0.0);
}

bool tesseractMapped()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libtesseract");
}

// The library is opened by the first recognition, not by the program's start. In a process of its own
// (the "threadsafe" style starts the test binary again), since any earlier test may have recognised.
TEST(TextRecognitionEdges, TheLibraryIsOpenedByTheFirstRecognition)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            if (tesseractMapped())
                std::_Exit(2);
            QImage blank(400, 300, QImage::Format_RGB32);
            blank.fill(Qt::white);
            const auto text = tessary::test::runUntilDone(
                recognized(Screenshot::fromImage(blank, QStringLiteral("x")), std::nullopt), ocrDeadline);
            std::_Exit(text && tesseractMapped() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(TextRecognitionEdges, LanguagesMapToTesseractData)
{
    EXPECT_EQ(TextRecognizer::tesseractLanguage(InterviewLanguage::ru), QStringLiteral("rus"));
    EXPECT_EQ(TextRecognizer::tesseractLanguage(InterviewLanguage::zh), QStringLiteral("chi_sim"));
    EXPECT_EQ(TextRecognizer::tesseractLanguage(InterviewLanguage::uk), QStringLiteral("ukr"));
}

} // namespace
} // namespace tessary
