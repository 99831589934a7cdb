/*
 * Builds the error value of the speech-to-text code and puts errors into words. The constructor
 * settles the backend detail and the what() text once; errorDescription() looks up localized text
 * for the user, while caseName() and describeSTTError() give untranslated names for the log. An
 * exception_ptr is rethrown to reach its object and then described by the overload for
 * std::exception, which picks the text by dynamic type.
 */
#include "Transcription/STTFailure.h"

#include "Async/Cancelled.h"
#include "Localization/Localizer.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace tessary {

namespace {

// An absent delay or address is written as nil, so the log tells it from a given one.
QString backendCase(const BackendFailure& failure)
{
    switch (failure.kind()) {
    case BackendFailure::Kind::rateLimited:
        return failure.retryAfter() ? QStringLiteral("rateLimited(%1)").arg(*failure.retryAfter())
                                    : QStringLiteral("rateLimited(nil)");
    case BackendFailure::Kind::updateRequired:
        return failure.updateURL() ? QStringLiteral("updateRequired(%1)").arg(failure.updateURL()->toString())
                                   : QStringLiteral("updateRequired(nil)");
    case BackendFailure::Kind::signInRequired:
        return QStringLiteral("signInRequired");
    case BackendFailure::Kind::sessionRequired:
        return QStringLiteral("sessionRequired");
    }
    return QStringLiteral("unknown");
}

QString typeName(const std::type_info& type)
{
    // Demangling allocates its result with malloc, hence std::free below, which accepts the null
    // left by a failure. A nonzero status falls back to the raw type name.
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    QString name = status == 0 && demangled ? QString::fromLatin1(demangled) : QString::fromLatin1(type.name());
    std::free(demangled);
    return name;
}

} // namespace

STTFailure::STTFailure(Kind kind, std::optional<BackendFailure> backendFailure)
    : kind_(kind)
    , backend_(kind == Kind::backend ? std::move(backendFailure) : std::nullopt)
{
    // A backend failure without detail becomes signInRequired, and detail given with another kind
    // has been dropped above. backend_ is therefore set exactly for Kind::backend, which lets
    // errorDescription() dereference it unchecked.
    if (kind_ == Kind::backend && !backend_)
        backend_ = BackendFailure::signInRequired();
    // Stored because what() is noexcept and returns a pointer into this string.
    what_ = ("STTFailure." + caseName(kind_)).toStdString();
}

QString STTFailure::errorDescription() const
{
    switch (kind_) {
    case Kind::backend:
        return backend_->message();
    case Kind::authorization:
        return Localizer::string(QStringLiteral("The transcription provider rejected authorization. Check the API key."));
    case Kind::network:
        return Localizer::string(QStringLiteral("The connection to the transcription provider was interrupted."));
    case Kind::invalid:
        return Localizer::string(
            QStringLiteral("The transcription provider rejected the settings or returned an invalid response."));
    case Kind::timeout:
        return Localizer::string(QStringLiteral("The transcription provider is not responding."));
    case Kind::drainTimeout:
        return Localizer::string(QStringLiteral("The transcription provider did not return the final transcript in time."));
    case Kind::mixedSources:
        return Localizer::string(QStringLiteral("A single transcription stream accepts frames from only one audio source."));
    }
    return {};
}

QString caseName(STTFailure::Kind kind)
{
    switch (kind) {
    case STTFailure::Kind::backend:
        return QStringLiteral("backend");
    case STTFailure::Kind::authorization:
        return QStringLiteral("authorization");
    case STTFailure::Kind::network:
        return QStringLiteral("network");
    case STTFailure::Kind::invalid:
        return QStringLiteral("invalid");
    case STTFailure::Kind::timeout:
        return QStringLiteral("timeout");
    case STTFailure::Kind::drainTimeout:
        return QStringLiteral("drainTimeout");
    case STTFailure::Kind::mixedSources:
        return QStringLiteral("mixedSources");
    }
    return QStringLiteral("unknown");
}

QString describeSTTError(const std::exception& error)
{
    if (auto* failure = dynamic_cast<const STTFailure*>(&error)) {
        // A backend failure reads STTFailure.backend(signInRequired), a network one just
        // STTFailure.network.
        QString text = QStringLiteral("STTFailure.") + caseName(failure->kind());
        if (failure->backendFailure())
            text += QLatin1Char('(') + backendCase(*failure->backendFailure()) + QLatin1Char(')');
        return text;
    }
    if (dynamic_cast<const async::Cancelled*>(&error))
        return QStringLiteral("CancellationError");
    // typeid on a reference to a polymorphic class gives the dynamic type, so a derived exception
    // is logged under its own name, not as std::exception.
    return typeName(typeid(error));
}

QString describeSTTError(const std::exception_ptr& error)
{
    if (!error)
        return QStringLiteral("nil");
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return describeSTTError(e);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace tessary
