#include "TessaryUI/Style/CopyMenu.h"

#include "Localization/Localizer.h"
#include "TessaryUI/Style/LineLimitedLabel.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QMenu>
#include <QTextDocumentFragment>

namespace tessary {

QString copyMenuText(const QLabel* label)
{
    if (label->hasSelectedText())
        return label->selectedText();
    if (const auto* limited = dynamic_cast<const LineLimitedLabel*>(label))
        return limited->fullText();
    const bool rich = label->textFormat() == Qt::RichText
        || (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    return rich ? QTextDocumentFragment::fromHtml(label->text()).toPlainText() : label->text();
}

void installCopyMenu(QLabel* label)
{
    static const char* const installed = "tessaryCopyMenu";
    if (label->property(installed).toBool())
        return;
    label->setProperty(installed, true);
    label->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(label, &QWidget::customContextMenuRequested, label, [label](const QPoint& at) {
        auto* menu = new QMenu(label);
        menu->setAttribute(Qt::WA_DeleteOnClose);
        QAction* copy = menu->addAction(Localizer::string(QStringLiteral("Copy")));
        const QString text = copyMenuText(label);
        copy->setEnabled(!text.isEmpty());
        QObject::connect(
            copy, &QAction::triggered, label, [text] { QGuiApplication::clipboard()->setText(text); });
        menu->popup(label->mapToGlobal(at));
    });
}

} // namespace tessary
