#pragma once

#include <QObject>
#include <QtGlobal>

namespace tessary {

// The hints window's command counter: each raise tells the window to close its settings popover.
class HintsCommands : public QObject {
    Q_OBJECT

public:
    explicit HintsCommands(QObject* parent = nullptr);

    // 0 at creation; only ever grows, by one.
    qint64 dismissToken() const { return dismissToken_; }
    void raise();

signals:
    void dismissTokenChanged(qint64 dismissToken);

private:
    qint64 dismissToken_ = 0;
};

} // namespace tessary
