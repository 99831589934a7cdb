/*
 * Each raise steps the counter first, then sends the new value.
 */
#include "TessaryUI/Model/HintsCommands.h"

namespace tessary {

HintsCommands::HintsCommands(QObject* parent)
    : QObject(parent)
{
}

void HintsCommands::raise()
{
    ++dismissToken_;
    emit dismissTokenChanged(dismissToken_);
}

} // namespace tessary
