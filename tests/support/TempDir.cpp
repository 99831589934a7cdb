#include "support/TempDir.h"

namespace tessary::test {

void TempDirTest::SetUp()
{
    ASSERT_TRUE(tempDir.isValid()) << tempDir.errorString().toStdString();
}

QString TempDirTest::path(const QString& relative) const
{
    return relative.isEmpty() ? tempDir.path() : tempDir.filePath(relative);
}

} // namespace tessary::test
