#pragma once

// Every view state a person should look at, rendered to a PNG. Each file of this program registers its
// shots at static initialisation; main() renders them all into the folder given on the command line.
#include <QCoro/QCoroTask>
#include <QImage>
#include <QString>

#include <chrono>
#include <functional>
#include <vector>

namespace tessary::viewshots {

struct Shot {
    QString file; // the PNG's name inside the output folder
    std::function<QImage()> render; // runs on the main thread with the application object alive
};

std::vector<Shot>& registry();

// Runs the event loop for `time`, so that animations and posted updates finish before a grab.
void settle(std::chrono::milliseconds time);
// Runs the event loop until `done()` holds; false when `limit` passed first.
bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Runs the event loop until `task` has ended; false when `limit` passed first.
bool runToEnd(QCoro::Task<> task, std::chrono::milliseconds limit = std::chrono::seconds(20));

// Stores a task's result where a shot can wait for it with spinUntil.
template <class T> QCoro::Task<> runInto(QCoro::Task<T> task, T* out)
{
    *out = co_await std::move(task);
}

struct Register {
    Register(QString file, std::function<QImage()> render)
    {
        registry().push_back({ std::move(file), std::move(render) });
    }
};

} // namespace tessary::viewshots
