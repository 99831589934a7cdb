#pragma once

#include "Core/BackendFailure.h"

#include <QString>

#include <exception>
#include <optional>
#include <string>

namespace tessary {

// Why a speech-to-text connection or run failed. Thrown as an error and compared as a value.
class STTFailure : public std::exception {
public:
    enum class Kind {
        backend, // the backend refused; carries its BackendFailure
        authorization,
        network,
        invalid,
        timeout,
        drainTimeout,
        mixedSources,
    };

    static STTFailure backend(BackendFailure failure) { return STTFailure(Kind::backend, std::move(failure)); }
    static STTFailure authorization() { return STTFailure(Kind::authorization); }
    static STTFailure network() { return STTFailure(Kind::network); }
    static STTFailure invalid() { return STTFailure(Kind::invalid); }
    static STTFailure timeout() { return STTFailure(Kind::timeout); }
    static STTFailure drainTimeout() { return STTFailure(Kind::drainTimeout); }
    static STTFailure mixedSources() { return STTFailure(Kind::mixedSources); }

    explicit STTFailure(Kind kind, std::optional<BackendFailure> backendFailure = std::nullopt);

    Kind kind() const { return kind_; }
    // Present exactly for `backend`.
    const std::optional<BackendFailure>& backendFailure() const { return backend_; }

    // The user-facing text, through the localizer.
    QString errorDescription() const;
    QString message() const { return errorDescription(); }
    const char* what() const noexcept override { return what_.c_str(); }

    bool operator==(const STTFailure& other) const { return kind_ == other.kind_ && backend_ == other.backend_; }

private:
    Kind kind_;
    std::optional<BackendFailure> backend_;
    std::string what_;
};

// The case name: "network", "drainTimeout", ...
QString caseName(STTFailure::Kind kind);

// A short name of any error for "[stt]" diagnostic lines; never fails.
QString describeSTTError(const std::exception_ptr& error);
QString describeSTTError(const std::exception& error);

} // namespace tessary
