#include "Account/TokenStoreError.h"

#include "Localization/Localizer.h"

#include <cstring>

namespace tessary {

TokenStoreError::TokenStoreError(Kind kind, std::int32_t errnoValue)
    : kind_(kind), errno_(errnoValue), what_(errorDescription().toStdString())
{
}

QString TokenStoreError::errorDescription() const
{
    if (kind_ == Kind::corrupted)
        return Localizer::string(QStringLiteral("The saved tokens are corrupted."));
    return Localizer::tr(QStringLiteral("Token store file: %1$@."), QString::fromLocal8Bit(std::strerror(errno_)));
}

} // namespace tessary
