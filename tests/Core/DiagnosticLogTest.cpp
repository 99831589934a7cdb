/*
 * Captures what DiagnosticLog writes to standard error and checks the timestamp format, the
 * verbose switch and that lines from parallel threads stay whole. StderrToFile swaps descriptor 2
 * for a file in the test's temporary directory, and the text is read back before the old
 * descriptor returns. The time zone, the verbose flag and descriptor 2 belong to the whole
 * process, so the fixtures and the capture object put them back after use.
 */
#include "Core/DiagnosticLog.h"

#include "Async/QtCompat.h"
#include "support/TempDir.h"

#include <QDateTime>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace tessary;

namespace {

const QRegularExpression kTimestamp(QStringLiteral(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$)"));

// Points descriptor 2 at a file for the lifetime of the object, then puts the old one back.
class StderrToFile {
public:
    explicit StderrToFile(const QString& path) : path_(path)
    {
        // A second descriptor keeps the old stderr open while number 2 points to the file; the
        // destructor copies it back and closes the spare.
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrToFile()
    {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    // Opens the file by its path, so it works while the redirection is still active.
    QString text() const
    {
        QFile f(path_);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }

private:
    QString path_;
    int saved_ = -1;
};

// Restores the verbose flag, which is process-wide.
class DiagnosticLogTest : public test::TempDirTest {
protected:
    void TearDown() override { DiagnosticLog::setVerbose(false); }
};

struct ZoneCase {
    const char* tz;       // POSIX TZ rule, so no zone database is needed
    qint64 utcMsecs;      // the point in time
    const char* expected; // its timestamp in that zone
};

class DiagnosticLogTimestampTest : public ::testing::TestWithParam<ZoneCase> {
protected:
    void SetUp() override
    {
        // Copied into a string before setenv, which may invalidate the pointer that getenv
        // returned. tzset then makes the C library read the new rule.
        if (const char* old = std::getenv("TZ"))
            savedTz_ = old;
        ::setenv("TZ", GetParam().tz, 1);
        ::tzset();
    }
    void TearDown() override
    {
        if (savedTz_)
            ::setenv("TZ", savedTz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Empty when TZ was not set at all. TearDown then removes the variable, since an unset TZ and
    // an empty one mean different things.
    std::optional<std::string> savedTz_;
};

// 2026-12-18T13:05:01.123Z
constexpr qint64 kWinterNoon = 1797599101123;

} // namespace

TEST_P(DiagnosticLogTimestampTest, LocalTimeWithMillisecondsAndOffset)
{
    const ZoneCase& c = GetParam();
    // The date is given in UTC, so the conversion to local time has to happen inside timestamp().
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(c.utcMsecs, async::utc());
    EXPECT_EQ(DiagnosticLog::timestamp(date).toStdString(), c.expected);
}

// POSIX rules count westward, so "CET-1" is one hour ahead of UTC and prints +01:00. In the NST
// row, 13 hours before 13:05 is 00:05 UTC, and 3:30 less is 20:35 on the day before.
INSTANTIATE_TEST_SUITE_P(Zones, DiagnosticLogTimestampTest,
                         ::testing::Values(ZoneCase { "UTC0", kWinterNoon, "2026-12-18T13:05:01.123Z" },
                                           ZoneCase { "CET-1", kWinterNoon, "2026-12-18T14:05:01.123+01:00" },
                                           ZoneCase { "IST-5:30", kWinterNoon, "2026-12-18T18:35:01.123+05:30" },
                                           // Negative offset with minutes, and the day rolls back.
                                           ZoneCase { "NST3:30", kWinterNoon - 13 * 3600 * 1000,
                                                      "2026-12-17T20:35:01.123-03:30" },
                                           // Milliseconds keep three digits.
                                           ZoneCase { "UTC0", kWinterNoon - 116, "2026-12-18T13:05:01.007Z" }));

TEST_F(DiagnosticLogTest, LineIsTimestampSpaceMessageAndOneLineFeed)
{
    const QDateTime date = QDateTime::fromMSecsSinceEpoch(kWinterNoon, async::utc());
    // The line feed inside the message is kept as it is; just one more is added at the end.
    EXPECT_EQ(DiagnosticLog::line(QStringLiteral("[x] a\nb"), date),
              DiagnosticLog::timestamp(date) + QStringLiteral(" [x] a\nb\n"));
}

TEST_F(DiagnosticLogTest, WriteAlwaysWritesVerboseOnlyWhenOn)
{
    DiagnosticLog::setVerbose(false);
    QString text;
    {
        StderrToFile capture(path(QStringLiteral("stderr.txt")));
        DiagnosticLog::write(QStringLiteral("[test] plain one"));
        DiagnosticLog::writeVerbose(QStringLiteral("[test] hidden"));
        DiagnosticLog::setVerbose(true);
        EXPECT_TRUE(DiagnosticLog::isVerbose());
        DiagnosticLog::writeVerbose(QStringLiteral("[test] shown"));
        // Taken while the capture still exists; the checks below run with the old stderr back in
        // place.
        text = capture.text();
    }

    QStringList lines = text.split(QLatin1Char('\n'));
    // Two lines, both ended by a line feed, split into three pieces. If the hidden message were
    // written, there would be four.
    ASSERT_EQ(lines.size(), 3) << text.toStdString();
    EXPECT_TRUE(lines[2].isEmpty()); // the output ends with a line feed
    const QStringList messages { QStringLiteral("[test] plain one"), QStringLiteral("[test] shown") };
    for (int i = 0; i < 2; ++i) {
        // The timestamp contains no space, so the first one ends it, while the message may have
        // more.
        const qsizetype space = lines[i].indexOf(QLatin1Char(' '));
        EXPECT_TRUE(kTimestamp.match(lines[i].left(space)).hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(lines[i].mid(space + 1), messages[i]);
    }
}

TEST_F(DiagnosticLogTest, LinesFromManyThreadsStayWhole)
{
    constexpr int kThreads = 8;
    constexpr int kLines = 200;
    const QString payload(300, QLatin1Char('x'));
    QString text;
    {
        StderrToFile capture(path(QStringLiteral("stderr.txt")));
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // t is captured by value because the loop changes it. payload can be a reference, as
            // the threads are joined before it goes away.
            threads.emplace_back([t, &payload] {
                for (int i = 0; i < kLines; ++i) {
                    // Flips the flag while other threads write. Plain write() does not depend on
                    // it, so 8 * 200 = 1600 lines are still expected.
                    DiagnosticLog::setVerbose(i % 2 == 0);
                    DiagnosticLog::write(QStringLiteral("[t%1] %2").arg(t).arg(payload));
                }
            });
        }
        for (auto& th : threads)
            th.join();
        text = capture.text();
    }

    // One digit is enough for thread numbers 0 to 7; more than ten threads would need a wider
    // pattern.
    const QRegularExpression whole(QStringLiteral(R"(^\S+ \[t\d\] x{300}$)"));
    QStringList lines = text.split(QLatin1Char('\n'));
    // Removes the empty piece after the last line feed, so that the size below counts lines.
    ASSERT_EQ(lines.takeLast(), QString());
    ASSERT_EQ(lines.size(), kThreads * kLines);
    for (const QString& l : lines)
        ASSERT_TRUE(whole.match(l).hasMatch()) << l.toStdString();
}
