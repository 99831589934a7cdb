#pragma once

#include <QString>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace tessary::test {

// A fresh private folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Absolute path of `relative` inside the folder.
    QString path(const QString& relative = {}) const;

    QTemporaryDir tempDir;
};

} // namespace tessary::test
