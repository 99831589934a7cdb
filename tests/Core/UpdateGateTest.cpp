/*
 * Checks which download addresses are accepted and how a required update is announced. report()
 * posts through the shared notification center, and its signal reaches receivers by Qt's thread
 * rules: directly on the posting thread if the receiver lives there, otherwise through the
 * receiver's event loop. The fixture keeps a receiver on the main thread and notes what arrived
 * and on which thread. Tests that report from a worker therefore have to run the main event loop
 * before that receiver has anything to show.
 */
#include "Core/NotificationCenter.h"
#include "Core/UpdateGate.h"

#include "support/RunUntilDone.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>
#include <QUrl>
#include <QVariantMap>

#include <atomic>
#include <thread>

using namespace tessary;

namespace {

struct UrlCase {
    const char* name;
    QString text;
    // An empty optional means that the text must be rejected.
    std::optional<QUrl> url;
};

class ValidURL : public testing::TestWithParam<UrlCase> { };

TEST_P(ValidURL, AcceptsOnlyWebAddressesWithAHost) { EXPECT_EQ(UpdateGate::validURL(GetParam().text), GetParam().url); }

INSTANTIATE_TEST_SUITE_P(
    Cases, ValidURL,
    testing::Values(UrlCase { "Https", "https://example.com/download", QUrl("https://example.com/download") },
                    UrlCase { "HttpWithPortAndQuery", "http://example.com:8080/d?v=1", QUrl("http://example.com:8080/d?v=1") },
                    UrlCase { "TrimmedSpacesAndTabs", " \t https://example.com/x \t", QUrl("https://example.com/x") },
                    UrlCase { "CapitalScheme", "HTTPS://example.com/x", QUrl("https://example.com/x") },
                    UrlCase { "OtherScheme", "ftp://example.com/x", std::nullopt },
                    UrlCase { "ScriptScheme", "javascript:alert(1)", std::nullopt },
                    UrlCase { "FileScheme", "file:///etc/passwd", std::nullopt },
                    UrlCase { "NoHost", "https://", std::nullopt },
                    UrlCase { "EmptyHostWithPath", "http:///path", std::nullopt },
                    UrlCase { "NoScheme", "example.com/download", std::nullopt },
                    UrlCase { "Empty", "", std::nullopt },
                    UrlCase { "OnlySpaces", "  \t ", std::nullopt },
                    UrlCase { "LeadingLineBreakKept", "\nhttps://example.com/x", std::nullopt }),
    [](const testing::TestParamInfo<UrlCase>& info) { return std::string(info.param.name); });

TEST(UpdateGateNames, AreTheFixedTexts)
{
    // Compares the characters of the C strings, not their addresses.
    EXPECT_STREQ(UpdateGate::didRequireUpdate, "Parlanta.appUpdateRequired");
    EXPECT_STREQ(UpdateGate::urlKey, "updateURL");
}

// A receiver object on the main thread, as the account controller is.
class UpdateReport : public testing::Test {
protected:
    void SetUp() override
    {
        // receiver_ is the context object, so the lambda runs on the thread that receiver_ lives
        // on, whichever thread posts. Without a context it would run on the posting thread and
        // append to the lists from there.
        connection_ = QObject::connect(&NotificationCenter::instance(), &NotificationCenter::appUpdateRequired, &receiver_,
                                       [this](const QVariantMap& info) {
                                           infos.append(info);
                                           threads.append(QThread::currentThread());
                                       });
    }
    // The center is shared by the tests and outlives this fixture, while the lambda writes into
    // the fixture's lists.
    void TearDown() override { QObject::disconnect(connection_); }

    // Filled together with threads, one entry in each per delivery, so equal indexes belong to the
    // same call.
    QList<QVariantMap> infos;
    QList<QThread*> threads;

private:
    QObject receiver_;
    QMetaObject::Connection connection_;
};

TEST_F(UpdateReport, OnTheMainThreadReachesTheReceiverBeforeReturning)
{
    const QUrl url("https://example.com/download");
    UpdateGate::report(url);
    // No event loop runs between report() and this check, so a queued delivery would leave the
    // list empty.
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0], (QVariantMap { { "updateURL", url } }));
    EXPECT_EQ(infos[0].value("updateURL").value<QUrl>(), url); // the address itself, not its text
    EXPECT_EQ(threads[0], QCoreApplication::instance()->thread());
}

