#pragma once

// Plain requests to the servers the tests start on 127.0.0.1, and a port on which nobody listens.
#include <QByteArray>
#include <QEventLoop>
#include <QHostAddress>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTcpServer>
#include <QTimer>
#include <QUrl>

#include <chrono>
#include <utility>

namespace tessary::test {

using HttpHeaders = QList<std::pair<QByteArray, QByteArray>>;

struct HttpResult {
    int status = 0;
    QByteArray contentType;
    QByteArray body;
    QList<QByteArray> pieces; // as they arrived
};

// One request, answered in full; what had come when `limit` ran out, for a reply that does not end.
inline HttpResult send(const QByteArray& method, const QUrl& url, const QByteArray& body = {},
    const HttpHeaders& headers = {}, std::chrono::milliseconds limit = std::chrono::seconds(15))
{
    QNetworkAccessManager manager;
    QNetworkRequest request(url);
    for (const auto& [name, value] : headers)
        request.setRawHeader(name, value);
    QNetworkReply* reply = manager.sendCustomRequest(request, method, body);
    HttpResult result;
    QObject::connect(reply, &QNetworkReply::readyRead, [&result, reply] {
        const QByteArray data = reply->readAll();
        if (!data.isEmpty()) {
            result.pieces.append(data);
            result.body += data;
        }
    });
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    if (!reply->isFinished())
        loop.exec();
    if (!reply->isFinished())
        reply->abort();
    const QByteArray rest = reply->readAll();
    if (!rest.isEmpty()) {
        result.pieces.append(rest);
        result.body += rest;
    }
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    delete reply;
    return result;
}

// A port on which nothing listens.
inline quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}

} // namespace tessary::test
