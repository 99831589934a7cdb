#pragma once

#include <QString>
#include <QStringList>

namespace tessary::test {

// Standard error (where the diagnostic log goes) into a file while it lives; `lines()` reads what was
// written so far and ends the capture.
class StderrCapture {
public:
    explicit StderrCapture(const QString& path);
    ~StderrCapture() { restore(); }
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;

    QStringList lines();

private:
    void restore();

    QString path_;
    int saved_ = -1;
};

} // namespace tessary::test
