#pragma once

// glib's headers use the names Qt defines as keywords; take them in before any Qt header.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace tessary {

// libsecret's calls (and the GIO ones around them) that the keyring and the legacy keychain item need,
// opened on first use: the library and the ones it pulls in (GIO, GObject, libmount, libselinux...) cost
// every start-up their relocation, while the keyring is asked at most a few times in a run.
struct SecretLibrary {
    // The legacy item, on the process's default service.
    decltype(&secret_password_lookup_binary_sync) lookupBinary;
    decltype(&secret_password_clear_sync) clear;
    decltype(&secret_value_get) valueBytes;
    decltype(&secret_value_unref) unrefValue;
    decltype(&g_cancellable_new) newCancellable;
    decltype(&g_cancellable_cancel) cancel;
    decltype(&g_object_unref) unrefObject;
    decltype(&g_error_free) freeError;

    // The keyring, on a service proxy of each call's own.
    decltype(&secret_service_get_type) serviceType;
    decltype(&secret_service_open_sync) openService;
    decltype(&g_dbus_proxy_get_connection) proxyConnection;
    decltype(&g_dbus_connection_set_exit_on_close) setExitOnClose;
    decltype(&secret_service_store_sync) storeItem;
    decltype(&secret_service_search_sync) searchItems;
    decltype(&secret_service_clear_sync) clearItems;
    decltype(&secret_service_unlock_sync) unlock;
    decltype(&secret_collection_for_alias_sync) collectionForAlias;
    decltype(&secret_collection_get_locked) collectionLocked;
    decltype(&secret_item_get_locked) itemLocked;
    decltype(&secret_item_get_secret) itemSecret;
    decltype(&secret_value_new) newValue;
    decltype(&secret_attributes_build) buildAttributes;
    decltype(&secret_error_get_quark) secretErrorDomain;
    decltype(&g_io_error_quark) ioErrorDomain;
    decltype(&g_dbus_error_quark) dbusErrorDomain;
    decltype(&g_hash_table_unref) unrefHashTable;
    decltype(&g_list_append) appendToList;
    decltype(&g_list_free) freeList;
    decltype(&g_list_free_full) freeListFull;

    // The process's copy, opened by the first call (any thread; the later ones wait for it); null when the
    // library or one of its calls is missing.
    static const SecretLibrary* shared();

    // Cancels `cancellable` unless destroyed within `limit`: the bound on a blocking call that takes it.
    class Watchdog {
    public:
        Watchdog(const SecretLibrary& secrets, GCancellable* cancellable, std::chrono::milliseconds limit);
        ~Watchdog();
        Watchdog(const Watchdog&) = delete;
        Watchdog& operator=(const Watchdog&) = delete;

    private:
        std::mutex mutex_;
        std::condition_variable wake_;
        bool disarmed_ = false;
        std::thread thread_;
    };
};

} // namespace tessary