TEST_F(UpdateReport, WithoutAnAddressCarriesNoUserInfo)
{
    UpdateGate::report(std::nullopt);
    ASSERT_EQ(infos.size(), 1);
    // The map itself is empty; the key is not present with a null value.
    EXPECT_TRUE(infos[0].isEmpty());
}

TEST_F(UpdateReport, FromAWorkerThreadIsPostedSynchronouslyThereAndQueuedToTheMainReceiver)
{
    const QUrl url("https://example.com/new");
    std::atomic<bool> directRanOnWorker = false;
    std::atomic<bool> directBeforeReturn = false;
    std::thread worker([&] {
        QObject local; // lives on the worker: its connection is direct
        std::atomic<bool> ran = false;
        QObject::connect(&NotificationCenter::instance(), &NotificationCenter::appUpdateRequired, &local,
                         [&](const QVariantMap&) {
                             ran = true;
                             directRanOnWorker = QThread::currentThread() != QCoreApplication::instance()->thread();
                         });
        // Two receivers are connected now: local on this thread, called inside report(), and the
        // fixture's on the main thread, for which the call is queued.
        UpdateGate::report(url);
        // Read right after report(), so it is true only if the direct receiver ran before the call
        // returned.
        directBeforeReturn = ran.load();
    });
    // Joining blocks the main thread without handling Qt events. The worker is finished, but the
    // queued call is still waiting.
    worker.join();
    EXPECT_TRUE(directBeforeReturn);
    EXPECT_TRUE(directRanOnWorker);
    // The main-thread receiver has not run yet: its call waits in the main event loop.
    EXPECT_TRUE(infos.isEmpty());
    // Delivers the queued call on this thread.
    QCoreApplication::processEvents();
    ASSERT_EQ(infos.size(), 1);
    EXPECT_EQ(infos[0], (QVariantMap { { "updateURL", url } }));
    EXPECT_EQ(threads[0], QCoreApplication::instance()->thread());
}

TEST_F(UpdateReport, FromAQThreadReachesTheMainReceiverOnTheMainThread)
{
    QThread* thread = QThread::create([] { UpdateGate::report(std::nullopt); });
    thread->start();
    // Waits without running the main event loop, and has to succeed before the delete below,
    // because destroying a QThread that is still running aborts the program.
    ASSERT_TRUE(thread->wait(5000));
    delete thread;
    // The queued delivery happens here, once the main loop gets to run.
    tessary::test::spinFor(std::chrono::milliseconds(10));
    ASSERT_EQ(infos.size(), 1);
    EXPECT_TRUE(infos[0].isEmpty());
    EXPECT_EQ(threads[0], QCoreApplication::instance()->thread());
}

TEST(NotificationCenterPost, KnowsTheUpdateNameOnly)
{
    int calls = 0;
    QObject receiver;
    QObject::connect(&NotificationCenter::instance(), &NotificationCenter::appUpdateRequired, &receiver,
                     [&calls](const QVariantMap&) { ++calls; });
    // The result tells whether the name was known. The count below shows that the unknown name did
    // not raise the signal under another name.
    EXPECT_TRUE(NotificationCenter::instance().post(UpdateGate::didRequireUpdate));
    EXPECT_FALSE(NotificationCenter::instance().post("Parlanta.somethingElse"));
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterInstance, IsOneObjectOwnedByTheMainThread)
{
    NotificationCenter* fromWorker = nullptr;
    // Run on its own, this test makes its first request for the instance from the worker. An
    // object simply created there would belong to that thread, and the thread check below would
    // fail.
    std::thread worker([&] { fromWorker = &NotificationCenter::instance(); });
    worker.join();
    EXPECT_EQ(fromWorker, &NotificationCenter::instance());
    EXPECT_EQ(NotificationCenter::instance().thread(), QCoreApplication::instance()->thread());
}

} // namespace
