/*
 * Builds the prompt in one pass as two texts: a system text of fixed rules followed by language,
 * style, role and resume lines, and a user text of history, screenshot text and question. The
 * role, resume, history and screenshot parts are left out together with their headings when they
 * are empty. Nothing is kept between calls.
 */
#include "LLM/PromptBuilder.h"

#include "Core/TextBudget.h"
#include "Localization/InterviewLanguage.h"

#include <QStringList>

namespace tessary {

Prompt PromptBuilder::build(const AnswerRequest& request, bool supportsImages)
{
    const AnswerContext& context = request.context;

    QStringList system;
    system << QStringLiteral("You are the candidate in a job interview. Reply as the candidate, in the first person, "
                             "with a ready answer you can read aloud word for word.");
    system << QStringLiteral(
        "Go straight to the substance. Never add meta-comments or preambles about how you would answer "
        "(no \"I would explain it like this\", \"I'd give an example\", \"Here's how I'd answer\", \"You could say\"), "
        "and never address the candidate in the second person. Say it directly: \"It works like this...\", "
        "\"In my project I...\".");
    system << QStringLiteral("For coding tasks, give the solution right away with a short first-person explanation "
                             "(\"I use a hash map here because...\").");
    system << QStringLiteral("Answer language: ") + InterviewLanguages::promptName(context.language)
            + QStringLiteral(". Answer only in this language, even if the question, resume or screenshots are in another.");
    system << QStringLiteral("Answer style: ") + context.answerStyle + QStringLiteral(".");
    if (!context.role.isEmpty())
        system << QStringLiteral("Position: ") + context.role + QStringLiteral(".");
    // Emptiness is tested after the cut, so a resume that ends up empty adds no heading.
    const QString resume = TextBudget::prefix(context.resume, TextBudget::resumeMaxChars);
    if (!resume.isEmpty())
        system << QStringLiteral("Candidate resume:\n") + resume;

    QStringList sections;
    const QStringList history = TextBudget::newestLines(context.history, context.maxHistoryChars);
    if (!history.isEmpty())
        sections << QStringLiteral("Recent conversation:\n") + history.join(u'\n');
    if (request.ocrText) {
        // Trimmed first, so text of white space alone counts as none and the budget is not spent
        // on outer blanks.
        const QString ocr = request.ocrText->trimmed();
        if (!ocr.isEmpty())
            sections << QStringLiteral("Text recognized on screenshots:\n") + TextBudget::suffix(ocr, TextBudget::ocrMaxChars);
    }
    // A blank question is replaced by the fixed instruction below, so the user text is never
    // empty.
    const QString question = request.question.trimmed();
    if (!question.isEmpty())
        sections << QStringLiteral("Question:\n") + question;
    else
        sections << QStringLiteral("Find the question or task on the screenshots and propose an answer.");

    Prompt prompt;
    prompt.system = system.join(u'\n');
    prompt.userText = sections.join(QStringLiteral("\n\n"));
    if (supportsImages) {
        // A negative maxImages counts as 0. The last images are kept: with 5 images and a limit of
        // 3, first is 2 and mid(2) returns the final three; with a limit of 0, first equals count
        // and the list is empty.
        const qint64 limit = std::max<qint64>(0, context.maxImages);
        const qint64 count = request.images.size();
        const qint64 first = count > limit ? count - limit : 0;
        prompt.images = request.images.mid(first);
    }
    return prompt;
}

} // namespace tessary
