#pragma once

// What the provider, session and controller tests share: the stand-in's test switches, a sign-in at the
// stand-in, and a scriptable backend.
#include "Account/AccountAPI.h"
#include "Account/AccountClient.h"
#include "Async/Async.h"
#include "support/StandinBackendFixture.h"

#include <gtest/gtest.h>

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QUrlQuery>

#include <deque>
#include <exception>
#include <functional>
#include <memory>

namespace tessary::test {

inline const QString kEmail = QStringLiteral("candidate@example.com");

// A test with a stand-in backend of its own, listening before the test's body runs.
class StandinTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        base = standin.waitForAddress();
        // A fatal failure here makes gtest skip the test body, so tests can rely on a valid base;
        // the process output is printed to explain the failed start.
        ASSERT_TRUE(base.isValid()) << standin.output().constData();
    }

    StandinBackendProcess standin;
    QUrl base;
};

// A test switch of the stand-in, called synchronously.
inline QJsonObject adminCall(const QUrl& base, const QByteArray& method, const QString& path,
                             const QJsonObject& body = {})
{
    QNetworkAccessManager manager;
    // Resolved as a relative URL, so the base path must end in a slash: /v1/ gives /v1/_admin/otp,
    // while /v1 would give /_admin/otp. The path may carry a query, as otpFor does.
    QNetworkRequest request(base.resolved(QUrl(QStringLiteral("_admin/") + path)));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    const auto [name, token] = adminHeader(base);
    request.setRawHeader(name, token);
    QNetworkReply* reply = manager.sendCustomRequest(request, method, QJsonDocument(body).toJson());
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // Other events of this thread keep running while this waits, so timers and coroutines of the
    // code under test can advance during an admin call.
    loop.exec();
    // The HTTP status is not looked at: a failed call or a body that is no JSON object gives an
    // empty object, which callers then read as missing values.
    const QJsonObject result = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return result;
}

// The stand-in's request log, oldest first, optionally only the requests to `path`.
inline QJsonArray requestLog(const QUrl& base, const QString& path = {})
{
    const QJsonArray all = adminCall(base, "GET", QStringLiteral("requests")).value(QStringLiteral("requests")).toArray();
    if (path.isEmpty())
        return all;
    // The comparison is exact and the log holds paths relative to the base, so pass "auth/refresh"
    // without a leading slash.
    QJsonArray some;
    for (const QJsonValue& v : all)
        if (v.toObject().value(QStringLiteral("path")).toString() == path)
            some.append(v);
    return some;
}

// The lookup is case-sensitive and the tests ask in lower case, such as "x-session-id". A missing
// header gives an empty string, just like an empty one.
inline QString headerOf(const QJsonValue& request, const char* name)
{
    return request.toObject().value(QStringLiteral("headers")).toObject().value(QLatin1String(name)).toString();
}

inline int statusOf(const QJsonValue& request)
{
    return request.toObject().value(QStringLiteral("status")).toInt();
}

// The log keeps the body as text inside its own JSON, hence the second parse; a body that is no
// JSON object comes back empty.
inline QJsonObject bodyOf(const QJsonValue& request)
{
    return QJsonDocument::fromJson(request.toObject().value(QStringLiteral("body")).toString().toUtf8()).object();
}

// Gives an empty string if the answer holds no code, so ask for the code first, as signInAtStandin
// does.
inline QString otpFor(const QUrl& base, const QString& email)
{
    return adminCall(base, "GET", QStringLiteral("otp?email=") + email)
        .value(QStringLiteral("code"))
        .toString();
}

// A fresh pair from the stand-in for `email`.
inline QCoro::Task<TokenPair> signInAtStandin(std::shared_ptr<AccountClient> client, QString email)
{
    co_await client->requestOTP(email, std::nullopt);
    // The switch is called at the client's own base URL, so the code comes from the same server
    // that was just asked for it.
    const QString code = otpFor(client->baseURL(), email);
    co_return co_await client->verifyOTP(email, code);
}

// A backend whose every operation is scripted: each call takes the next queued outcome (a value or an
// error) and may be held until released. Calls are counted.
class ScriptedAPI : public AccountAPI {
public:
    template<class T>
    struct Script {
        std::deque<std::function<T()>> outcomes; // each gives the value or throws
        std::function<T()> otherwise; // once the queue is empty
        std::optional<async::OneShot<bool>> hold; // set: calls wait for it to fire
        int calls = 0;
        QStringList arguments; // the token or address each call got

