#pragma once

#include <chrono>

namespace tessary {

// Time limits of the capture routines.
struct ScreenshotTiming {
    // The application's own windows must be off screen within this, or the capture without them fails.
    std::chrono::milliseconds unmapTimeout {2000};
    // After the windows are unmapped, so that a compositor's fade-out and the redraw of the windows
    // beneath them are finished before the grab.
    std::chrono::milliseconds settleDelay {60};

    // The desktop portal may never answer (GNOME's permission dialog gives up after about 25 s and then
    // sends nothing): each wait for it ends at one of these, and the capture says so.
    //
    // The user chooses the area in the desktop's own tool: a deliberate choice takes seconds, a hesitant
    // one a minute; beyond two minutes nobody is choosing any more.
    std::chrono::milliseconds portalAreaTimeout {std::chrono::minutes(2)};
    // A full-screen capture without a dialog: the desktop writes one image file, well under a second even
    // for several large screens on a busy machine; ten seconds is far beyond that.
    std::chrono::milliseconds portalFullScreenTimeout {std::chrono::seconds(10)};
    // A full-screen capture before the desktop has stored an answer: its permission dialog comes first.
    // GNOME's closes itself after about 25 s without answering, so a longer wait gains nothing.
    std::chrono::milliseconds portalPermissionTimeout {std::chrono::seconds(30)};
    // The desktop's permission store answers from memory; two seconds allow for it being started first.
    std::chrono::milliseconds permissionLookupTimeout {std::chrono::seconds(2)};

    bool operator==(const ScreenshotTiming&) const = default;
};

} // namespace tessary
