#include "AudioCapture/MicrophoneSource.h"

#include "AudioCapture/MicrophoneHardwareObservation.h"
#include "Localization/Localizer.h"

namespace tessary {

MicrophoneSource::MicrophoneSource(CaptureClock clock, MicrophoneTiming timing, CaptureSourceTiming sourceTiming,
                                   QObject* parent)
    : MicrophoneSource(std::make_shared<Selection>(), clock, timing, sourceTiming, parent)
{
}

MicrophoneSource::MicrophoneSource(std::shared_ptr<Selection> selection, CaptureClock clock, MicrophoneTiming timing,
                                   CaptureSourceTiming sourceTiming, QObject* parent)
    : CaptureSource(
        AudioSourceKind::microphone, clock,
        [selection, timing]() -> std::shared_ptr<CaptureDriver> {
            auto driver = std::make_shared<MicrophoneDriver>(selection->uniqueID, timing);
            selection->driver = driver;
            return driver;
        },
        sourceTiming, parent),
      selection_(std::move(selection))
{
}

std::vector<MicrophoneInputDevice> MicrophoneSource::availableDevices()
{
    std::vector<MicrophoneInputDevice> out;
    for (const auto& d : MicrophoneDevices::list())
        out.push_back(d.info);
    return out;
}

MicrophoneDeviceListStream MicrophoneSource::deviceUpdates()
{
    auto stream = async::AsyncStream<std::vector<MicrophoneInputDevice>>::make(async::Buffering::Newest, 1);
    std::weak_ptr<async::AsyncStream<std::vector<MicrophoneInputDevice>>> weak = stream;
    auto onChange = [weak] {
        auto s = weak.lock();
        if (!s)
            return;
        try {
            s->yield(availableDevices());
        } catch (const AudioSourceError&) {
            // A list that cannot be read now is skipped; the next change tries again.
        }
    };
    auto observers = std::make_shared<std::vector<std::unique_ptr<MicrophoneHardwareObservation>>>();
    observers->push_back(std::make_unique<MicrophoneHardwareObservation>(0, MicrophoneHardwareProperty::devices, onChange));
    observers->push_back(
        std::make_unique<MicrophoneHardwareObservation>(0, MicrophoneHardwareProperty::defaultInput, onChange));
    stream->yield(availableDevices());
    stream->onTermination([observers] { observers->clear(); });
    return stream;
}

void MicrophoneSource::selectDevice(std::optional<QString> uniqueID)
{
    if (status().kind == CaptureStatus::Kind::starting || status().kind == CaptureStatus::Kind::running)
        throw AudioSourceError::alreadyRunning();
    if (uniqueID) {
        bool known = false;
        for (const auto& d : availableDevices())
            known = known || d.uniqueID == *uniqueID;
        if (!known)
            throw AudioSourceError::deviceUnavailable(
                Localizer::string(QStringLiteral("The selected microphone is not connected.")));
    }
    emit selectedDeviceIDChanged();
    selection_->uniqueID = std::move(uniqueID);
}

std::shared_ptr<MicrophoneDriver> MicrophoneSource::runningDriver() const
{
    if (status().kind != CaptureStatus::Kind::running)
        return nullptr;
    return selection_->driver.lock();
}

bool MicrophoneSource::isPaused() const
{
    auto driver = runningDriver();
    return driver && driver->isPaused();
}

void MicrophoneSource::pause()
{
    auto driver = runningDriver();
    if (!driver || !driver->pause())
        return;
    suspendCurrentRun();
    emit pausedChanged();
}

QCoro::Task<void> MicrophoneSource::resume()
{
    auto driver = runningDriver();
    if (!driver || !driver->isPaused())
        co_return;
    emit pausedChanged();
    co_await driver->resume();
    emit pausedChanged();
}

} // namespace tessary
