#include "AudioCapture/MicrophoneDevices.h"

#include "AudioCapture/MicrophonePulseConnection.h"
#include "Core/AudioSource.h"
#include "Localization/Localizer.h"

#include <QCollator>

#include <pulse/pulseaudio.h>

#include <algorithm>

namespace tessary {

namespace {

struct Listing {
    MicrophonePulseConnection* connection = nullptr;
    QByteArray defaultName;
    std::vector<MicrophoneDevices::Device> devices;
};

} // namespace

QString MicrophoneDevices::informationError(int code)
{
    return Localizer::string(QStringLiteral("Could not get microphone information (PulseAudio, code %1$@)."), {code});
}

std::vector<MicrophoneDevices::Device> MicrophoneDevices::list()
{
    try {
        MicrophonePulseConnection connection;
        Listing listing;
        listing.connection = &connection;
        MicrophonePulseLock guard(connection);
        auto* op = pa_context_get_server_info(
            connection.context(),
            [](pa_context*, const pa_server_info* info, void* p) {
                auto* l = static_cast<Listing*>(p);
                if (info && info->default_source_name)
                    l->defaultName = info->default_source_name;
                l->connection->signal();
            },
            &listing);
        // Without a readable default nothing is marked.
        if (!connection.wait(op))
            listing.defaultName.clear();
        op = pa_context_get_source_info_list(
            connection.context(),
            [](pa_context*, const pa_source_info* info, int eol, void* p) {
                auto* l = static_cast<Listing*>(p);
                if (eol != 0 || !info) {
                    l->connection->signal();
                    return;
                }
                // Monitors, sources without channels or without a name are not microphones.
                if (info->monitor_of_sink != PA_INVALID_INDEX || info->sample_spec.channels == 0 || !info->name
                    || !info->description || info->state == PA_SOURCE_INVALID_STATE)
                    return;
                MicrophoneDevices::Device d;
                d.objectID = info->index;
                d.info.uniqueID = QString::fromUtf8(info->name);
                d.info.name = QString::fromUtf8(info->description);
                d.info.isDefault = !l->defaultName.isEmpty() && l->defaultName == info->name;
                l->devices.push_back(std::move(d));
            },
            &listing);
        if (!connection.wait(op))
            throw AudioSourceError::deviceUnavailable(informationError(connection.error()));
        QCollator collator;
        collator.setCaseSensitivity(Qt::CaseInsensitive);
        collator.setNumericMode(true);
        std::stable_sort(listing.devices.begin(), listing.devices.end(),
                         [&](const Device& a, const Device& b) { return collator.compare(a.info.name, b.info.name) < 0; });
        return std::move(listing.devices);
    } catch (const MicrophonePulseError& e) {
        throw AudioSourceError::deviceUnavailable(informationError(e.code));
    }
}

} // namespace tessary
