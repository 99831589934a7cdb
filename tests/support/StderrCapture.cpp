#include "StderrCapture.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace tessary::test {

StderrCapture::StderrCapture(const QString& path)
    : path_(path)
{
    std::fflush(stderr);
    saved_ = ::dup(STDERR_FILENO);
    const int file = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(file, STDERR_FILENO);
    ::close(file);
}

QStringList StderrCapture::lines()
{
    restore();
    QFile file(path_);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

void StderrCapture::restore()
{
    if (saved_ < 0)
        return;
    std::fflush(stderr);
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
}

} // namespace tessary::test
