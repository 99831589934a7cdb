/*
 * Turns configuration bytes into a checked AppConfig, or throws an error that names the faulty
 * field. The bytes become one JSON object, which small per-section functions read through
 * ObjectReader into raw records of optional values. A wrong value raises a decoding failure
 * carrying its key path, and that path later becomes the dotted field name of a ConfigError.
 * Unknown keys never fail: a second pass over the same bytes compares them with key lists kept
 * apart from the readers, so a new key has to be added in both places.
 */
#include "Config/ConfigParser.h"

#include "Config/Resolver.h"
#include "Localization/Localizer.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMetaType>
#include <QVariant>

#include <algorithm>
#include <cmath>

namespace tessary {

namespace {

using Kind = ConfigDecodingError::Kind;

// Being noreturn, it lets callers use a value straight after their check, and lets readTopLevel
// end without a return.
[[noreturn]] void fail(Kind kind, const QStringList& path)
{
    throw ConfigDecodingError(kind, path);
}

// Reads the keys of one JSON object; each accessor names the key's full path in its failure.
class ObjectReader {
public:
    // The path holds the keys that lead from the top of the document to this object, and is empty
    // for the top itself.
    ObjectReader(const QJsonObject& object, QStringList path)
        : m_object(object)
        , m_path(std::move(path))
    {
    }

    // For the reader at "question_detection", "llm", the key "model" gives a three-part path,
    // shown to the user as question_detection.llm.model.
    QStringList pathOf(const QString& key) const { return m_path + QStringList { key }; }

    // The value of `key`, or none when the key is absent or null.
    std::optional<QJsonValue> present(const QString& key) const
    {
        // The accessors below start here, so absent and null look the same to them, and a type
        // check runs only on a real value.
        const auto it = m_object.constFind(key);
        if (it == m_object.constEnd() || it->isNull() || it->isUndefined())
            return std::nullopt;
        return *it;
    }

    std::optional<QString> string(const QString& key) const
    {
        const auto value = present(key);
        if (!value)
            return std::nullopt;
        // Nothing is converted: the number 5 under a text key is a wrong type, not "5". An empty
        // string is a value and is returned as such.
        if (!value->isString())
            fail(Kind::typeMismatch, pathOf(key));
        return value->toString();
    }

    std::optional<bool> boolean(const QString& key) const
    {
        const auto value = present(key);
        if (!value)
            return std::nullopt;
        // Only true and false pass; 0, 1 and "true" are wrong types.
        if (!value->isBool())
            fail(Kind::typeMismatch, pathOf(key));
        return value->toBool();
    }

    std::optional<double> number(const QString& key) const
    {
        const auto value = present(key);
        if (!value)
            return std::nullopt;
        // isDouble() holds for whole numbers too, so both 30 and 30.5 are accepted. A whole number
        // beyond 2^53 may be rounded on the way to double.
        if (!value->isDouble())
            fail(Kind::typeMismatch, pathOf(key));
        return value->toDouble();
    }

    // Any number with an integral value that fits 64 bits. The JSON reader already keeps such
    // numbers as integers, whether written 10, 10.0 or 1e1; what reaches the double branch is a
    // fraction or out of range.
    std::optional<qint64> integer(const QString& key) const
    {
        const auto value = present(key);
        if (!value)
            return std::nullopt;
        if (!value->isDouble())
            fail(Kind::typeMismatch, pathOf(key));
        // Taking the stored integer directly keeps all its digits: 9007199254740993 would become
        // 9007199254740992 if it went through double.
        if (value->toVariant().typeId() == QMetaType::LongLong)
            return value->toInteger();
        const double d = value->toDouble();
        // 2^63 is exact as a double; anything at or above it does not fit.
        constexpr double limit = 9223372036854775808.0;
        // The type is right but the value is not, hence dataCorrupted: 1.5 fails because trunc
        // gives 1. The range test must come before the cast below, which is undefined for a double
        // outside 64 bits. The lower bound is inclusive because -2^63 does fit.
        if (!std::isfinite(d) || std::trunc(d) != d || d < -limit || d >= limit)
            fail(Kind::dataCorrupted, pathOf(key));
        return static_cast<qint64>(d);
    }

