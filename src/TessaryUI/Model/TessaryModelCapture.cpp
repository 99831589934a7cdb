/*
 * Takes screenshots, queues them for the next answer and turns them into feed notes once they are
 * sent. Both capture coroutines end in didCapture, which refuses a shot when the queue is full and
 * otherwise stores it, with its thumbnail keyed by id. consumeScreenshots later empties the queue
 * and the thumbnails together. The model may be destroyed while a capture is suspended, so a
 * QPointer is tested before members are touched again.
 */
#include "TessaryUI/Model/TessaryModel.h"

#include "Async/ContinuousClock.h"
#include "Async/Sleep.h"
#include "InterviewPipeline/ErrorDescription.h"
#include "Localization/Localizer.h"
#include "ScreenshotOCR/ScreenshotError.h"

#include <algorithm>
#include <exception>
#include <ranges>

namespace tessary {

namespace {

// Undoes the hides in reverse, the last one first; an entry without a callback is skipped.
void restoreAll(const QList<CaptureHide>& hides)
{
    for (const CaptureHide& hide : std::views::reverse(hides)) {
        if (hide.restore)
            hide.restore();
    }
}

} // namespace

// Polls the window list on the main thread's event loop, one query per step, until the hidden windows
// have left the screen or the limit has passed; then lets the compositor settle.
QCoro::Task<> TessaryModel::waitForWindowsToLeave(
    QList<qint64> numbers, OnScreenQuery onScreen, CaptureWaitTiming timing)
{
    using Clock = async::ContinuousClock;
    // Fixed once, so time spent in the queries counts too. With the defaults, 500 ms of 20 ms
    // polls gives at most about 25 sleeps, then 30 ms to settle.
    const auto deadline = Clock::now() + timing.limit;
    // Nothing cancels this wait: the limit bounds it.
    const std::stop_token never;
    for (;;) {
        // Queried before the deadline is tested, so even a zero limit looks once.
        const QList<qint64> left = WindowVisibility::remaining(numbers, onScreen());
        if (left.isEmpty() || Clock::now() >= deadline)
            break;
        const bool slept = co_await async::sleepFor(timing.poll, never);
        (void)slept;
    }
    const bool settled = co_await async::sleepFor(timing.settle, never);
    (void)settled;
}

qsizetype TessaryModel::attachedCount() const
{
    if (!sendImages_ || !config_.llm.supportsImages)
        return 0;
    // A negative maxImages counts as zero: 5 queued shots give 3 for a limit of 3 and 0 for a
    // limit of -1.
    return std::min<qsizetype>(screenshots_.size(), std::max<qint64>(0, config_.context.maxImages));
}

QCoro::Task<> TessaryModel::captureScreenshot()
{
    const QPointer<TessaryModel> self(this);
    if (!screenCaptureAllowed_()) {
        setErrorMessage(ScreenshotError::permissionDenied().message());
        co_return;
    }
    setMessage(Localizer::string("Select a screen area"));
    // The field may be replaced while the user selects.
    const RegionCapturer capture = regionCapturer_;
    std::optional<Screenshot> shot;
    std::exception_ptr error;
    try {
        shot = co_await capture();
    } catch (...) {
        error = std::current_exception();
    }
    if (!self)
        co_return;
    // No shot and no error means a cancelled selection; the empty message removes the prompt and
    // lets the runner's status show again.
    if (error)
        setErrorMessage(errorDescription(error));
    else if (!shot)
        setMessage({});
    else
        didCapture(std::move(*shot));
}

// The self-excluding grab of this desktop hides the main window too, so the hints panel is always hidden
// first and the capture waits until it has left the screen.
QCoro::Task<> TessaryModel::captureFullScreen(bool hidingMainWindow)
{
    (void)hidingMainWindow; // the main window stays on screen either way
    const QPointer<TessaryModel> self(this);
    if (isCapturingFullScreen_) {
        setMessage(Localizer::string("A screenshot is already being taken."));
        co_return;
    }
    if (!screenCaptureAllowed_()) {
        setErrorMessage(ScreenshotError::permissionDenied().message());
        co_return;
    }
    // Set before the first suspension, so that a second call arriving during the wait is turned
    // away above.
    setCapturingFullScreen(true);
    setMessage(Localizer::string("Capturing the full screen…"));

    // Held by the coroutine, not by the model, so the restore callbacks can still run after the
    // model has gone.
    QList<CaptureHide> hides;
    if (prepareOverlayForCapture_)
        hides.append(prepareOverlayForCapture_());
    QList<qint64> numbers;
    for (const CaptureHide& hide : hides)
        numbers += hide.windowNumbers;
    if (!numbers.isEmpty()) {
        OnScreenQuery query = onScreen_;
        co_await waitForWindowsToLeave(std::move(numbers), std::move(query), captureWaitTiming_);
    }

    // The panel comes back whatever happened, also when the model has gone meanwhile.
    if (!self) {
        restoreAll(hides);
        co_return;
    }
    // A coroutine lambda reads its captures from the function object, so this copy has to live
    // until the capture ends, even if the field is replaced.
    const FullScreenCapturer capture = fullScreenCapturer_;
    std::optional<Screenshot> shot;
    std::exception_ptr error;
    try {
        shot = co_await capture();
    } catch (...) {
        error = std::current_exception();
    }
    if (self) {
        if (error)
            setErrorMessage(errorDescription(error));
        else if (!shot)
            setMessage({}); // cancelled in the desktop's dialog: no error
        else
            didCapture(std::move(*shot));
    }
    // The result is published before the panel returns, and the flag falls last, so no new
    // full-screen capture starts while the panel is still hidden.
    restoreAll(hides);
    if (self)
        setCapturingFullScreen(false);
}

void TessaryModel::removeLastScreenshot()
{
    if (screenshots_.isEmpty())
        return;
    QList<Screenshot> shots = screenshots_;
    // The thumbnail goes with its shot; otherwise it would stay in the hash until the next send.
    capturedThumbnails_.remove(shots.takeLast().id);
    setScreenshots(std::move(shots));
}

void TessaryModel::didCapture(Screenshot shot)
{
    if (screenshots_.size() >= maxQueuedScreenshots) {
        const QString full
            = Localizer::tr(QStringLiteral("The queue is full (%1$@ screenshots): send them or delete some."),
                maxQueuedScreenshots);
        setErrorMessage(full);
        postStatus(full, ChatStatus::Kind::error);
        return;
    }
    // Registered first, so the count in the row below includes the new shot. If no thumbnail can
    // be made, the shot is still queued but gets no feed note when sent.
    registerCaptured(shot);
    if (auto thumbnail = ScreenshotNote::thumbnailData(shot.jpeg, thumbnailPixels))
        capturedThumbnails_.insert(shot.id, *thumbnail);
    postStatus(Localizer::tr(QStringLiteral("Screenshot added; queued: %1$@. Send all with \"Answer\"."),
                   screenshots_.size()),
        ChatStatus::Kind::info);
}

void TessaryModel::registerCaptured(const Screenshot& shot)
{
    add(shot);
    setMessage(Localizer::tr(QStringLiteral("Screenshot added (%1$@)."), screenshots_.size()));
}

void TessaryModel::add(Screenshot shot)
{
    QList<Screenshot> shots = screenshots_;
    shots.append(std::move(shot));
    setScreenshots(std::move(shots));
}

QList<ImageAttachment> TessaryModel::images() const
{
    QList<ImageAttachment> attachments;
    if (!sendImages_ || !config_.llm.supportsImages)
        return attachments;
    attachments.reserve(screenshots_.size());
    for (const Screenshot& shot : screenshots_)
        attachments.append(shot.attachment());
    return attachments;
}

bool TessaryModel::hasUnsentImages() const
{
    if (screenshots_.isEmpty())
        return false;
    return !(sendImages_ && config_.llm.supportsImages);
}

void TessaryModel::consumeScreenshots(bool announce)
{
    // Taken before the queue is emptied. With 5 shots and a limit of 3, the row below says 3 while
    // all five leave the queue.
    const qsizetype carried
        = std::min<qsizetype>(screenshots_.size(), std::max<qint64>(0, config_.context.maxImages));
    // The whole batch shares one anchor line; the rising chatSeq_ keeps its notes in queue order.
    const std::optional<QString> anchor = lastLineID_();

    QList<ScreenshotNote> notes = screenshotNotes_;
    bool added = false;
    for (const Screenshot& shot : screenshots_) {
        const auto thumbnail = capturedThumbnails_.constFind(shot.id);
        if (thumbnail == capturedThumbnails_.cend())
            continue;
        ++chatSeq_;
        notes.append(ScreenshotNote { shot.id, shot.name, *thumbnail, anchor, chatSeq_ });
        added = true;
    }
    capturedThumbnails_.clear();
    if (added) {
        if (notes.size() > feedLimit)
            notes.remove(0, notes.size() - feedLimit);
        setScreenshotNotes(std::move(notes));
    }

    const qsizetype queued = screenshots_.size();
    if (queued > 0)
        setScreenshots({});
    if (announce && queued > 0) {
        postStatus(Localizer::tr(QStringLiteral("Screenshots sent: %1$@. Generating the answer…"), carried),
            ChatStatus::Kind::info);
        // Recorded only if the runner is already generating, so an announcing caller has to start
        // the answer first, or generationFinished posts no outcome.
        awaitingShotResult_ = pipeline_->answer()->isGenerating();
    }
}

} // namespace tessary
