#pragma once

#include <QByteArray>

namespace tessary {

// Appends what is left to read of the open file `fd` to `into`, going on after a read a signal broke off.
// Gives 0 at the end of the file, else the errno of the read that failed; the caller closes `fd`.
int readToEnd(int fd, QByteArray& into);

} // namespace tessary
