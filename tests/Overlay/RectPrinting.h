#pragma once

// Readable rectangles in test failures. Qt's rectangle types live in the global namespace, so their
// printers must too for the test framework to find them.
#include <QRect>
#include <QRectF>

#include <ostream>

inline void PrintTo(const QRectF& r, std::ostream* out)
{
    *out << "(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}

inline void PrintTo(const QRect& r, std::ostream* out)
{
    *out << "(" << r.x() << ", " << r.y() << ", " << r.width() << ", " << r.height() << ")";
}
