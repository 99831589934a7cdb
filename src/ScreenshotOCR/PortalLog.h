#pragma once

#include <QDBusMessage>
#include <QString>

namespace tessary::PortalLog {

// Writes "[portal] " + message to the diagnostic log.
void write(const QString& message);

// Text from the bus (error messages, app ids) fit for one log line: control characters become "?", and
// more than 300 characters end in "…".
QString clean(const QString& text);

// An app id from the bus in double quotes, cleaned: the empty id of unsandboxed programs stays visible.
QString quoted(const QString& appID);

// "<error name>: <message>" of an error reply, cleaned.
QString error(const QDBusMessage& reply);

} // namespace tessary::PortalLog