    std::optional<QMap<QString, QString>> stringMap(const QString& key) const
    {
        const auto value = present(key);
        if (!value)
            return std::nullopt;
        if (!value->isObject())
            fail(Kind::typeMismatch, pathOf(key));
        // An empty object gives an empty map, which stays distinct from the none of an absent key.
        const QJsonObject object = value->toObject();
        QMap<QString, QString> map;
        for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
            const QStringList entryPath = pathOf(key) + QStringList { it.key() };
            // Unlike a null section key, a null entry is an error: its name was written but has no
            // text. The failure names the entry itself, as in llm.extra_headers.X-Name.
            if (it->isNull())
                fail(Kind::valueNotFound, entryPath);
            if (!it->isString())
                fail(Kind::typeMismatch, entryPath);
            map.insert(it.key(), it->toString());
        }
        return map;
    }

    // A nested object, decoded by `read` with its own reader.
    template <class Read>
    auto object(const QString& key, Read read) const
        -> std::optional<decltype(read(std::declval<ObjectReader&>()))>
    {
        // The result type follows from what read returns. When the key is absent read is not
        // called; an empty object still produces a record, with its values unset.
        const auto value = present(key);
        if (!value)
            return std::nullopt;
        if (!value->isObject())
            fail(Kind::typeMismatch, pathOf(key));
        // The nested reader starts from this key's path, so failures deeper down report the whole
        // way from the top.
        ObjectReader nested(value->toObject(), pathOf(key));
        return read(nested);
    }

private:
    // Held by value, because nested readers are built from temporary objects that would otherwise
    // be gone before the first read.
    QJsonObject m_object;
    QStringList m_path;
};

// Shared by "llm", "llm_fallback" and "question_detection.llm"; the reader's path tells them apart
// in failures. The order of the reads decides which of several bad values is reported.
RawLLM readLLM(ObjectReader& r)
{
    RawLLM raw;
    raw.baseURL = r.string(QStringLiteral("base_url"));
    raw.apiKey = r.string(QStringLiteral("api_key"));
    raw.model = r.string(QStringLiteral("model"));
    raw.api = r.string(QStringLiteral("api"));
    raw.extraHeaders = r.stringMap(QStringLiteral("extra_headers"));
    raw.temperature = r.number(QStringLiteral("temperature"));
    raw.maxTokens = r.integer(QStringLiteral("max_tokens"));
    raw.supportsImages = r.boolean(QStringLiteral("supports_images"));
    raw.timeoutSeconds = r.number(QStringLiteral("timeout_seconds"));
    raw.useBackend = r.boolean(QStringLiteral("use_backend"));
    // Read in each model section although only llmFallbackKeys() lists it: under "llm" a string
    // here still fails decoding, while a number draws the unknown-key warning.
    raw.firstTokenTimeoutSeconds = r.number(QStringLiteral("first_token_timeout_seconds"));
    return raw;
}

// Reads one item, whether it stands alone or inside a list; its keys must match the "stt" entry of
// sectionKeys().
RawSTT readSTT(ObjectReader& r)
{
    RawSTT raw;
    raw.provider = r.string(QStringLiteral("provider"));
    raw.url = r.string(QStringLiteral("url"));
    raw.apiKey = r.string(QStringLiteral("api_key"));
    raw.model = r.string(QStringLiteral("model"));
    raw.language = r.string(QStringLiteral("language"));
    raw.useBackend = r.boolean(QStringLiteral("use_backend"));
    return raw;
}

// "stt" is read as a list first and as one item when that fails; the second attempt's failure is
// the one reported, so a bad item inside a list is a wrong type at "stt" itself.
std::optional<RawSTTList> readSTTList(const ObjectReader& top)
{
    const QString key = QStringLiteral("stt");
    const auto value = top.present(key);
    if (!value)
        return std::nullopt;
    // Both shapes end up as a RawSTTList, so code that uses the record need not know which one was
    // written.
    if (value->isArray()) {
        // The handler replaces whatever failure an item raised: a number as the second item's
        // model starts as stt.model and leaves as plain stt.
        try {
            RawSTTList list;
            const QJsonArray array = value->toArray();
            for (qsizetype i = 0; i < array.size(); ++i) {
                const QJsonValue item = array.at(i);
                if (!item.isObject())
                    fail(Kind::typeMismatch, top.pathOf(key));
                // The item's index is not part of the path, since the path of a failure in here is
                // discarded anyway.
                ObjectReader reader(item.toObject(), top.pathOf(key));
                list.items.append(readSTT(reader));
            }
            // An empty array arrives here and gives a list without items, not none.
            return list;
        } catch (const ConfigDecodingError&) {
            // An array is never one item.
            fail(Kind::typeMismatch, top.pathOf(key));
        }
    }
    // The value is known to be present, and object() throws unless it is an object, so single
    // holds a record when it is dereferenced. A failure here keeps its full path, such as
    // stt.model.
    auto single = top.object(key, readSTT);
    return RawSTTList { { *single } };
}

RawQuestionDetection readQuestionDetection(ObjectReader& r)
{
    RawQuestionDetection raw;
    raw.mode = r.string(QStringLiteral("mode"));
    raw.sensitivity = r.number(QStringLiteral("sensitivity"));
    // The nested model section goes through the same reader as the top-level one, one level
    // deeper.
    raw.llm = r.object(QStringLiteral("llm"), readLLM);
    raw.sources = r.string(QStringLiteral("sources"));
    return raw;
}

RawContext readContext(ObjectReader& r)
{
    RawContext raw;
    raw.resume = r.string(QStringLiteral("resume"));
    raw.role = r.string(QStringLiteral("role"));
    raw.language = r.string(QStringLiteral("language"));
    raw.answerStyle = r.string(QStringLiteral("answer_style"));
    // Both limits go through integer(), so 2.5 is refused as an invalid value. Signs and ranges
    // are not checked at this stage.
    raw.maxHistoryChars = r.integer(QStringLiteral("max_history_chars"));
    raw.maxImages = r.integer(QStringLiteral("max_images"));
    return raw;
}

RawWindow readWindow(ObjectReader& r)
{
    RawWindow raw;
    raw.alwaysOnTop = r.boolean(QStringLiteral("always_on_top"));
    raw.hideFromScreenShare = r.boolean(QStringLiteral("hide_from_screen_share"));
    return raw;
}

// An unset switch stays none instead of false, which keeps "not written" apart from "switched
// off".
RawAudio readAudio(ObjectReader& r)
{
    RawAudio raw;
    raw.system = r.boolean(QStringLiteral("system"));
    raw.microphone = r.boolean(QStringLiteral("microphone"));
    raw.microphoneDevice = r.string(QStringLiteral("microphone_device"));
    return raw;
}

RawPersistence readPersistence(ObjectReader& r)
{
    RawPersistence raw;
    raw.enabled = r.boolean(QStringLiteral("enabled"));
    raw.retentionDays = r.integer(QStringLiteral("retention_days"));
    raw.directory = r.string(QStringLiteral("directory"));
    return raw;
}

// These durations are read as plain numbers, so fractions such as 0.8 are allowed.
RawTurnDetection readTurnDetection(ObjectReader& r)
{
    RawTurnDetection raw;
    raw.pauseSeconds = r.number(QStringLiteral("pause_seconds"));
    raw.minSpeechSeconds = r.number(QStringLiteral("min_speech_seconds"));
    raw.maxTurnSeconds = r.number(QStringLiteral("max_turn_seconds"));
    return raw;
}

RawBackend readBackend(ObjectReader& r)
{
    RawBackend raw;
    raw.baseURL = r.string(QStringLiteral("base_url"));
    return raw;
}

// The document's top-level value. The JSON reader refuses a scalar at the top; to tell such a
// (well-formed) document from broken bytes it is read again as the only element of a list.
QJsonObject readTopLevel(const QByteArray& bytes)
{
    // Three outcomes: an object is returned, well-formed JSON of another shape is a type mismatch,
    // and broken bytes are corrupted data. Both failures carry an empty path.
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error == QJsonParseError::NoError) {
        if (!document.isObject())
            fail(Kind::typeMismatch, {});
        return document.object();
    }
    QByteArray body = bytes;
    // A byte order mark is accepted only at the very start; behind the added bracket it would turn
    // a well-formed scalar into a syntax error.
    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    const QJsonDocument wrapped = QJsonDocument::fromJson("[" + body + "]", &error);
    // The bytes 42 become [42], one element, so the type was wrong. The bytes 1,2 also parse once
    // wrapped but give two elements, and empty input gives none; both count as corrupted.
    if (error.error == QJsonParseError::NoError && wrapped.isArray() && wrapped.array().size() == 1)
        fail(Kind::typeMismatch, {});
    fail(Kind::dataCorrupted, {});
}

