#pragma once

#include <QObject>
#include <QString>

class QWidget;

namespace tessary {

// Shows a widget's tooltip as the very characters it holds, line breaks kept. Qt takes any tooltip that
// looks like markup for rich text (images, local files and all), and the texts that go into ours, a
// question, a server's words, a file name, come from outside. The tooltip property itself stays the plain
// text, which is also what assistive technology reads.
class PlainToolTip : public QObject {
public:
    // For the widget's life.
    static void install(QWidget* widget);
    // The rich text Qt shows as exactly `text`; empty for empty.
    static QString shown(const QString& text);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    using QObject::QObject;
};

} // namespace tessary
