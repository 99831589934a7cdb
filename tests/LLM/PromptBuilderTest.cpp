/*
 * Pins the exact text and image list that PromptBuilder::build makes from an AnswerRequest and a
 * flag that lets images through. A test starts from bare(), changes the fields it is about, and
 * compares parts of the resulting Prompt: the system text, the user text or the images. The
 * comparisons are on literal strings, so a change of wording, spacing or section order in the
 * builder has to be repeated here. The tests share only constants and small factories, so their
 * order does not matter.
 */
#include "LLM/PromptBuilder.h"

#include "LLMTestSupport.h"

#include <gtest/gtest.h>

using namespace tessary;

namespace {

// The image limit is set here so that the image tests have a known start of 2. The English
// language and the concise style that the first test expects come with the request that
// test::answerRequest returns.
AnswerRequest bare(QString question)
{
    AnswerRequest r = test::answerRequest(std::move(question));
    r.context.maxImages = 2;
    return r;
}

// The first three system lines are written out in full, so a changed prompt fails the first test.
// None of them holds a line break, since the tests split the system text at '\n' and address its
// lines by index.
const QString kLine1 = QStringLiteral("You are the candidate in a job interview. Reply as the candidate, in the first person, with a "
                                      "ready answer you can read aloud word for word.");
const QString kLine2 = QStringLiteral(
    "Go straight to the substance. Never add meta-comments or preambles about how you would answer (no \"I would "
    "explain it like this\", \"I'd give an example\", \"Here's how I'd answer\", \"You could say\"), and never address "
    "the candidate in the second person. Say it directly: \"It works like this...\", \"In my project I...\".");
const QString kLine3 = QStringLiteral("For coding tasks, give the solution right away with a short first-person explanation "
                                      "(\"I use a hash map here because...\").");

// The number goes into both the first string and the bytes, so comparing lists shows which images
// were kept and in what order.
ImageAttachment image(int n)
{
    return ImageAttachment { QStringLiteral("shot%1").arg(n), QStringLiteral("image/jpeg"), QByteArray::number(n) };
}

} // namespace

TEST(PromptBuilderTest, MinimalRequestGivesFiveSystemLinesAndTheQuestion)
{
    const Prompt p = PromptBuilder::build(bare(QStringLiteral("  What is RAII?\n")), true);
    const QStringList lines = p.system.split(u'\n');
    // Fatal, because the indexing below would run past a shorter list.
    ASSERT_EQ(lines.size(), 5);
    EXPECT_EQ(lines[0], kLine1);
    EXPECT_EQ(lines[1], kLine2);
    EXPECT_EQ(lines[2], kLine3);
    EXPECT_EQ(lines[3], QStringLiteral("Answer language: English (answer in English). Answer only in this language, even if "
                                       "the question, resume or screenshots are in another."));
    EXPECT_EQ(lines[4], QStringLiteral("Answer style: concise."));
    EXPECT_EQ(p.userText, QStringLiteral("Question:\nWhat is RAII?"));
    EXPECT_TRUE(p.images.isEmpty());
}

TEST(PromptBuilderTest, FullRequestInOrder)
{
    AnswerRequest r = bare(QStringLiteral("Why?"));
    r.context.role = QStringLiteral("Backend engineer");
    r.context.resume = QStringLiteral("Ten years of C++.");
    // A null style still gives its line, with nothing between the colon and the full stop. The
    // count is therefore 8: three opening lines, language, style, position, and two for the
    // resume.
    r.context.answerStyle = QString();
    // A code that matches no language is written as it stands, without the "(answer in ...)" part.
    r.context.language = QStringLiteral("xx-unknown");
    r.context.history = { QStringLiteral("Interviewer: hello"), QStringLiteral("Me: hi") };
    r.ocrText = QStringLiteral("\n  int main() {}  \n");
    const Prompt p = PromptBuilder::build(r, false);
    const QStringList lines = p.system.split(u'\n');
    ASSERT_EQ(lines.size(), 8);
    EXPECT_EQ(lines[3], QStringLiteral("Answer language: xx-unknown. Answer only in this language, even if the question, "
                                       "resume or screenshots are in another."));
    EXPECT_EQ(lines[4], QStringLiteral("Answer style: ."));
    EXPECT_EQ(lines[5], QStringLiteral("Position: Backend engineer."));
    EXPECT_EQ(lines[6], QStringLiteral("Candidate resume:"));
    EXPECT_EQ(lines[7], QStringLiteral("Ten years of C++."));
    // The recognized text is included although the second argument is false; that flag holds back
    // only the images. Sections are parted by one blank line, history entries by a single newline.
    EXPECT_EQ(p.userText, QStringLiteral("Recent conversation:\nInterviewer: hello\nMe: hi\n\n"
                                         "Text recognized on screenshots:\nint main() {}\n\n"
                                         "Question:\nWhy?"));
}

