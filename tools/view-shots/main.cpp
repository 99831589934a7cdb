// view-shots FOLDER [NAME-PART]: writes a PNG of every registered view state (or of those whose file name
// contains NAME-PART) into FOLDER, on whatever Qt platform the environment names (offscreen by default).
#include "ViewShots.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>
#include <memory>

namespace tessary::viewshots {
std::vector<Shot>& registry()
{
    static std::vector<Shot> shots;
    return shots;
}

void settle(std::chrono::milliseconds time)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < time.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit.count())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

bool runToEnd(QCoro::Task<> task, std::chrono::milliseconds limit)
{
    // Shared with the coroutine, which may end after the limit, once this has returned.
    auto done = std::make_shared<bool>(false);
    auto await = [](QCoro::Task<> running, std::shared_ptr<bool> ended) -> QCoro::Task<> {
        co_await std::move(running);
        *ended = true;
    };
    auto awaiting = await(std::move(task), done);
    return spinUntil([&done] { return *done; }, limit);
}
} // namespace tessary::viewshots

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    if (argc < 2) {
        std::fprintf(stderr, "usage: view-shots FOLDER [NAME-PART]\n");
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(folder.path())) {
        std::fprintf(stderr, "view-shots: cannot create %s\n", argv[1]);
        return 1;
    }
    const QString only = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    int failed = 0;
    for (const auto& shot : tessary::viewshots::registry()) {
        if (!only.isEmpty() && !shot.file.contains(only))
            continue;
        const QImage image = shot.render();
        const QString path = folder.filePath(shot.file);
        if (image.isNull() || !image.save(path, "PNG")) {
            std::fprintf(stderr, "view-shots: %s failed\n", qPrintable(shot.file));
            ++failed;
            continue;
        }
        std::printf("%s\n", qPrintable(path));
    }
    return failed == 0 ? 0 : 1;
}
