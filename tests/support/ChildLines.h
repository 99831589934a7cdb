#pragma once

#include <QByteArray>

#include <unistd.h>

namespace tessary::test {

// One line on standard output in as few writes as it takes, unbuffered: a child process killed right after
// saying something must have said all of it. A failed write drops the rest.
inline void sayLine(const QByteArray& line)
{
    const QByteArray text = line + '\n';
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t n
            = ::write(STDOUT_FILENO, text.constData() + done, static_cast<size_t>(text.size() - done));
        if (n <= 0)
            return;
        done += n;
    }
}

} // namespace tessary::test
