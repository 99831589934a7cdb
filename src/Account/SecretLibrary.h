#pragma once

// glib's headers use the names Qt defines as keywords; take them in before any Qt header.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

namespace tessary {

// libsecret's calls that the legacy keychain item needs, opened on first use: the library and the ones it
// pulls in (GIO, GObject, libmount, libselinux...) cost every start-up their relocation, while the item is
// read at most once, at the first sign-in.
struct SecretLibrary {
    decltype(&secret_password_lookup_binary_sync) lookupBinary;
    decltype(&secret_password_clear_sync) clear;
    decltype(&secret_value_get) valueBytes;
    decltype(&secret_value_unref) unrefValue;
    decltype(&g_cancellable_new) newCancellable;
    decltype(&g_cancellable_cancel) cancel;
    decltype(&g_object_unref) unrefObject;
    decltype(&g_error_free) freeError;

    // The process's copy, opened by the first call (any thread; the later ones wait for it); null when the
    // library or one of its calls is missing.
    static const SecretLibrary* shared();
};

} // namespace tessary
