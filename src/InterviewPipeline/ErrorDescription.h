#pragma once

#include <QString>

#include <exception>

namespace tessary {

// The user-facing text of a caught error. The project's errors keep their description in what().
QString errorDescription(const std::exception_ptr& error);

} // namespace tessary
