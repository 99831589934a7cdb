#pragma once

#include <QString>

#include <optional>

namespace tessary {

// Why nobody is signed in.
enum class SignedOutReason { notSignedIn, userRequested, sessionExpired, sessionRevoked };

// Signed out with a reason, or signed in with the e-mail when known. The unused field of each case keeps
// its default, so plain equality compares what matters.
struct AccountState {
    enum class Kind { signedOut, signedIn };

    Kind kind = Kind::signedOut;
    SignedOutReason reason = SignedOutReason::notSignedIn; // signedOut
    std::optional<QString> email; // signedIn

    static AccountState signedOut(SignedOutReason reason) { return { Kind::signedOut, reason, std::nullopt }; }
    static AccountState signedIn(std::optional<QString> email) { return { Kind::signedIn, SignedOutReason::notSignedIn, std::move(email) }; }

    bool isSignedIn() const { return kind == Kind::signedIn; }

    bool operator==(const AccountState&) const = default;
};

} // namespace tessary
