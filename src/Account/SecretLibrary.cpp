#include "Account/SecretLibrary.h"

#include <dlfcn.h>

#include <optional>

namespace tessary {

namespace {

template <class F> bool resolve(void* library, const char* name, F& into)
{
    into = reinterpret_cast<F>(dlsym(library, name));
    return into != nullptr;
}

std::optional<SecretLibrary> open()
{
    // Kept open for the process: GLib's types, once registered, cannot be unloaded.
    void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return std::nullopt;
    SecretLibrary s {};
    // The GLib calls come from the library's own dependencies.
    const bool complete = resolve(library, "secret_password_lookup_binary_sync", s.lookupBinary)
        && resolve(library, "secret_password_clear_sync", s.clear)
        && resolve(library, "secret_value_get", s.valueBytes)
        && resolve(library, "secret_value_unref", s.unrefValue)
        && resolve(library, "g_cancellable_new", s.newCancellable)
        && resolve(library, "g_cancellable_cancel", s.cancel)
        && resolve(library, "g_object_unref", s.unrefObject) && resolve(library, "g_error_free", s.freeError);
    if (!complete)
        return std::nullopt;
    return s;
}

} // namespace

const SecretLibrary* SecretLibrary::shared()
{
    static const std::optional<SecretLibrary> library = open();
    return library ? &*library : nullptr;
}

} // namespace tessary
