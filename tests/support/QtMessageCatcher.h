#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace tessary::test {

// Collects the Qt messages (qWarning and the like) printed while it lives, instead of printing them; the
// handler before it comes back at its end. One at a time, on the main thread.
class QtMessageCatcher {
public:
    QtMessageCatcher()
    {
        current() = &messages_;
        previous_ = qInstallMessageHandler(&collect);
    }
    ~QtMessageCatcher()
    {
        qInstallMessageHandler(previous_);
        current() = nullptr;
    }
    QtMessageCatcher(const QtMessageCatcher&) = delete;
    QtMessageCatcher& operator=(const QtMessageCatcher&) = delete;

    const QStringList& messages() const { return messages_; }

private:
    static QStringList*& current()
    {
        static QStringList* list = nullptr;
        return list;
    }
    static void collect(QtMsgType, const QMessageLogContext&, const QString& message)
    {
        if (QStringList* list = current())
            list->append(message);
    }

    QStringList messages_;
    QtMessageHandler previous_ = nullptr;
};

} // namespace tessary::test