// Ascending by Unicode code point (QString compares UTF-16 units, which orders characters above
// the surrogate range differently).
bool codePointLess(const QString& a, const QString& b)
{
    // For example U+1F600 starts with the unit D83D and so sorts before U+FF01 as UTF-16, but
    // after it here.
    return a.toUcs4() < b.toUcs4();
}

// Looks at one object only and does not descend; the caller visits nested objects itself. An empty
// path marks the top level, so "foo" is reported as foo there and as llm.foo inside "llm".
void checkKeys(
    const QJsonObject& object, const QStringList& known, const QString& path, QStringList& warnings)
{
    QStringList keys = object.keys();
    std::sort(keys.begin(), keys.end(), codePointLess);
    for (const QString& key : keys) {
        if (known.contains(key))
            continue;
        const QString name = path.isEmpty() ? key : path + u'.' + key;
        warnings.append(Localizer::string(QStringLiteral("Unknown key \"%1$@\" is ignored."), { name }));
    }
}

} // namespace

RawConfig ConfigParser::decode(const QByteArray& bytes)
{
    // The top-level reader has an empty path, so field names start directly with the section's
    // key.
    const ObjectReader top(readTopLevel(bytes), {});
    RawConfig raw;
    raw.llm = top.object(QStringLiteral("llm"), readLLM);
    raw.llmFallback = top.object(QStringLiteral("llm_fallback"), readLLM);
    // Only this section has its own function, because it may be an array or an object.
    raw.stt = readSTTList(top);
    raw.questionDetection = top.object(QStringLiteral("question_detection"), readQuestionDetection);
    raw.context = top.object(QStringLiteral("context"), readContext);
    raw.window = top.object(QStringLiteral("window"), readWindow);
    raw.audio = top.object(QStringLiteral("audio"), readAudio);
    raw.persistence = top.object(QStringLiteral("persistence"), readPersistence);
    raw.turnDetection = top.object(QStringLiteral("turn_detection"), readTurnDetection);
    raw.backend = top.object(QStringLiteral("backend"), readBackend);
    return raw;
}

