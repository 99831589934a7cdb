#pragma once

#include "Localization/InterviewLanguage.h"

#include <ostream>

namespace tessary {

// Failure messages show the code instead of the enumerator's bytes.
inline void PrintTo(InterviewLanguage language, std::ostream* os) { *os << rawValue(language).toStdString(); }

} // namespace tessary
