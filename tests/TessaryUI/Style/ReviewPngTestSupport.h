#pragma once

// A widget as it is on screen, saved as a PNG for review: in $TESSARY_PNG_DIR, or else in the build tree's
// folder the tests' CMake file names.

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QString>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include <iostream>

namespace tessary::test {

// An image made otherwise (a part of the screen), saved as saveReviewPng saves a widget's.
inline void saveReviewImage(const QImage& image, const QString& name)
{
    QString folder = qEnvironmentVariable("TESSARY_PNG_DIR");
#ifdef TESSARY_PNG_DIR
    if (folder.isEmpty())
        folder = QStringLiteral(TESSARY_PNG_DIR);
#endif
    ASSERT_FALSE(folder.isEmpty()) << "no folder for the PNGs";
    ASSERT_TRUE(QDir().mkpath(folder)) << folder.toStdString();
    const QString file = QDir(folder).filePath(name);
    ASSERT_TRUE(image.save(file, "PNG")) << file.toStdString();
    std::cout << "png: " << file.toStdString() << std::endl;
}

inline void saveReviewPng(QWidget& widget, const QString& name)
{
    widget.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&widget));
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    saveReviewImage(widget.grab().toImage(), name);
}

} // namespace tessary::test
