/*
 * Keeps the feed, the toasts and the status line in step with the pipeline. Each new status row or
 * answer entry takes the next chatSeq_ and an anchor line, and chatItems merges these lists with
 * the transcript and the screenshot notes. syncAnswer uses the runner's generation number to tell
 * a new answer from more text of the current one. The setters at the end store a value and then
 * notify, while syncAnswer edits its list in place and emits the signals itself.
 */
#include "TessaryUI/Model/TessaryModel.h"

#include "Localization/Localizer.h"

#include <algorithm>

namespace tessary {

namespace {

// Drops items from the front, where the oldest are, as new ones are appended: 53 items with a
// limit of 50 lose the first three.
template <class T> void keepNewest(QList<T>& list, qsizetype limit)
{
    if (list.size() > limit)
        list.remove(0, list.size() - limit);
}

} // namespace

QString TessaryModel::status() const
{
    if (!message_.isEmpty())
        return message_;
    return pipeline_->answer()->status();
}

QList<ChatItem> TessaryModel::chatItems() const
{
    return ChatFeed::merge(pipeline_->transcript(), screenshotNotes_, chatStatuses_, answerEntries_);
}

void TessaryModel::postStatus(const QString& statusText, ChatStatus::Kind kind)
{
    ++chatSeq_;
    QList<ChatStatus> statuses = chatStatuses_;
    statuses.append(ChatStatus { QUuid::createUuid(), statusText, kind, lastLineID_(), chatSeq_ });
    keepNewest(statuses, feedLimit);
    setChatStatuses(std::move(statuses));
}

void TessaryModel::syncAnswer()
{
    const AnswerRunner* runner = pipeline_->answer();
    bool changedEntries = false;

    // A changed number means a new answer. Going from 3 to 4, the entry of 3 is closed and one for
    // 4 appended; further tokens of 4 skip this block and only update that entry.
    if (runner->generation() != seenGeneration_) {
        seenGeneration_ = runner->generation();
        // The runner now holds the new answer's text, so an entry left streaming would get no
        // further update and would look unfinished for good.
        if (currentAnswerID_) {
            for (AnswerEntry& entry : answerEntries_) {
                if (entry.id == *currentAnswerID_
                    && entry.state.kind == AnswerEntry::State::Kind::streaming) {
                    entry.state = AnswerEntry::State::stopped();
                    break;
                }
            }
        }
        ++chatSeq_;
        AnswerEntry entry;
        entry.id = QUuid::createUuid();
        entry.state = AnswerEntry::State::streaming();
        // Two levels of optional: a pending anchor that holds nothing still wins and means no
        // line, and only an absent one falls back to the last line. It is used once, then reset.
        entry.afterLineID = pendingAnchor_ ? *pendingAnchor_ : lastLineID_();
        entry.seq = chatSeq_;
        pendingAnchor_.reset();
        currentAnswerID_ = entry.id;
        answerEntries_.append(std::move(entry));
        keepNewest(answerEntries_, feedLimit);
        changedEntries = true;
    }

    if (currentAnswerID_) {
        // Looked up by id, because trimming the list shifts the positions.
        const auto it = std::find_if(answerEntries_.cbegin(), answerEntries_.cend(),
            [&](const AnswerEntry& e) { return e.id == *currentAnswerID_; });
        if (it != answerEntries_.cend()) {
            AnswerEntry updated = *it;
            updated.text = runner->answer();
            updated.status = runner->status();
            updated.truncated = runner->answerMayBeTruncated();
            // The order decides: generating comes before an error, and an error before a stop. A
            // stop is recognised only by its localized status text, so the runner has to use this
            // same string.
            if (runner->isGenerating())
                updated.state = AnswerEntry::State::streaming();
            else if (runner->errorMessage())
                updated.state = AnswerEntry::State::error(*runner->errorMessage());
            else if (runner->status() == Localizer::string("Stopped"))
                updated.state = AnswerEntry::State::stopped();
            else
                updated.state = AnswerEntry::State::done();
            // An unchanged runner must not make the views redraw.
            if (!(updated == *it)) {
                // The iterator becomes an index before the non-const access, which may detach the
                // list and invalidate it.
                answerEntries_[it - answerEntries_.cbegin()] = std::move(updated);
                changedEntries = true;
            }
        }
    }

    if (changedEntries) {
        emit answerEntriesChanged(answerEntries_);
        emit changed();
    }
}

void TessaryModel::clearAnswers()
{
    setAnswerEntries({});
    // With no current id and the generation marked as seen, later tokens of an answer still
    // running pass through syncAnswer without effect.
    currentAnswerID_.reset();
    pendingAnchor_.reset();
    // The answer of the current generation gets no new entry.
    seenGeneration_ = pipeline_->answer()->generation();
}

void TessaryModel::generationFinished()
{
    if (!awaitingShotResult_)
        return;
    const AnswerRunner* runner = pipeline_->answer();
    if (runner->isGenerating())
        return;
    // Cleared before posting, so one send gets one outcome row. While the runner is still
    // generating, the flag stays set for a later call.
    awaitingShotResult_ = false;
    if (const auto& error = runner->errorMessage())
        postStatus(Localizer::tr(QStringLiteral("Error: %1$@"), *error), ChatStatus::Kind::error);
    else if (runner->status() == Localizer::string("Stopped"))
        postStatus(Localizer::string("Stopped."), ChatStatus::Kind::error);
    else
        postStatus(Localizer::string("Done."), ChatStatus::Kind::success);
}

void TessaryModel::showToasts(const QList<PipelineIssue>& issues)
{
    QSet<QString> keys;
    for (const PipelineIssue& issue : issues)
        keys.insert(Toast::key(issue.component, issue.message));

    // Iterates over a copy, since the loop removes keys from the set itself. If the issues go from
    // A and B to B and C, A is dismissed here, B is left alone and C is shown below.
    const QSet<QString> shown = toastedIssues_;
    for (const QString& key : shown) {
        if (!keys.contains(key)) {
            toasts_->dismiss(key);
            toastedIssues_.remove(key);
        }
    }
    for (const PipelineIssue& issue : issues) {
        const QString key = Toast::key(issue.component, issue.message);
        // A key stays in the set as long as its issue lasts, so repeated reports and duplicates
        // within one list raise no second toast.
        if (toastedIssues_.contains(key))
            continue;
        toastedIssues_.insert(key);
        toasts_->show(issue.component, issue.message, issue.hint, issue.isPermission);
    }
}

// The feed's row is short, as it stays one line in the panel; the main window's warning gives the reason.
void TessaryModel::sessionWriteStateChanged(const SessionWriteState& state)
{
    if (state.isSaved()) {
        // The stored problem doubles as the last known state, so a saved report counts only after
        // an unsaved one.
        if (!storageProblem_)
            return;
        setStorageProblem(std::nullopt);
        // Past the bound of what waits in memory the oldest events went to a file instead of the session.
        if (state.keptAsideCount > 0)
            postStatus(Localizer::tr(state.keptAsideCount == 1
                               ? QStringLiteral("Session saved again; %1$@ event is not in it but kept in %2$@.")
                               : QStringLiteral("Session saved again; %1$@ events are not in it but kept in %2$@."),
                           QString::number(state.keptAsideCount), state.keptAsidePath),
                ChatStatus::Kind::error);
        else
            postStatus(Localizer::string("Session saved again; nothing lost."), ChatStatus::Kind::success);
        return;
    }
    // Repeated failures are dropped, so the warning keeps the error of the first one until saving
    // works again.
    if (storageProblem_)
        return;
    setStorageProblem(Localizer::tr(QStringLiteral("The session could not be saved (%1$@). Its events are "
                                                   "kept in memory and saved once storage works again."),
        state.error.value_or(Localizer::string("unknown error"))));
    postStatus(Localizer::string("Session not saved yet; retrying."), ChatStatus::Kind::error);
}

void TessaryModel::accountStateChanged(bool isSignedIn)
{
    // Losing the account matters only during a recording; otherwise nothing is said or stopped.
    if (isSignedIn || !pipeline_->isListening())
        return;
    const QString expired = Localizer::string("Session expired: recording stopped");
    setMessage(expired);
    toasts_->show(Localizer::string("Sign in"), expired, std::nullopt, false);
    stopListening();
}

// MARK: - Published values

void TessaryModel::setMessage(QString message)
{
    // Set before publishing, because directly connected slots run inside the emit and may read
    // isMessageAnError() there.
    messageIsError_ = false;
    publish(message_, std::move(message), &TessaryModel::messageChanged);
}

void TessaryModel::setErrorMessage(QString message)
{
    messageIsError_ = true;
    publish(message_, std::move(message), &TessaryModel::messageChanged);
}

void TessaryModel::setScreenRecordingWarning(std::optional<QString> warning)
{
    publish(screenRecordingWarning_, std::move(warning), &TessaryModel::screenRecordingWarningChanged);
}

void TessaryModel::setStorageProblem(std::optional<QString> problem)
{
    publish(storageProblem_, std::move(problem), &TessaryModel::storageProblemChanged);
}

void TessaryModel::setScreenshots(QList<Screenshot> screenshots)
{
    // Nothing is compared, so storing an equal value still notifies; consumeScreenshots therefore
    // checks for an empty queue before it calls this.
    publish(screenshots_, std::move(screenshots), &TessaryModel::screenshotsChanged);
}

void TessaryModel::setScreenshotNotes(QList<ScreenshotNote> notes)
{
    publish(screenshotNotes_, std::move(notes), &TessaryModel::screenshotNotesChanged);
}

void TessaryModel::setChatStatuses(QList<ChatStatus> statuses)
{
    publish(chatStatuses_, std::move(statuses), &TessaryModel::chatStatusesChanged);
}

void TessaryModel::setAnswerEntries(QList<AnswerEntry> entries)
{
    publish(answerEntries_, std::move(entries), &TessaryModel::answerEntriesChanged);
}

void TessaryModel::setCapturingFullScreen(bool capturing)
{
    publish(isCapturingFullScreen_, capturing, &TessaryModel::isCapturingFullScreenChanged);
}

} // namespace tessary
