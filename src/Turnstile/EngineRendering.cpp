/*
 * Adds the switch that turns the GPU off to the web engine's flags when the machine shows no
 * render node, keeping the flags already set.
 */
#include "Turnstile/EngineRendering.h"

#include <QDir>
#include <QList>

namespace tessary {

QByteArray EngineRendering::flagsFor(const QByteArray& flags, bool hasGpu)
{
    // Whole words are compared, so a longer flag such as "--disable-gpu-compositing" does not
    // count as the switch.
    const QList<QByteArray> words = flags.simplified().split(' ');
    if (hasGpu || words.contains(disableGpu))
        return flags;
    const QByteArray kept = flags.trimmed();
    return kept.isEmpty() ? disableGpu : kept + ' ' + disableGpu;
}

bool EngineRendering::hasRenderNode(const QString& folder)
{
    // Device nodes are listed under QDir::System; a missing folder gives an empty list and so no
    // GPU.
    return !QDir(folder).entryList({ QStringLiteral("renderD*") }, QDir::System | QDir::Files).isEmpty();
}

void EngineRendering::prepare()
{
    const QByteArray flags = qgetenv(flagsVariable);
    const QByteArray chosen = flagsFor(flags, hasRenderNode());
    if (chosen != flags)
        qputenv(flagsVariable, chosen);
}

} // namespace tessary
