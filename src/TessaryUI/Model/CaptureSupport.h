#pragma once

#include <QList>
#include <QSet>
#include <QtGlobal>

#include <functional>

namespace tessary {

// What hiding windows for a screenshot did: the X window ids hidden, and how to show them again.
struct CaptureHide {
    QList<qint64> windowNumbers;
    std::function<void()> restore = [] {}; // main thread

    // A hide that hid nothing.
    static CaptureHide none() { return {}; }
};

// Which of this process's windows the X server shows now.
namespace WindowVisibility {

// The ids of this process's own top-level windows whose map state is Viewable, asked in one round trip on
// Qt's X connection; the empty set without one.
QSet<qint64> onScreenNumbers();

// The numbers, in their order, that are in onScreen.
QList<qint64> remaining(const QList<qint64>& numbers, const QSet<qint64>& onScreen);

} // namespace WindowVisibility

} // namespace tessary
