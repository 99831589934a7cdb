// Capture, normalisation and text recognition of a 1920x1080 and a 3840x2160 screen, recognition also with
// every core busy. Without a DISPLAY the program starts its own Xvfb (3840x2160) and grabs the top-left part
// of the size asked for.
#include "ScreenshotOCR/Screenshot.h"
#include "ScreenshotOCR/TextRecognizer.h"

#include <QApplication>
#include <QEventLoop>
#include <QGuiApplication>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTimer>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using tessary::Screenshot;

// A screen such as an interview shows: a code editor's worth of text on a light page with some panels.
QImage screenLike(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(250, 250, 250));
    QPainter painter(&image);
    painter.fillRect(0, 0, size.width(), size.height() / 20, QColor(40, 44, 52));
    painter.fillRect(0, size.height() / 20, size.width() / 6, size.height(), QColor(230, 232, 236));
    QFont font(QStringLiteral("DejaVu Sans Mono"));
    font.setPixelSize(size.height() / 54);
    painter.setFont(font);
    painter.setPen(QColor(30, 30, 30));
    const QStringList code {
        QStringLiteral("def two_sum(nums: list[int], target: int) -> list[int]:"),
        QStringLiteral("    seen = {}"),
        QStringLiteral("    for index, value in enumerate(nums):"),
        QStringLiteral("        if target - value in seen:"),
        QStringLiteral("            return [seen[target - value], index]"),
        QStringLiteral("        seen[value] = index"),
        QStringLiteral("    return []"),
        QStringLiteral("# Given an array of integers and a target, return the two indices."),
    };
    const int line = font.pixelSize() * 2;
    for (int y = size.height() / 10, i = 0; y < size.height() - line; y += line, ++i)
        painter.drawText(size.width() / 6 + 20, y, code[i % code.size()]);
    return image;
}

template<class T>
T await(QCoro::Task<T> task)
{
    std::optional<T> result;
    QEventLoop loop;
    auto drive = [](QCoro::Task<T> t, std::optional<T>* out, QEventLoop* l) -> QCoro::Task<> {
        *out = co_await t;
        l->quit();
    };
    auto running = drive(std::move(task), &result, &loop);
    if (!result)
        loop.exec();
    return std::move(*result);
}

QSize sizeOf(const benchmark::State& state) { return QSize(int(state.range(0)), int(state.range(1))); }

void BM_Normalise(benchmark::State& state)
{
    const QImage image = screenLike(sizeOf(state));
    std::size_t bytes = 0;
    for (auto _ : state) {
        const Screenshot shot = Screenshot::fromImage(image, QStringLiteral("Full screen"));
        bytes = std::size_t(shot.jpeg.size());
        benchmark::DoNotOptimize(shot.jpeg.constData());
    }
    state.counters["jpegKiB"] = double(bytes) / 1024.0;
}

// The X11 grab plus normalisation; the window shown has the screen-like content.
void BM_CaptureAndNormalise(benchmark::State& state)
{
    const QSize size = sizeOf(state);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || screen->geometry().width() < size.width() || screen->geometry().height() < size.height()) {
        state.SkipWithError("the display is smaller than the size asked for");
        return;
    }
    for (auto _ : state) {
        const QImage grabbed = screen->grabWindow(0, 0, 0, size.width(), size.height()).toImage();
        const Screenshot shot = Screenshot::fromImage(grabbed, QStringLiteral("Full screen"));
        benchmark::DoNotOptimize(shot.jpeg.constData());
    }
}

void BM_GrabOnly(benchmark::State& state)
{
    const QSize size = sizeOf(state);
    QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen || screen->geometry().width() < size.width() || screen->geometry().height() < size.height()) {
        state.SkipWithError("the display is smaller than the size asked for");
        return;
    }
    for (auto _ : state) {
        const QImage grabbed = screen->grabWindow(0, 0, 0, size.width(), size.height()).toImage();
        benchmark::DoNotOptimize(grabbed.constBits());
    }
}

void BM_RecognizeText(benchmark::State& state)
{
    const Screenshot shot = Screenshot::fromImage(screenLike(sizeOf(state)), QStringLiteral("Full screen"));
    (void)await(shot.recognizeText()); // the engine loads once, outside the timing
    qsizetype characters = 0;
    for (auto _ : state)
        characters = await(shot.recognizeText()).size();
    state.counters["characters"] = double(characters);
}

// The same with every core kept busy by a spinning thread, as a video call and a browser beside us can.
void BM_RecognizeTextBesideBusyCores(benchmark::State& state)
{
    const Screenshot shot = Screenshot::fromImage(screenLike(sizeOf(state)), QStringLiteral("Full screen"));
    (void)await(shot.recognizeText());
    std::atomic<bool> stop = false;
    std::vector<std::jthread> busy;
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i)
        busy.emplace_back([&stop] {
            while (!stop.load(std::memory_order_relaxed)) { }
        });
    qsizetype characters = 0;
    for (auto _ : state)
        characters = await(shot.recognizeText()).size();
    stop = true;
    state.counters["characters"] = double(characters);
}

#define SCREEN_SIZES Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond)
BENCHMARK(BM_Normalise)->SCREEN_SIZES;
BENCHMARK(BM_GrabOnly)->SCREEN_SIZES;
BENCHMARK(BM_CaptureAndNormalise)->SCREEN_SIZES;
BENCHMARK(BM_RecognizeText)->SCREEN_SIZES->Iterations(3);
BENCHMARK(BM_RecognizeTextBesideBusyCores)->Args({1920, 1080})->Unit(benchmark::kMillisecond)->Iterations(3);

pid_t startXvfb()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int devNull = open("/dev/null", O_RDWR);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        const std::string fd = std::to_string(dup(fds[1]));
        execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "3840x2160x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    std::string number;
    pollfd p {fds[0], POLLIN, 0};
    while (number.find('\n') == std::string::npos && poll(&p, 1, 15000) > 0) {
        char buffer[16];
        const ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        number.append(buffer, std::size_t(n));
    }
    close(fds[0]);
    if (number.find('\n') == std::string::npos) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    setenv("DISPLAY", (":" + number.substr(0, number.find('\n'))).c_str(), 1);
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return pid;
}

} // namespace

int main(int argc, char** argv)
{
    pid_t server = -1;
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        server = startXvfb();
    {
        QApplication app(argc, argv);
        // Something on the screen to grab: the screen-like page, full size.
        QLabel window(nullptr, Qt::Window | Qt::FramelessWindowHint);
        QSize screenSize = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->size() : QSize(1920, 1080);
        const QImage page = screenLike(screenSize);
        window.setPixmap(QPixmap::fromImage(page));
        window.setGeometry(QRect(QPoint(0, 0), screenSize));
        window.show();
        QEventLoop settle;
        QTimer::singleShot(300, &settle, &QEventLoop::quit);
        settle.exec();
        benchmark::Initialize(&argc, argv);
        benchmark::RunSpecifiedBenchmarks();
        benchmark::Shutdown();
    }
    if (server > 0) {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
    }
    return 0;
}
