#pragma once

#include "Core/AudioFrame.h"

#include <QString>

namespace tessary {

// The name under which a source's issues are filed, and what to do when access to it was refused.
namespace PermissionHints {

QString title(AudioSourceKind kind);
QString hint(AudioSourceKind kind);

} // namespace PermissionHints
} // namespace tessary
