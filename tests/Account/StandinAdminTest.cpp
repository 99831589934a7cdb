// The stand-in's test switches open only to whoever started it, and what its request log keeps.
#include "AccountTestSupport.h"

#include <QTcpSocket>
#include <gtest/gtest.h>

namespace tessary {
namespace {

using test::kEmail;

// A default Answer, status 0 and no body, is what rawRequest returns when it can't connect or the
// reply doesn't arrive in full, so such a failure matches no expected status.
struct Answer {
    int status = 0;
    QByteArray body;
};

// One request on a fresh connection, with `headers` as given (nothing added but Host and the length).
Answer rawRequest(const QUrl& base, const QByteArray& method, const QByteArray& target,
    const QByteArray& body = {}, const QList<std::pair<QByteArray, QByteArray>>& headers = {})
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(base.port()));
    if (!socket.waitForConnected(5000))
        return {};
    QByteArray request = method + ' ' + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    for (const auto& [name, value] : headers)
        request += name + ": " + value + "\r\n";
    request += "Content-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
    // The write only queues the bytes. With no event loop running, waitForReadyRead below also
    // pushes them out, which matters for the 15 MiB bodies of the last test.
    socket.write(request);
    QByteArray reply;
    for (;;) {
        // The whole reply is parsed again after each read, so a head or body split between reads
        // needs no saved state. Until the blank line has come, the loop just reads on.
        const qsizetype end = reply.indexOf("\r\n\r\n");
        if (end >= 0) {
            const qsizetype at = reply.toLower().indexOf("content-length: ");
            // "content-length: " is 16 characters long, so the digits start at `at + 16`. With the
            // header at 17 and its line ending at 35, 35 - 17 - 16 leaves two digits. Lowering the
            // case keeps the offsets valid for `reply`. Without the header the length is 0 and the
            // body comes back empty.
            const qsizetype length
                = at < 0 ? 0 : reply.mid(at + 16, reply.indexOf("\r\n", at) - at - 16).toLongLong();
            // The 4 covers the blank line's own bytes. "HTTP/1.1 " takes nine bytes, which puts
            // the three status digits at index 9.
            if (reply.size() >= end + 4 + length)
                return { reply.mid(9, 3).toInt(), reply.mid(end + 4, length) };
        }
        // The 10 seconds apply to each wait and not to the whole reply. A close before the
        // promised length also ends here.
        if (!socket.waitForReadyRead(10000))
            return {};
        reply += socket.readAll();
    }
}

// The code the stand-in printed for kEmail, once its output has come in.
QString printedCode(test::StandinBackendProcess& standin)
{
    // At most 100 waits of 100 ms, so about 10 seconds. If the code never comes, the result is
    // empty and the caller's comparison fails.
    for (int i = 0; i < 100 && standin.printedCode(kEmail).isEmpty(); ++i)
        standin.process().waitForReadyRead(100);
    return standin.printedCode(kEmail);
}

class StandinAdminTest : public test::StandinTest { };

// Any local user can reach the loopback port; only the token printed on the stand-in's own output opens
// the switches.
enum class Sent { nothing, blank, anotherOfTheSameLength, aPrefix, thePrintedOne };

class StandinAdminTokenTest : public StandinAdminTest, public ::testing::WithParamInterface<Sent> { };

