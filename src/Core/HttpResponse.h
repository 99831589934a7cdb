#pragma once

#include <QByteArray>
#include <QList>
#include <QNetworkReply>
#include <QString>
#include <QUrl>

namespace tessary {

// One whole HTTP answer, as a SameOriginSession gives it.
struct HttpResponse {
    int status = 0; // 0 when no HTTP response arrived (connection refused, TLS failure, time-out)
    QList<QNetworkReply::RawHeaderPair> headers;
    QByteArray body;
    QUrl url; // the address that gave this response (after followed redirects)
    // Qt's code for the reply. HTTP error statuses set one too (ContentNotFoundError for 404 and so on),
    // so read `status` first. A refused redirect is a complete answer and reports NoError.
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    bool redirectRefused = false; // the 3xx stands because its target left the origin
    // The body passed SameOriginSession::maxBodyBytes: the reply was ended, its bytes dropped, and `error`
    // is UnknownContentError.
    bool bodyTooLarge = false;

    // The first header of that name, compared without regard to case; empty when missing.
    QByteArray header(const QByteArray& name) const
    {
        for (const auto& [key, value] : headers)
            if (key.compare(name, Qt::CaseInsensitive) == 0)
                return value;
        return {};
    }
    bool isSuccess() const { return error == QNetworkReply::NoError && status >= 200 && status < 300; }
};

} // namespace tessary