        QCoro::Task<T> run(QString argument, std::stop_token stop)
        {
            // Counted and recorded before anything can wait or throw, so held, cancelled and
            // failing calls are included.
            ++calls;
            arguments.append(argument);
            // Chosen before the wait, so outcomes follow the order of the calls and not of their
            // release: with A and B queued, the first call gets A even if it finishes last. A
            // cancelled call has still used up its outcome.
            std::function<T()> outcome = otherwise;
            if (!outcomes.empty()) {
                outcome = outcomes.front();
                outcomes.pop_front();
            }
            if (hold) {
                // The copy stays in the coroutine frame, so a test may clear or replace hold while
                // this call is waiting.
                auto gate = *hold;
                const auto fired = co_await gate.wait(stop);
                if (!fired)
                    throw async::Cancelled();
            }
            // An operation nobody scripted fails like an unreachable server instead of calling an
            // empty function.
            if (!outcome)
                throw AccountError(AccountError::Kind::network);
            co_return outcome();
        }
    };

    // Stands in for a result in operations that return nothing, so one Script template with a
    // value-returning co_return serves them too.
    struct Void { };

    // Operations without a result succeed by default; those with one have no default and fail with
    // a network error until a test scripts them.
    ScriptedAPI()
    {
        requestCodes.otherwise = [] { return Void {}; };
        logouts.otherwise = [] { return Void {}; };
        revocations.otherwise = [] { return Void {}; };
    }

    QCoro::Task<void> requestOTP(QString email, std::stop_token stop = {}) override
    {
        co_await requestCodes.run(email, stop);
    }
    QCoro::Task<void> requestOTP(QString email, std::optional<QString> turnstileToken, std::stop_token stop = {}) override
    {
        // Recorded only by this overload, so captchaTokens can be shorter than requestCodes.calls.
        // The placeholder keeps a missing token apart from an empty one.
        captchaTokens.append(turnstileToken.value_or(QStringLiteral("<none>")));
        co_await requestCodes.run(email, stop);
    }
    QCoro::Task<PublicConfig> fetchPublicConfig(std::stop_token stop = {}) override
    {
        co_return co_await configs.run({}, stop);
    }
    QCoro::Task<TokenPair> verifyOTP(QString email, QString code, std::stop_token stop = {}) override
    {
        co_return co_await verifications.run(email + QLatin1Char('/') + code, stop);
    }
    QCoro::Task<TokenPair> refresh(QString refreshToken, std::stop_token stop = {}) override
    {
        co_return co_await refreshes.run(refreshToken, stop);
    }
    QCoro::Task<void> logout(std::optional<QString> refreshToken, std::optional<QString>, std::stop_token stop = {}) override
    {
        // The second optional is ignored, and a missing refresh token is recorded as an empty
        // string.
        co_await logouts.run(refreshToken.value_or(QString()), stop);
    }
    QCoro::Task<AccountInfo> me(QString accessToken, std::stop_token stop = {}) override
    {
        co_return co_await mes.run(accessToken, stop);
    }
    QCoro::Task<QList<AccountDevice>> devices(QString accessToken, std::stop_token stop = {}) override
    {
        co_return co_await deviceLists.run(accessToken, stop);
    }
    QCoro::Task<void> revokeDevice(QString deviceID, QString accessToken, std::stop_token stop = {}) override
    {
        co_await revocations.run(deviceID + QLatin1Char('/') + accessToken, stop);
    }

    Script<Void> requestCodes;
    QStringList captchaTokens;
    Script<PublicConfig> configs;
    Script<TokenPair> verifications;
    Script<TokenPair> refreshes;
    Script<Void> logouts;
    Script<AccountInfo> mes;
    Script<QList<AccountDevice>> deviceLists;
    Script<Void> revocations;
};

// The pointer is captured by value, so the outcome can be played repeatedly, as it is when used
// for otherwise.
template<class T>
std::function<T()> failing(std::exception_ptr error)
{
    return [error]() -> T { std::rethrow_exception(error); };
}

// Takes the error itself: name T and let E be deduced, as in failing<TokenPair>(error). An
// exception_ptr argument selects the more specialised overload above, so this does not call
// itself.
template<class T, class E>
std::function<T()> failing(E error)
{
    return failing<T>(std::make_exception_ptr(error));
}

} // namespace tessary::test