// Asks for a code without any admin token, then tries both admin routes with the token under test.
// Only the printed token may get 200; the others must get 403 and a body that gives nothing away.
TEST_P(StandinAdminTokenTest, OnlyThePrintedTokenOpensTheSwitches)
{
    const QByteArray printed = standin.adminToken();
    ASSERT_EQ(printed.size(), 64); // 32 random bytes
    QByteArray other = printed;
    // Only the last character changes, so the first 63 still match. A comparison that stopped
    // early or looked at length alone would let this token through.
    other[63] = other[63] == '0' ? '1' : '0';
    // Empty means that no header is sent at all, which is a different case from a header with a
    // blank value.
    std::optional<QByteArray> token;
    switch (GetParam()) {
    case Sent::nothing:
        break;
    case Sent::blank:
        token = QByteArray(" ");
        break;
    case Sent::anotherOfTheSameLength:
        token = other;
        break;
    case Sent::aPrefix:
        token = printed.left(8);
        break;
    case Sent::thePrintedOne:
        token = printed;
        break;
    }
    QList<std::pair<QByteArray, QByteArray>> headers;
    if (token)
        headers.append(std::pair { QByteArrayLiteral("X-Admin-Token"), *token });
    const int expected = GetParam() == Sent::thePrintedOne ? 200 : 403;

    const QByteArray email = QJsonDocument(QJsonObject { { QStringLiteral("email"), kEmail } }).toJson();
    // This has to come first: it creates the code and the log entry that the admin routes are
    // asked for below.
    ASSERT_EQ(rawRequest(base, "POST", "/auth/otp/request", email, { { "Content-Type", "application/json" } })
                  .status,
        200);
    const Answer otp = rawRequest(base, "GET", "/_admin/otp?email=" + kEmail.toUtf8(), {}, headers);
    EXPECT_EQ(otp.status, expected);
    const QString code = QJsonDocument::fromJson(otp.body).object().value(QStringLiteral("code")).toString();
    // A refused body must yield no code. An accepted one must give the same code as the process's
    // own output, which is waited for only in that case.
    EXPECT_EQ(code, expected == 200 ? printedCode(standin) : QString()) << otp.body.constData();
    const Answer requests = rawRequest(base, "GET", "/_admin/requests", {}, headers);
    EXPECT_EQ(requests.status, expected);
    // Checked both ways, so a 403 whose body still carried the log would fail too.
    EXPECT_EQ(requests.body.contains("auth/otp/request"), expected == 200);
}

INSTANTIATE_TEST_SUITE_P(Tokens, StandinAdminTokenTest,
    ::testing::Values(
        Sent::nothing, Sent::blank, Sent::anotherOfTheSameLength, Sent::aPrefix, Sent::thePrintedOne),
    [](const auto& info) {
        // The returned text becomes part of the test's name, so it has to be unique and made of
        // letters, digits or underscores.
        switch (info.param) {
        case Sent::nothing:
            return "nothing";
        case Sent::blank:
            return "blank";
        case Sent::anotherOfTheSameLength:
            return "anotherOfTheSameLength";
        case Sent::aPrefix:
            return "aPrefix";
        case Sent::thePrintedOne:
            return "thePrintedOne";
        }
        return "other";
    });