// The readers above raise type mismatches, missing values and corrupted data; a key that is simply
// absent is no failure to them.
ConfigError ConfigParser::map(const ConfigDecodingError& failure)
{
    const QString field = failure.path().join(u'.');
    switch (failure.kind()) {
    case Kind::typeMismatch:
        return ConfigError::invalid(field, Localizer::string(QStringLiteral("wrong value type")));
    case Kind::valueNotFound:
        return ConfigError::invalid(field, Localizer::string(QStringLiteral("value is missing")));
    case Kind::keyNotFound:
        // The path ends at the enclosing object in this case, so the key is added to name the full
        // field.
        return ConfigError::invalid((failure.path() + QStringList { failure.key() }).join(u'.'),
            Localizer::string(QStringLiteral("required field is missing")));
    case Kind::dataCorrupted:
        // A path means that integer() refused a number, as with llm.max_tokens set to 1.5. Without
        // one, the document itself could not be parsed.
        if (!failure.path().isEmpty())
            return ConfigError::invalid(field, Localizer::string(QStringLiteral("invalid value")));
        return ConfigError::invalidJSON(
            Localizer::string(QStringLiteral("syntax error or invalid structure")));
    case Kind::other:
        break;
    }
    return ConfigError::invalidJSON(failure.description());
}

// Must name each key that decode() reads, or a working section would be reported as unknown. Order
// has no effect here, because checkKeys sorts the keys it finds.
const QStringList& ConfigParser::topLevelKeys()
{
    static const QStringList keys {
        QStringLiteral("llm"),
        QStringLiteral("stt"),
        QStringLiteral("question_detection"),
        QStringLiteral("context"),
        QStringLiteral("window"),
        QStringLiteral("audio"),
        QStringLiteral("persistence"),
        QStringLiteral("turn_detection"),
        QStringLiteral("backend"),
        QStringLiteral("llm_fallback"),
    };
    return keys;
}

// Built on first use and then shared, so the returned reference stays valid for later calls.
const QStringList& ConfigParser::modelKeys()
{
    static const QStringList keys {
        QStringLiteral("base_url"),
        QStringLiteral("api_key"),
        QStringLiteral("model"),
        QStringLiteral("api"),
        QStringLiteral("extra_headers"),
        QStringLiteral("temperature"),
        QStringLiteral("max_tokens"),
        QStringLiteral("supports_images"),
        QStringLiteral("timeout_seconds"),
        QStringLiteral("use_backend"),
    };
    return keys;
}

const QStringList& ConfigParser::llmFallbackKeys()
{
    // The sum is a new list, so modelKeys() itself is not changed.
    static const QStringList keys
        = modelKeys() + QStringList { QStringLiteral("first_token_timeout_seconds") };
    return keys;
}

