/*
 * Loads libsecret at run time and hands out one table of its function pointers. open() gives
 * nothing unless the whole table resolves, so a caller with a non-null pointer from shared() can
 * call its members without testing each one. Watchdog uses the table to cancel a blocking call
 * from a second thread once a time limit has passed.
 */
#include "Config/SecretLibrary.h"

#include <dlfcn.h>

#include <optional>

namespace tessary {

namespace {

// F is deduced from the field, so the cast follows the type declared there. Nothing ties `name` to
// that type: the string must name the same function as the field's decltype.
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
    // Starts with every pointer null. The && chain stops at the first missing name and leaves the
    // later fields null, which is why an incomplete table is dropped as a whole.
    SecretLibrary s {};
    // The GLib calls come from the library's own dependencies.
    const bool complete = resolve(library, "secret_password_lookup_binary_sync", s.lookupBinary)
        && resolve(library, "secret_password_clear_sync", s.clear)
        && resolve(library, "secret_value_get", s.valueBytes)
        && resolve(library, "secret_value_unref", s.unrefValue)
        && resolve(library, "g_cancellable_new", s.newCancellable)
        && resolve(library, "g_cancellable_cancel", s.cancel)
        && resolve(library, "g_object_unref", s.unrefObject) && resolve(library, "g_error_free", s.freeError)
        && resolve(library, "secret_service_get_type", s.serviceType)
        && resolve(library, "secret_service_open_sync", s.openService)
        && resolve(library, "g_dbus_proxy_get_connection", s.proxyConnection)
        && resolve(library, "g_dbus_connection_set_exit_on_close", s.setExitOnClose)
        && resolve(library, "secret_service_store_sync", s.storeItem)
        && resolve(library, "secret_service_search_sync", s.searchItems)
        && resolve(library, "secret_service_clear_sync", s.clearItems)
        && resolve(library, "secret_service_unlock_sync", s.unlock)
        && resolve(library, "secret_collection_for_alias_sync", s.collectionForAlias)
        && resolve(library, "secret_collection_get_locked", s.collectionLocked)
        && resolve(library, "secret_item_get_locked", s.itemLocked)
        && resolve(library, "secret_item_get_secret", s.itemSecret)
        && resolve(library, "secret_value_new", s.newValue)
        && resolve(library, "secret_attributes_build", s.buildAttributes)
        && resolve(library, "secret_error_get_quark", s.secretErrorDomain)
        && resolve(library, "g_io_error_quark", s.ioErrorDomain)
        && resolve(library, "g_dbus_error_quark", s.dbusErrorDomain)
        && resolve(library, "g_hash_table_unref", s.unrefHashTable)
        && resolve(library, "g_list_append", s.appendToList) && resolve(library, "g_list_free", s.freeList)
        && resolve(library, "g_list_free_full", s.freeListFull);
    if (!complete)
        return std::nullopt;
    return s;
}

} // namespace

const SecretLibrary* SecretLibrary::shared()
{
    // A failed load is remembered too: later calls give null without trying again.
    static const std::optional<SecretLibrary> library = open();
    return library ? &*library : nullptr;
}

// The thread starts while the members are being initialised, so thread_ must stay declared last:
// the mutex, the condition and the flag it uses then already exist.
SecretLibrary::Watchdog::Watchdog(
    const SecretLibrary& secrets, GCancellable* cancellable, std::chrono::milliseconds limit)
    : thread_([this, &secrets, cancellable, limit] {
        std::unique_lock lock(mutex_);
        // The predicate is tested before the first wait and after each wake-up, so an early disarm
        // is not missed and a spurious wake-up does not cancel. The result is false only when the
        // limit passed with disarmed_ still unset.
        if (!wake_.wait_for(lock, limit, [this] { return disarmed_; }))
            secrets.cancel(cancellable);
    })
{
}

SecretLibrary::Watchdog::~Watchdog()
{
    {
        std::lock_guard lock(mutex_);
        disarmed_ = true;
    }
    wake_.notify_all();
    // Once joined, the thread can no longer touch the cancellable. The caller must keep its
    // reference until then.
    thread_.join();
}

} // namespace tessary
