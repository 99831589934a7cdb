#include "Core/SameOriginSession.h"

#include "Async/Cancelled.h"
#include "Async/OneShot.h"

#include <QNetworkAccessManager>
#include <QTimer>
#include <memory>
#include <optional>

namespace tessary {

namespace {

constexpr const char* kRefusedProperty = "tessaryRedirectRefused";
constexpr const char* kTooLargeProperty = "tessaryBodyTooLarge";

std::optional<int> effectivePort(const QUrl& url, const QString& scheme)
{
    if (url.port() != -1)
        return url.port();
    if (scheme == QLatin1String("https"))
        return 443;
    if (scheme == QLatin1String("http"))
        return 80;
    return std::nullopt;
}

// Qt passes a reply's read buffer size to its network thread only once the request runs there, which
// Qt starts from a call it posts; a size set before that is never passed on. A call posted after Qt's
// own runs after it. A followed redirect starts the request anew one posted call later still, from the
// call that takes redirectAllowed, and needs the size again.
void boundReadAhead(QNetworkReply* reply)
{
    QTimer::singleShot(0, reply, [reply] { reply->setReadBufferSize(SameOriginSession::readAheadBytes); });
}

// Qt (6.4) leaves the worker of the exchange that answered with a redirect connected to the reply's
// start signal until that worker's deferred deletion has run, and the start of the followed request
// reaches it too when its thread is slow to get there: the answered request went out a second time, a
// POST posted twice. Cut it off before the follow is allowed; the followed request's worker connects anew.
void detachAnsweredExchange(QNetworkReply* reply)
{
    if (reply->metaObject()->indexOfSignal("startHttpRequest()") >= 0)
        QObject::disconnect(reply, SIGNAL(startHttpRequest()), nullptr, nullptr);
}

} // namespace

SameOriginSession::SameOriginSession(Configuration configuration, QObject* parent)
    : QObject(parent)
    , manager_(new QNetworkAccessManager(this))
{
    manager_->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
    manager_->setTransferTimeout(static_cast<int>(configuration.transferTimeout.count()));
}

SameOriginSession::~SameOriginSession() = default;

std::unique_ptr<SameOriginSession> SameOriginSession::make(Configuration configuration)
{
    return std::make_unique<SameOriginSession>(configuration);
}

bool SameOriginSession::isSameOrigin(const QUrl& a, const QUrl& b)
{
    if (a.isEmpty() || b.isEmpty())
        return false;
    const QString schemeA = a.scheme().toLower();
    const QString schemeB = b.scheme().toLower();
    const QString hostA = a.host().toLower();
    const QString hostB = b.host().toLower();
    if (schemeA.isEmpty() || schemeB.isEmpty() || hostA.isEmpty() || hostB.isEmpty())
        return false;
    if (schemeA != schemeB || hostA != hostB)
        return false;
    return effectivePort(a, schemeA) == effectivePort(b, schemeB);
}

bool SameOriginSession::wasRedirectRefused(const QNetworkReply* reply)
{
    return reply && reply->property(kRefusedProperty).toBool();
}

ReplyHandle SameOriginSession::start(QNetworkRequest request, const QByteArray& method, const QByteArray& body)
{
    // Our own check decides every redirect, whatever the caller put on the request.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
    QNetworkReply* reply = manager_->sendCustomRequest(request, method, body);
    boundReadAhead(reply);

    // The reference is the address that answered with the redirect: the request's address at first,
    // then each target that was followed. (Qt moves reply->url() to the target before asking.)
    auto answered = std::make_shared<QUrl>(request.url());
    connect(reply, &QNetworkReply::redirected, reply, [reply, answered](const QUrl& target) {
        if (isSameOrigin(*answered, target)) {
            *answered = target;
            detachAnsweredExchange(reply);
            emit reply->redirectAllowed();
            QTimer::singleShot(0, reply, [reply] { boundReadAhead(reply); });
            return;
        }
        reply->setProperty(kRefusedProperty, true);
        reply->abort();
    });
    return ReplyHandle(reply);
}

QCoro::Task<HttpResponse> SameOriginSession::send(QNetworkRequest request, QByteArray method, QByteArray body,
                                                  std::stop_token stop)
{
    ReplyHandle reply = start(std::move(request), method, body);
    // `this` is not touched after the first suspension: the session may be gone by then.
    async::OneShot<> ended;
    QObject::connect(reply.get(), &QNetworkReply::finished, reply.get(), [ended]() mutable { ended.fire(); });
    QObject::connect(reply.get(), &QObject::destroyed, [ended]() mutable { ended.fire(); });
    // The body is taken as it arrives (the reply holds no more than readAheadBytes unread); past the
    // bound what came goes, and so does the reply.
    QNetworkReply* r = reply.get();
    auto received = std::make_shared<QByteArray>();
    const auto take = [r, received] {
        if (!r->isOpen() || r->property(kTooLargeProperty).toBool())
            return;
        if (received->size() + r->bytesAvailable() > maxBodyBytes) {
            *received = QByteArray();
            r->setProperty(kTooLargeProperty, true);
            if (!r->isFinished())
                r->abort();
            return;
        }
        received->append(r->readAll());
    };
    QObject::connect(r, &QNetworkReply::readyRead, r, take);
    if (reply->isFinished())
        ended.fire();

    const bool done = (co_await ended.wait(stop)).has_value();
    if (!reply)
        throw async::Cancelled();
    if (!done) {
        reply->abort();
        throw async::Cancelled();
    }

    take(); // what came with the end
    HttpResponse response;
    response.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    response.headers = reply->rawHeaderPairs();
    response.url = reply->url();
    if (reply->property(kTooLargeProperty).toBool()) {
        response.bodyTooLarge = true;
        response.error = QNetworkReply::UnknownContentError;
        co_return response;
    }
    if (reply->isOpen()) // an aborted reply is closed, and what it brought is not its body
        response.body = std::move(*received);
    response.error = reply->error();
    response.errorString = reply->errorString();
    // Only the transfer limit aborts a reply here: the stop token throws above, a refusal is handled below.
    if (response.error == QNetworkReply::OperationCanceledError)
        response.error = QNetworkReply::TimeoutError;
    if (wasRedirectRefused(reply.get())) {
        response.redirectRefused = true;
        response.error = QNetworkReply::NoError;
        response.errorString.clear();
    }
    co_return response;
}

} // namespace tessary