TEST(PromptBuilderTest, BlankQuestionAsksForTheScreenshotTask)
{
    // Whitespace alone counts as absent for both texts, so neither heading appears and the fixed
    // request stands alone.
    AnswerRequest r = bare(QStringLiteral(" \n\t"));
    r.ocrText = QStringLiteral("   ");
    EXPECT_EQ(PromptBuilder::build(r, true).userText,
              QStringLiteral("Find the question or task on the screenshots and propose an answer."));
}

TEST(PromptBuilderTest, ResumeKeepsItsStartAndScreenTextItsEnd)
{
    AnswerRequest r = bare(QStringLiteral("Q"));
    r.context.resume = QString(2000, u'b') + QString(8000, u'a');
    r.context.resume = QString(8000, u'a') + QString(2000, u'b');
    r.ocrText = QString(2000, u'x') + QString(8000, u'y');
    const Prompt p = PromptBuilder::build(r, true);
    // Of 10000 characters 8000 are kept: the resume loses its last 2000, the screen text its first
    // 2000. The heading is part of the comparison, so one character more or fewer would fail.
    EXPECT_TRUE(p.system.endsWith(QStringLiteral("Candidate resume:\n") + QString(8000, u'a')));
    EXPECT_TRUE(p.userText.startsWith(QStringLiteral("Text recognized on screenshots:\n") + QString(8000, u'y') + "\n\n"));
}

TEST(PromptBuilderTest, BlankResumeStillGivesItsSection)
{
    AnswerRequest r = bare(QStringLiteral("Q"));
    // The resume is not trimmed as the question is: two spaces are enough to give the section, and
    // they are kept.
    r.context.resume = QStringLiteral("  ");
    EXPECT_TRUE(PromptBuilder::build(r, true).system.endsWith(QStringLiteral("\nCandidate resume:\n  ")));
}

TEST(PromptBuilderTest, HistoryBudget)
{
    AnswerRequest r = bare(QStringLiteral("Q"));
    r.context.history = { QStringLiteral("old line"), QStringLiteral("0123456789") };
    // The budget is spent from the newest text backwards and can cut inside a line: "0123456789"
    // leaves "6789", and "old line" gets nothing. A budget of 0 drops the heading too.
    r.context.maxHistoryChars = 4;
    EXPECT_EQ(PromptBuilder::build(r, true).userText, QStringLiteral("Recent conversation:\n6789\n\nQuestion:\nQ"));
    r.context.maxHistoryChars = 0;
    EXPECT_EQ(PromptBuilder::build(r, true).userText, QStringLiteral("Question:\nQ"));
}

TEST(PromptBuilderTest, ImagesAreTheNewestWithinTheLimit)
{
    AnswerRequest r = bare(QStringLiteral("Q"));
    for (int i = 1; i <= 5; ++i)
        r.images.append(image(i));
    // A limit of 2 on five images keeps the last two, still in their original order.
    EXPECT_EQ(PromptBuilder::build(r, true).images, (QList<ImageAttachment> { image(4), image(5) }));
    EXPECT_TRUE(PromptBuilder::build(r, false).images.isEmpty());
    r.context.maxImages = 0;
    EXPECT_TRUE(PromptBuilder::build(r, true).images.isEmpty());
    // A negative limit acts like 0, and one above the number of images keeps them all.
    r.context.maxImages = -3;
    EXPECT_TRUE(PromptBuilder::build(r, true).images.isEmpty());
    r.context.maxImages = 9;
    EXPECT_EQ(PromptBuilder::build(r, true).images.size(), 5);
}
