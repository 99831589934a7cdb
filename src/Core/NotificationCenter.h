#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

namespace tessary {

// The process-wide notification centre: one signal per notification name. Any thread may post; the
// signal is emitted on the posting thread, so receivers get it under plain Qt::AutoConnection rules
// (directly on their own thread, queued to theirs otherwise).
class NotificationCenter : public QObject {
    Q_OBJECT

public:
    static NotificationCenter& instance();

    // Emits the signal of `name` with `userInfo`; false for a name this centre does not know.
    bool post(const QString& name, const QVariantMap& userInfo = {});

signals:
    // "Parlanta.appUpdateRequired": a backend reply demanded an update. With an address, userInfo maps
    // "updateURL" to it (a QUrl); without one it is empty.
    void appUpdateRequired(QVariantMap userInfo);

private:
    NotificationCenter();
};

} // namespace tessary