// A whole sign-in, a refresh and a sign-out: the log tells which token went where, but holds none of them,
// nor the code.
TEST_F(StandinAdminTest, TheRequestLogHoldsNoTokenNorCode)
{
    const QList<std::pair<QByteArray, QByteArray>> json { { "Content-Type", "application/json" } };
    auto post = [&](const QByteArray& path, const QJsonObject& body,
                    QList<std::pair<QByteArray, QByteArray>> extra = {}) {
        return rawRequest(
            base, "POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact), json + extra);
    };
    ASSERT_EQ(post("/auth/otp/request", { { QStringLiteral("email"), kEmail } }).status, 200);
    const QString code = printedCode(standin);
    ASSERT_EQ(code.size(), 6);
    const Answer verified
        = post("/auth/otp/verify", { { QStringLiteral("email"), kEmail }, { QStringLiteral("code"), code } });
    ASSERT_EQ(verified.status, 200) << verified.body.constData();
    const QJsonObject pair = QJsonDocument::fromJson(verified.body).object();
    const QString access = pair.value(QStringLiteral("access_token")).toString();
    const QString refresh = pair.value(QStringLiteral("refresh_token")).toString();
    ASSERT_EQ(
        rawRequest(base, "GET", "/me", {}, { { "Authorization", "Bearer " + access.toLatin1() } }).status,
        200);
    const Answer refreshed = post("/auth/refresh", { { QStringLiteral("refresh_token"), refresh } });
    ASSERT_EQ(refreshed.status, 200);
    const QString newAccess
        = QJsonDocument::fromJson(refreshed.body).object().value(QStringLiteral("access_token")).toString();
    // The token travels in the query and a cookie but not in an Authorization header, so the
    // answer is 401. The request is logged all the same, which gives the redaction two more places
    // to cover.
    ASSERT_EQ(rawRequest(base, "GET", "/me?token=" + newAccess.toLatin1(), {},
                  { { "Cookie", "s=" + newAccess.toLatin1() } })
                  .status,
        401);

    const Answer log = rawRequest(base, "GET", "/_admin/requests", {}, { test::adminHeader(base) });
    ASSERT_EQ(log.status, 200);
    // An empty string is found in any text, so a sign-in or refresh that gave no token fails here
    // instead of passing unnoticed.
    for (const QString& secret : { code, access, refresh, newAccess })
        EXPECT_FALSE(log.body.contains(secret.toLatin1())) << log.body.constData();
    const QJsonArray entries
        = QJsonDocument::fromJson(log.body).object().value(QStringLiteral("requests")).toArray();
    // Code request, verify, first /me, refresh, second /me: the indices below follow this order.
    // Reading the log adds no entry of its own.
    ASSERT_EQ(entries.size(), 5);
    EXPECT_EQ(test::bodyOf(entries[1]).value(QStringLiteral("code")).toString(), QStringLiteral("redacted"));
    EXPECT_EQ(test::bodyOf(entries[1]).value(QStringLiteral("email")).toString(), kEmail); // the rest as sent
    // Only the credential is replaced; the scheme in front of it stays readable.
    EXPECT_EQ(
        test::headerOf(entries[2], "authorization"), QStringLiteral("Bearer ") + test::redacted(access));
    EXPECT_EQ(
        test::bodyOf(entries[3]).value(QStringLiteral("refresh_token")).toString(), test::redacted(refresh));
    EXPECT_EQ(entries[4].toObject().value(QStringLiteral("query")).toString(),
        QStringLiteral("token=") + test::redacted(newAccess));
    // A cookie is redacted as one string, name included, unlike the query above, where `token=`
    // survives.
    EXPECT_EQ(test::headerOf(entries[4], "cookie"), test::redacted(QStringLiteral("s=") + newAccess));
    // Different tokens need different marks, or the log could not tell which of them a request
    // carried.
    EXPECT_NE(test::redacted(access), test::redacted(newAccess));
}

// A long run, or a peer that keeps sending, ends with the newest requests only.
TEST_F(StandinAdminTest, TheRequestLogKeepsTheNewestThousand)
{
    constexpr int sent = 1005;
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, static_cast<quint16>(base.port()));
    ASSERT_TRUE(socket.waitForConnected(5000));
    QByteArray requests;
    // All requests go down one connection without waiting for replies, which spares a thousand
    // connects.
    for (int i = 0; i < sent; ++i)
        requests += "GET /nothing/" + QByteArray::number(i) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    socket.write(requests);
    QByteArray replies;
    // Counting over everything received so far also finds a status line that was split between two
    // reads.
    while (replies.count("HTTP/1.1 404") < sent) {
        ASSERT_TRUE(socket.waitForReadyRead(10000)) << replies.count("HTTP/1.1 404");
        replies += socket.readAll();
    }

    const QJsonArray log = test::requestLog(base);
    ASSERT_EQ(log.size(), 1000);
    // Entries 0 to 4 have been dropped: 5 to 1004 makes exactly 1000. The log stores paths without
    // their leading slash.
    EXPECT_EQ(log.first().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("nothing/5"));
    EXPECT_EQ(log.last().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("nothing/1004"));
}

TEST_F(StandinAdminTest, TheRequestLogKeepsAtMostSixtyFourMebibytes)
{
    const QByteArray body(15 * 1024 * 1024, 'x');
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(rawRequest(base, "POST", "/big/" + QByteArray::number(i), body).status, 404);
    const QJsonArray log = test::requestLog(base);
    ASSERT_EQ(log.size(), 4); // 60 MiB of bodies; the fifth would have made 75
    EXPECT_EQ(log.first().toObject().value(QStringLiteral("path")).toString(), QStringLiteral("big/1"));
    // The newest body is kept in full, so the limit is met by dropping old entries and not by
    // cutting bodies short.
    EXPECT_EQ(log.last().toObject().value(QStringLiteral("body")).toString().size(), body.size());
}

} // namespace
} // namespace tessary
