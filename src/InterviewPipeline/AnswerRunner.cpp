/*
 * Runs one answer from question to stored record: start resets the published values and spawns
 * run, which optionally recognises screenshot text, reads the history, streams the generator's
 * events and appends the outcome to the store. Each start takes a new generation number, and run
 * compares its own number with the current one before it publishes anything. An older run can
 * therefore finish its work and write its records without touching the newer answer's values. The
 * published values change only through the private setters.
 */
#include "InterviewPipeline/AnswerRunner.h"

#include "Async/Cancelled.h"
#include "Async/Sleep.h"
#include "InterviewPipeline/ErrorDescription.h"
#include "Localization/Localizer.h"
#include "Session/History.h"

#include <QUuid>

#include <algorithm>
#include <utility>

namespace tessary {

namespace {

// The keys are UTF-8 source texts, some with a non-ASCII ellipsis, so they must not be read as
// Latin-1.
QString text(const char* key)
{
    return Localizer::string(QString::fromUtf8(key));
}

} // namespace

AnswerRunner::AnswerRunner(std::shared_ptr<AnswerGenerator> generator, std::shared_ptr<SessionStore> store,
                           ContextConfig context, bool supportsImages, AnswerRunnerTiming timing, QObject* parent)
    : QObject(parent),
      generator_(std::move(generator)),
      store_(std::move(store)),
      context_(std::move(context)),
      supportsImages_(supportsImages),
      timing_(timing)
{
}

// A running answer is left to finish: its task holds what it needs and checks for the runner after
// every wait.
AnswerRunner::~AnswerRunner() = default;

void AnswerRunner::start(QString question, QList<ImageAttachment> images, bool sendImages, OCR ocr,
                         std::optional<QString> excludingUtterance)
{
    if (onWillStart_)
        onWillStart_();
    // Cancelling only asks the old run to end; it may still resume later, which is why the
    // generation number is raised as well.
    if (task_)
        task_->cancel();
    const qint64 token = ++generation_;

    setIsGenerating(true);
    setQuestion(question);
    setAnswer({});
    setErrorMessage(std::nullopt);
    setAnswerMayBeTruncated(false);
    setStatus({});
    usedFallback_ = false;

    // Keeps the images at the end of the list: with 5 images and a limit of 3, mid(2) gives the
    // last three. A negative maxImages counts as 0 and leaves none.
    const qsizetype limit = static_cast<qsizetype>(std::max<qint64>(0, context_.maxImages));
    QList<ImageAttachment> shots = images.mid(std::max<qsizetype>(0, images.size() - limit));
    const bool withImages = sendImages && supportsImages_;

    // Deferred start: the handle is stored before the body runs.
    task_ = async::spawn(this, &AnswerRunner::run, QPointer<AnswerRunner>(this), generator_, store_, token,
                         std::move(question), std::move(shots), withImages, std::move(ocr),
                         std::move(excludingUtterance));
}

// The pointer is tested first because it becomes null when the runner is destroyed, and the
// generation can then no longer be read.
bool AnswerRunner::isCurrent(const QPointer<AnswerRunner>& self, qint64 token)
{
    return self && self->generation_ == token;
}

// Static, with its inputs passed by value, so that it can go on after the runner is gone. Anything
// read through self after a wait must sit behind isCurrent.
QCoro::Task<> AnswerRunner::run(std::stop_token stop, QPointer<AnswerRunner> self,
                                std::shared_ptr<AnswerGenerator> generator, std::shared_ptr<SessionStore> store,
                                qint64 token, QString question, QList<ImageAttachment> shots, bool withImages,
                                OCR ocr, std::optional<QString> excludingUtterance)
{
    if (!self)
        co_return;
    // A copy, so setContext or setLanguage during the run does not affect this answer.
    const ContextConfig context = self->context_;

    // Every exit after this point must call it, or isGenerating stays true and waitUntilIdle keeps
    // waiting. A superseded run does nothing here, since task_ then holds the newer run's handle.
    auto finish = [&self, token] {
        if (isCurrent(self, token)) {
            self->setIsGenerating(false);
            self->task_.reset();
        }
    };

    std::optional<QString> screenText;
    // Recognition depends on there being screenshots, not on withImages, so a model without image
    // support still gets their text.
    if (ocr && !shots.isEmpty()) {
        self->setStatus(text("Recognizing text in screenshots…"));
        bool cancelled = false;
        std::exception_ptr failure;
        try {
            // The callable is a parameter held in this coroutine's frame, so its captures stay
            // alive while the task is awaited.
            auto recognition = ocr();
            screenText = co_await std::move(recognition);
        } catch (const async::Cancelled&) {
            cancelled = true;
        } catch (...) {
            failure = std::current_exception();
        }
        // Tested before cancellation, so a real failure shows as an error even if a stop was
        // requested too. Either way the run ends without calling the generator or recording
        // anything.
        if (failure) {
            if (isCurrent(self, token)) {
                self->setErrorMessage(errorDescription(failure));
                self->setStatus(text("Error"));
            }
            finish();
            co_return;
        }
        if (cancelled || stop.stop_requested()) {
            if (isCurrent(self, token))
                self->setStatus(text("Stopped"));
            finish();
            co_return;
        }
    }

    // Read before this run appends its question and answer, so neither is repeated in its own
    // prompt history.
    const QStringList history = co_await AnswerRunner::history(store, context.maxHistoryChars, excludingUtterance);

    AnswerRequest request;
    request.id = QUuid::createUuid();
    request.question = question;
    request.context = context.answerContext(history);
    if (withImages)
        request.images = shots;
    request.ocrText = screenText;

    if (isCurrent(self, token))
        self->setStatus(text("Getting the answer…"));

    QString accumulated;
    bool completed = false;
    bool truncated = false;
    std::optional<QString> lastError;
    auto events = generator->generate(request);
    // Ending without a done or error event leaves completed and truncated false and lastError
    // empty, which is shown as "Stopped".
    while (auto event = co_await events->next(stop)) {
        if (const auto* t = event->asToken()) {
            accumulated += t->text;
            if (isCurrent(self, token))
                self->setAnswer(accumulated);
        } else if (const auto* d = event->asDone()) {
            if (isCurrent(self, token))
                self->setAnswerMayBeTruncated(d->truncated);
            truncated = d->truncated;
            completed = !d->truncated;
        } else if (const auto* e = event->asError()) {
            lastError = e->error.message();
        }
    }

    // Recorded whether or not this answer is still the current one.
    if (!accumulated.isEmpty()) {
        // The question is recorded only with a complete answer. If "Hel" and "lo" arrive and then
        // an error, the store gets the answer "Hello" marked incomplete, followed by the error,
        // and no question.
        if (completed && !question.isEmpty())
            co_await store->append(SessionEventPayload::question(question));
        co_await store->append(SessionEventPayload::answer(request.id, accumulated, completed));
        if (lastError)
            co_await store->append(SessionEventPayload::error(*lastError));
    } else if (lastError) {
        co_await store->append(SessionEventPayload::error(*lastError));
    }

    // The first match wins: an error outranks truncation, and truncation outranks the fallback
    // note. The check is repeated because the runner may have been replaced or destroyed during
    // the appends.
    if (isCurrent(self, token)) {
        if (lastError) {
            self->setErrorMessage(lastError);
            self->setStatus(text("Error"));
        } else if (truncated) {
            self->setStatus(text("The answer may have been truncated"));
        } else if (completed && self->usedFallback_) {
            self->setStatus(text("Done (fallback model)"));
        } else if (completed) {
            self->setStatus(text("Done"));
        } else {
            self->setStatus(text("Stopped"));
        }
    }
    finish();
}

// The generation stays the same, so the cancelled run is still current and sets the final status
// and isGenerating itself.
void AnswerRunner::stop()
{
    if (isGenerating_ && task_) {
        setStatus(text("Stopping…"));
        task_->cancel();
    }
}

// The flag lasts until the next start and selects the closing status, because the text set here is
// overwritten when the run ends.
void AnswerRunner::noteFallback()
{
    if (!isGenerating_)
        return;
    usedFallback_ = true;
    setStatus(text("Answer from the fallback model"));
}

// A start that supersedes the answer keeps isGenerating true, so the wait extends to the newer
// one. It also ends when the runner is destroyed; the interval is copied beforehand and self is
// tested after each sleep for that reason.
QCoro::Task<> AnswerRunner::waitUntilIdle()
{
    QPointer<AnswerRunner> self(this);
    const auto poll = timing_.idlePoll;
    while (self && self->isGenerating_)
        co_await async::sleepFor(poll, {});
}

void AnswerRunner::setLanguage(QString language)
{
    context_.language = std::move(language);
}

QCoro::Task<QStringList> AnswerRunner::history(std::shared_ptr<SessionStore> store, qint64 maxChars,
                                               std::optional<QString> excluding)
{
    const Session session = co_await store->snapshot();
    // The left-out utterance is skipped by the walk itself; the events are not copied.
    QStringList lines = historyLines(session, maxChars, excluding);
    co_return lines;
}

// Like the setters below, emits willChange while the old value is still readable and the specific
// signal once the new one is stored. Equal values are not filtered out, so setting the same value
// signals again.
void AnswerRunner::setQuestion(QString v)
{
    emit willChange();
    question_ = std::move(v);
    emit questionChanged(question_);
}

void AnswerRunner::setAnswer(QString v)
{
    emit willChange();
    answer_ = std::move(v);
    emit answerChanged(answer_);
}

void AnswerRunner::setErrorMessage(std::optional<QString> v)
{
    emit willChange();
    errorMessage_ = std::move(v);
    emit errorMessageChanged(errorMessage_);
}

void AnswerRunner::setIsGenerating(bool v)
{
    emit willChange();
    isGenerating_ = v;
    emit isGeneratingChanged(isGenerating_);
}

void AnswerRunner::setAnswerMayBeTruncated(bool v)
{
    emit willChange();
    answerMayBeTruncated_ = v;
    emit answerMayBeTruncatedChanged(answerMayBeTruncated_);
}

void AnswerRunner::setStatus(QString v)
{
    emit willChange();
    status_ = std::move(v);
    emit statusChanged(status_);
}

} // namespace tessary