// A list of pairs instead of a map, because its order is the order of the warnings. The stt entry
// describes one item and serves both the single object and the list form.
const ConfigParser::SectionKeys& ConfigParser::sectionKeys()
{
    static const SectionKeys sections {
        { QStringLiteral("llm"), modelKeys() },
        { QStringLiteral("llm_fallback"), llmFallbackKeys() },
        { QStringLiteral("stt"),
            { QStringLiteral("provider"), QStringLiteral("url"), QStringLiteral("api_key"),
                QStringLiteral("model"), QStringLiteral("language"), QStringLiteral("use_backend") } },
        { QStringLiteral("backend"), { QStringLiteral("base_url") } },
        { QStringLiteral("question_detection"),
            { QStringLiteral("mode"), QStringLiteral("sensitivity"), QStringLiteral("llm"),
                QStringLiteral("sources") } },
        { QStringLiteral("audio"),
            { QStringLiteral("system"), QStringLiteral("microphone"), QStringLiteral("microphone_device") } },
        { QStringLiteral("persistence"),
            { QStringLiteral("enabled"), QStringLiteral("retention_days"), QStringLiteral("directory") } },
        { QStringLiteral("turn_detection"),
            { QStringLiteral("pause_seconds"), QStringLiteral("min_speech_seconds"),
                QStringLiteral("max_turn_seconds") } },
        { QStringLiteral("context"),
            { QStringLiteral("resume"), QStringLiteral("role"), QStringLiteral("language"),
                QStringLiteral("answer_style"), QStringLiteral("max_history_chars"),
                QStringLiteral("max_images") } },
        { QStringLiteral("window"),
            { QStringLiteral("always_on_top"), QStringLiteral("hide_from_screen_share") } },
    };
    return sections;
}

QStringList ConfigParser::unknownKeyWarnings(const QByteArray& bytes)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    // Returning nothing is enough here: parse() has already thrown for such bytes by the time it
    // asks for warnings.
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return {};
    const QJsonObject top = document.object();

    QStringList warnings;
    checkKeys(top, topLevelKeys(), {}, warnings);
    for (const auto& [section, keys] : sectionKeys()) {
        // An absent section gives an undefined value, which is neither object nor array and is
        // passed over.
        const QJsonValue value = top.value(section);
        if (value.isObject()) {
            checkKeys(value.toObject(), keys, section, warnings);
        } else if (section == u"stt" && value.isArray()) {
            const QJsonArray items = value.toArray();
            const bool allObjects
                = std::all_of(items.begin(), items.end(), [](const QJsonValue& v) { return v.isObject(); });
            // One item that is not an object silences the whole list, including its valid items;
            // the loop then moves on to the next section.
            if (!allObjects)
                continue;
            // Positions count from zero, so an unknown "foo" in the second item is reported as
            // stt[1].foo.
            for (qsizetype j = 0; j < items.size(); ++j)
                checkKeys(items.at(j).toObject(), keys, QStringLiteral("stt[%1]").arg(j), warnings);
        }
    }
    // Handled apart because sectionKeys() covers top-level sections only; the loop above accepted
    // "llm" as a known key without looking inside it.
    const QJsonValue questionDetection = top.value(QStringLiteral("question_detection"));
    if (questionDetection.isObject()) {
        const QJsonValue llm = questionDetection.toObject().value(QStringLiteral("llm"));
        if (llm.isObject())
            checkKeys(llm.toObject(), modelKeys(), QStringLiteral("question_detection.llm"), warnings);
    }
    return warnings;
}

AppConfig AppConfig::parse(
    const QByteArray& bytes, const ConfigEnvironment& environment, const KeyringLookup& keyring)
{
    RawConfig raw;
    try {
        raw = ConfigParser::decode(bytes);
    } catch (const ConfigDecodingError& failure) {
        // Only decoding failures are translated here; whatever the resolver throws passes through
        // as it is.
        throw ConfigParser::map(failure);
    }
    // Resolving comes before the warnings, since the insecure-URL check needs the resolved
    // configuration. If it throws, no warnings are gathered.
    AppConfig config = Resolver(environment, keyring).resolve(raw);
    QStringList warnings = ConfigParser::unknownKeyWarnings(bytes);
    warnings += insecureURLWarnings(config);
    // This assignment replaces any list the configuration already held.
    config.warnings = warnings;
    return config;
}

AppConfig AppConfig::load(const QString& path, const ConfigEnvironment& environment)
{
    // Tested first so that a missing file gets its own error; a path that exists but cannot be
    // opened is reported as unreadable below.
    if (!QFileInfo::exists(path))
        throw ConfigError::notFound(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ConfigError::unreadable(path, file.errorString());
    const QByteArray bytes = file.readAll();
    // readAll() does not signal failure through its result, so without this check a partly read
    // file would be blamed for bad JSON. An empty file passes and then fails in parse() as invalid
    // JSON.
    if (file.error() != QFileDevice::NoError)
        throw ConfigError::unreadable(path, file.errorString());
    return parse(bytes, environment);
}

} // namespace tessary
