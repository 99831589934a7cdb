#pragma once

#include "Account/AccountController.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <memory>
#include <optional>

namespace tessary {

struct AccountServicesTiming {
    // systemd-hostnamed is asked for the computer's pretty name once, at the first sign-in; a bus that does
    // not answer must not hold the sign-in up.
    std::chrono::milliseconds hostNameLookup { 500 };

    bool operator==(const AccountServicesTiming&) const = default;
};

// The composition root of the account stack.
namespace AccountServices {

// The ready account controller for the backend at `baseURL`, with its client, token file, device identity,
// token provider, credentials, session service and captcha gate. Never fails: without a device identity
// the client sends none, and token-file problems surface through the token provider. The device identity
// (the device-id file, the host name) is looked up off the main thread at the first sign-in; building the
// controller only reads the token file.
std::unique_ptr<AccountController> makeController(const QUrl& baseURL, QObject* parent = nullptr,
                                                  AccountServicesTiming timing = {});

// The name this computer shows on the server: systemd-hostnamed's pretty host name, else the host name.
QString deviceName(AccountServicesTiming timing = {});
// The choice itself: the trimmed pretty name when there is one, else the host name.
QString deviceName(const std::optional<QString>& prettyName, const QString& hostName);

} // namespace AccountServices

} // namespace tessary
