#pragma once

#include <QByteArray>
#include <QString>

namespace tessary {

// How the captcha page's web engine draws. Without a GPU (no render node) the engine still starts its GL
// path on the software driver, where it refuses GPU compositing and WebGL and its page process's command
// buffers fail; the engine then runs with its GPU use off from the start, drawing in software as it would
// have ended up doing.
class EngineRendering {
public:
    // Read by the engine once, when it starts (the first profile).
    static inline const char* const flagsVariable = "QTWEBENGINE_CHROMIUM_FLAGS";
    static inline const QByteArray disableGpu = QByteArrayLiteral("--disable-gpu");

    // The engine's flags `flags` with the GPU off when there is none.
    static QByteArray flagsFor(const QByteArray& flags, bool hasGpu);
    // Whether `folder` holds a GPU render node (renderD*).
    static bool hasRenderNode(const QString& folder = QStringLiteral("/dev/dri"));
    // Sets the engine's flags for this machine; before the engine starts.
    static void prepare();
};

} // namespace tessary
