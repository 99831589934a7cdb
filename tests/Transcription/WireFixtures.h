#pragma once

#include "Transcription/WebSocketMessage.h"

#include <QFile>
#include <QString>

#include <gtest/gtest.h>

namespace tessary::test {

// One message of tests/data/stt as the provider would send it.
inline WebSocketMessage fixture(const char* name)
{
    QFile file(QStringLiteral(TESSARY_STT_FIXTURES "/") + QString::fromLatin1(name));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly)) << "missing fixture " << name;
    return WebSocketMessage::makeText(QString::fromUtf8(file.readAll()).trimmed());
}

} // namespace tessary::test
