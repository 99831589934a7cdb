#pragma once

#include "Core/HttpResponse.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>
#include <chrono>
#include <memory>
#include <stop_token>
#include <utility>

class QNetworkAccessManager;

namespace tessary {

// A reply owned by its caller. Letting go deletes it later (never inside one of its own signals), which
// also aborts it when it is still running. Safe when the session, and with it the reply, died first.
class ReplyHandle {
public:
    ReplyHandle() = default;
    explicit ReplyHandle(QNetworkReply* reply) : reply_(reply) { }
    ReplyHandle(ReplyHandle&& other) noexcept : reply_(std::exchange(other.reply_, nullptr)) { }
    ReplyHandle& operator=(ReplyHandle&& other) noexcept
    {
        if (this != &other) {
            reset();
            reply_ = std::exchange(other.reply_, nullptr);
        }
        return *this;
    }
    ~ReplyHandle() { reset(); }

    QNetworkReply* get() const { return reply_.data(); }
    QNetworkReply* operator->() const { return reply_.data(); }
    explicit operator bool() const { return !reply_.isNull(); }
    void reset()
    {
        if (reply_)
            reply_->deleteLater();
        reply_ = nullptr;
    }

private:
    QPointer<QNetworkReply> reply_;
};

// What the caller chooses for a session.
struct HttpSessionConfiguration {
    // A reply that receives nothing for this long is aborted (send() reports TimeoutError); zero: no limit.
    std::chrono::milliseconds transferTimeout { 0 };
};

// The HTTP session for requests that carry credentials: it follows a redirect only when the target keeps
// the scheme, host and port of the address that answered, and ends the reply at once on any other
// redirect, so that the 3xx stands as the response. TLS errors are never ignored. One long-lived
// network manager per session; use it from the thread it lives on.
class SameOriginSession : public QObject {
    Q_OBJECT

public:
    using Configuration = HttpSessionConfiguration;

    explicit SameOriginSession(Configuration configuration = {}, QObject* parent = nullptr);
    ~SameOriginSession() override;

    static std::unique_ptr<SameOriginSession> make(Configuration configuration = {});

    // Same scheme and host (without regard to case) and the same effective port (443 for https, 80 for
    // http when none is given; other schemes have none). An empty address, or one without scheme or
    // host, matches nothing.
    static bool isSameOrigin(const QUrl& a, const QUrl& b);

    // Whether the session ended this reply because a redirect left the origin.
    static bool wasRedirectRefused(const QNetworkReply* reply);

    // The most of a reply's body Qt's network thread reads ahead of the reader. Unbounded, that thread
    // reads the socket as fast as a peer sends and queues every piece for this thread, whose reply gives
    // no readyRead until the queue runs dry: a fast peer keeps it full, and the reader never sees the
    // bytes it would stop at. Bounded, the socket is left unread and the peer waits. Many times the
    // largest piece a streamed answer sends at once.
    static constexpr qint64 readAheadBytes = 256 * 1024;

    // Starts a request and hands out the reply at once, for bodies read as they arrive (server-sent
    // events). The caller aborts it on its own stop token, and reads at each readyRead: what it leaves
    // unread past readAheadBytes holds the download.
    ReplyHandle start(QNetworkRequest request, const QByteArray& method, const QByteArray& body = {});

    // The longest body send() reads: the account API's and the classifier's replies are a few KB, and the
    // body of a server that keeps sending would be held whole (Qt's transfer time-out restarts at each byte).
    static constexpr qint64 maxBodyBytes = 4 * 1024 * 1024;

    // Sends a request and gives the whole response. When stop is requested first, the request is
    // aborted and async::Cancelled is thrown; so it is when the session goes away meanwhile. A body longer
    // than maxBodyBytes ends the reply at once: the response has bodyTooLarge and no body.
    QCoro::Task<HttpResponse> send(QNetworkRequest request, QByteArray method, QByteArray body,
                                   std::stop_token stop);

private:
    QNetworkAccessManager* manager_;
};

} // namespace tessary
