#pragma once

#include "Config/AppConfig.h"
#include "Config/ConfigDecodingError.h"
#include "Config/ConfigError.h"
#include "Config/RawConfig.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

namespace tessary {

// The configuration document's format: decoding its bytes into the raw records, turning decoding
// failures into ConfigError, and warning about keys the format does not know.
//
// The entry points are AppConfig::parse (bytes) and AppConfig::load (a file), defined in
// ConfigParser.cpp: decode, resolve (Resolver), then collect the unknown-key warnings followed by the
// insecure-URL warnings. Both throw ConfigError and keep no state between calls.
class ConfigParser {
public:
    // A section key and the keys it knows, in order.
    using SectionKeys = QList<QPair<QString, QStringList>>;

    // Decodes the top-level keys in the order of RawConfig and each section's keys in the order of
    // its record; the first failure stops decoding. A JSON null reads as an absent key.
    // Throws ConfigDecodingError.
    static RawConfig decode(const QByteArray& bytes);

    // The user-facing error of a decoding failure.
    static ConfigError map(const ConfigDecodingError& failure);

    // One "Unknown key ..." warning per key the format does not know: the top level first, then the
    // sections in the order of sectionKeys(), then "question_detection.llm"; the keys of one object in
    // ascending code-point order. Bytes that are not a JSON object give none.
    static QStringList unknownKeyWarnings(const QByteArray& bytes);

    static const QStringList& topLevelKeys();
    // The keys of a model section ("llm", "question_detection.llm").
    static const QStringList& modelKeys();
    // The model keys followed by "first_token_timeout_seconds".
    static const QStringList& llmFallbackKeys();
    static const SectionKeys& sectionKeys();
};

} // namespace tessary
