#include "TessaryUI/Model/ServicesForm.h"

#include "Localization/Localizer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessary {

namespace {

// These addresses both fill in a preset and recognise it on loading. If one changes, a document
// saved with the former address reads as Preset::other from then on.
const QString openAIAddress = QStringLiteral("https://api.openai.com/v1");
const QString ollamaAddress = QStringLiteral("http://127.0.0.1:11434/v1");
const QString llamaCppAddress = QStringLiteral("http://127.0.0.1:8080/v1");

// A key reference is one of these prefixes followed by a keyring name, a variable name or a file
// path. The document gets the reference, not the key text.
const QString keyringPrefix = QStringLiteral("keyring:");
const QString environmentPrefix = QStringLiteral("env:");
const QString filePrefix = QStringLiteral("file:");

// The document trims addresses and model names of spaces and tabs only.
QString trimmedBlanks(const QString& text)
{
    // The two indexes close in from both ends, so inner blanks stay: for two spaces, "a b" and a
    // tab, begin stops at 2 and end at 5, giving "a b". With nothing but blanks, begin reaches end
    // and the result is empty. A line break is not trimmed.
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text.at(begin)))
        ++begin;
    while (end > begin && blank(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

// An address as a preset writes it, so that "http://127.0.0.1:11434/v1/" still reads as Ollama.
QString comparable(const QString& address)
{
    // Serves comparison alone: lower-casing the whole address could change a path that is
    // case-sensitive, so the form keeps the user's own spelling.
    QString result = trimmedBlanks(address);
    while (result.endsWith(QLatin1Char('/')))
        result.chop(1);
    return result.toLower();
}

// Reads "env:MY_KEY" into both the reference and the variable name "MY_KEY", so the page can show
// the name for editing. Other references are kept whole, and a missing api_key gives an empty one.
KeyField readKey(const QJsonObject& section)
{
    KeyField key;
    key.reference = section.value(QStringLiteral("api_key")).toString();
    if (key.reference.startsWith(environmentPrefix)) {
        key.without = KeyField::Without::environment;
        key.variable = trimmedBlanks(key.reference.mid(environmentPrefix.size()));
    }
    return key;
}

ModelSection readModel(const QJsonObject& section)
{
    // A section the backend serves names no server of the user's: the page starts it afresh.
    if (section.value(QStringLiteral("use_backend")).toBool())
        return ModelSection::fresh();
    ModelSection result;
    // The preset is not stored in the document; it is worked out from the address each time. An
    // address that matches no preset, including an empty one, becomes Preset::other.
    result.baseURL = trimmedBlanks(section.value(QStringLiteral("base_url")).toString());
    const QString address = comparable(result.baseURL);
    if (address == comparable(openAIAddress)) {
        result.preset = ModelSection::Preset::openAI;
    } else if (address == comparable(ollamaAddress)) {
        result.preset = ModelSection::Preset::local;
        result.localServer = ModelSection::LocalServer::ollama;
    } else if (address == comparable(llamaCppAddress)) {
        result.preset = ModelSection::Preset::local;
        result.localServer = ModelSection::LocalServer::llamaCpp;
    } else {
        result.preset = ModelSection::Preset::other;
    }
    result.model = trimmedBlanks(section.value(QStringLiteral("model")).toString());
    result.key = readKey(section);
    // A missing or unknown api value falls back to chat completions instead of failing the load.
    result.api = fromRawValue<LLMAPI>(section.value(QStringLiteral("api")).toString()).value_or(LLMAPI::chatCompletions);
    const QJsonObject headers = section.value(QStringLiteral("extra_headers")).toObject();
    for (auto it = headers.begin(); it != headers.end(); ++it) {
        // Header values that are not strings are left out of the form, but writeModel doesn't
        // touch extra_headers, so they stay in the document.
        if (it.value().isString())
            result.extraHeaders.insert(it.key(), it.value().toString());
    }
    return result;
}

// The document has no provider value for a compatible server: it is "deepgram" with a non-blank
// url. An unknown or missing provider reads as plain Deepgram.
SpeechSection readSpeech(const QJsonObject& item)
{
    SpeechSection result;
    const QString provider = item.value(QStringLiteral("provider")).toString();
    result.url = item.value(QStringLiteral("url")).toString();
    if (provider == rawValue(STTProvider::soniox))
        result.provider = SpeechSection::Provider::soniox;
    else if (provider == rawValue(STTProvider::openaiRealtime))
        result.provider = SpeechSection::Provider::openaiRealtime;
    else if (provider == rawValue(STTProvider::deepgram) && !trimmedBlanks(result.url).isEmpty())
        result.provider = SpeechSection::Provider::compatible;
    else
        result.provider = SpeechSection::Provider::deepgram;
    // Covers an unknown provider that came with an address, which must not linger in a section
    // shown as plain Deepgram.
    if (result.provider == SpeechSection::Provider::deepgram)
        result.url.clear();
    // The key of a section served by the backend is not carried over, since the section is about
    // to be saved as a direct one.
    if (!item.value(QStringLiteral("use_backend")).toBool())
        result.key = readKey(item);
    result.model = item.value(QStringLiteral("model")).toString();
    result.language = item.value(QStringLiteral("language")).toString();
    return result;
}

void writeKey(QJsonObject& section, const KeyField& key, bool keyringAvailable)
{
    // Removing the entry when there is no reference keeps an empty api_key string out of the
    // document.
    const QString reference = key.referenceFor(keyringAvailable);
    if (reference.isEmpty())
        section.remove(QStringLiteral("api_key"));
    else
        section.insert(QStringLiteral("api_key"), reference);
}

// Takes the existing section by value and changes just the fields the page edits, so api,
// extra_headers and other entries pass through as they were.
QJsonObject writeModel(QJsonObject section, const ModelSection& form, bool keyringAvailable)
{
    // The page sets up a direct server: a backend route would contradict the address written here.
    section.remove(QStringLiteral("use_backend"));
    section.insert(QStringLiteral("base_url"), trimmedBlanks(form.baseURL));
    section.insert(QStringLiteral("model"), trimmedBlanks(form.model));
    writeKey(section, form.key, keyringAvailable);
    return section;
}

// An empty text means "not set", so the entry is dropped and an old value can't outlive a field
// the user cleared.
void setOrRemove(QJsonObject& object, const QString& key, const QString& text)
{
    if (text.isEmpty())
        object.remove(key);
    else
        object.insert(key, text);
}

QJsonObject writeSpeech(QJsonObject item, const SpeechSection& form, bool keyringAvailable)
{
    item.remove(QStringLiteral("use_backend"));
    // Compatible and plain Deepgram both write the same provider here, so the url handled below is
    // what tells them apart when readSpeech loads the document again.
    item.insert(QStringLiteral("provider"), rawValue(form.sttProvider()));
    switch (form.provider) {
    case SpeechSection::Provider::compatible:
        item.insert(QStringLiteral("url"), trimmedBlanks(form.url));
        break;
    case SpeechSection::Provider::deepgram:
        // Deepgram with an address is the compatible server.
        item.remove(QStringLiteral("url"));
        break;
    case SpeechSection::Provider::soniox:
    case SpeechSection::Provider::openaiRealtime:
        // The address is optional for these two: a blank one removes the entry.
        setOrRemove(item, QStringLiteral("url"), trimmedBlanks(form.url));
        break;
    }
    writeKey(item, form.key, keyringAvailable);
    setOrRemove(item, QStringLiteral("model"), form.model.trimmed());
    setOrRemove(item, QStringLiteral("language"), form.language.trimmed());
    return item;
}

// What a section is called in the page's sentences.
QString answerTitle() { return Localizer::string("Answer model"); }
QString fallbackTitle() { return Localizer::string("Fallback model"); }
QString detectionTitle() { return Localizer::string("Question detection model"); }
QString speechTitle() { return Localizer::string("Speech-to-text"); }
QString secondSpeechTitle() { return Localizer::string("Second speech service"); }

bool isVariableName(const QString& name)
{
    // Static, so the pattern is compiled once. "_KEY1" passes, while "9KEY" and "MY-KEY" don't.
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z_][A-Za-z0-9_]*$"));
    return pattern.match(name).hasMatch();
}

// Adds at most one sentence per key, taking the first case that applies. `needed` tells whether a
// missing key is a problem at all; a malformed variable name or an unreachable keyring is reported
// either way.
void keyProblems(QStringList& out, const QString& title, const KeyField& key, bool needed, bool keyringAvailable)
{
    // The variable choice counts only without a keyring, matching referenceFor. It returns early
    // because a typed key or an old reference has no bearing on this choice.
    if (!keyringAvailable && key.without == KeyField::Without::environment) {
        const QString name = trimmedBlanks(key.variable);
        if (name.isEmpty() && needed) {
            out << Localizer::string(
                QStringLiteral("%1$@: enter the name of the environment variable that holds the key."), { title });
        } else if (!name.isEmpty() && !isVariableName(name)) {
            out << Localizer::string(QStringLiteral("%1$@: \"%2$@\" cannot name an environment variable (letters, "
                                                    "digits and _, not starting with a digit)."),
                { title, name });
        }
        return;
    }
    const bool typed = !key.typed.trimmed().isEmpty();
    // A "keyring:" reference can't be followed without the keyring, so an otherwise complete
    // section still needs its key typed again. Typing one lifts the problem.
    if (!typed && !keyringAvailable && key.reference.startsWith(keyringPrefix)) {
        out << Localizer::string(
            QStringLiteral("%1$@: the key is in the keyring, which is not available now; enter the key again."),
            { title });
        return;
    }
    // An existing reference is enough: the user need not retype a key that is already stored.
    if (needed && !typed && key.reference.isEmpty())
        out << Localizer::string(QStringLiteral("%1$@: enter the API key."), { title });
}

using AddressCheck = std::function<std::optional<QString>(const QString&, const QStringList&)>;

// The check is passed in, which keeps this code free of the address rules. Its sentence is put
// after the section title, and the problems of one section add up, so the user sees them together.
void modelProblems(QStringList& out, const QString& title, const ModelSection& section, const AddressCheck& check,
    bool keyringAvailable)
{
    static const QStringList schemes { QStringLiteral("http"), QStringLiteral("https") };
    if (const auto problem = check(trimmedBlanks(section.baseURL), schemes))
        out << Localizer::string(QStringLiteral("%1$@: %2$@"), { title, *problem });
    if (trimmedBlanks(section.model).isEmpty())
        out << Localizer::string(QStringLiteral("%1$@: choose a model."), { title });
    keyProblems(out, title, section.key, section.needsKey(), keyringAvailable);
}

void speechProblems(QStringList& out, const QString& title, const SpeechSection& section, const AddressCheck& check,
    bool keyringAvailable)
{
    static const QStringList schemes { QStringLiteral("ws"), QStringLiteral("wss"), QStringLiteral("http"),
        QStringLiteral("https") };
    // An address is demanded of the compatible server alone; plain Deepgram has none, and for the
    // other providers it may stay blank.
    if (section.provider == SpeechSection::Provider::compatible) {
        if (const auto problem = check(trimmedBlanks(section.url), schemes))
            out << Localizer::string(QStringLiteral("%1$@: %2$@"), { title, *problem });
    }
    keyProblems(out, title, section.key, section.needsKey(), keyringAvailable);
}

} // namespace

// Gives what belongs in api_key. The chosen variable wins when there is no keyring, so "MY_KEY"
// yields "env:MY_KEY"; with a blank name or a working keyring the reference already held is
// returned.
QString KeyField::referenceFor(bool keyringAvailable) const
{
    if (!keyringAvailable && without == Without::environment) {
        const QString name = trimmedBlanks(variable);
        if (!name.isEmpty())
            return environmentPrefix + name;
    }
    return reference;
}

ModelSection ModelSection::fresh(Preset preset, LocalServer server)
{
    ModelSection result;
    result.preset = preset;
    result.localServer = server;
    result.baseURL = presetAddress(preset, server);
    return result;
}

// `server` matters for Preset::local alone. Preset::other gives an empty address for the user to
// fill in.
QString ModelSection::presetAddress(Preset preset, LocalServer server)
{
    switch (preset) {
    case Preset::openAI:
        return openAIAddress;
    case Preset::local:
        return server == LocalServer::ollama ? ollamaAddress : llamaCppAddress;
    case Preset::other:
        break;
    }
    return {};
}

// Folds the page's four choices into three providers: the compatible server speaks as Deepgram, at
// its own address.
STTProvider SpeechSection::sttProvider() const
{
    switch (provider) {
    case Provider::soniox:
        return STTProvider::soniox;
    case Provider::openaiRealtime:
        return STTProvider::openaiRealtime;
    case Provider::deepgram:
    case Provider::compatible:
        break;
    }
    return STTProvider::deepgram;
}

ServicesForm ServicesForm::fromDocument(const QJsonObject& document)
{
    ServicesForm form;
    if (document.value(QStringLiteral("llm")).isObject())
        form.answer = readModel(document.value(QStringLiteral("llm")).toObject());
    if (document.value(QStringLiteral("llm_fallback")).isObject())
        form.fallback = readModel(document.value(QStringLiteral("llm_fallback")).toObject());

    // Mode "llm" covers two choices: with a nested llm object detection has its own model, without
    // one it uses the answer model. Other modes, or none, leave the form's default.
    const QJsonObject detection = document.value(QStringLiteral("question_detection")).toObject();
    if (detection.value(QStringLiteral("mode")).toString() == rawValue(QuestionDetectionMode::llm)) {
        const QJsonValue own = detection.value(QStringLiteral("llm"));
        form.detection = own.isObject() ? Detection::ownModel : Detection::answerModel;
        if (own.isObject())
            form.detectionModel = readModel(own.toObject());
    }

    // stt may be one object or an array; both become a list here. The first two entries fill the
    // form, and later ones are not shown.
    QList<QJsonObject> items;
    const QJsonValue stt = document.value(QStringLiteral("stt"));
    if (stt.isObject()) {
        items << stt.toObject();
    } else {
        for (const QJsonValue& item : stt.toArray())
            items << item.toObject();
    }
    if (!items.isEmpty())
        form.speech = readSpeech(items.at(0));
    if (items.size() > 1)
        form.secondSpeech = readSpeech(items.at(1));
    return form;
}

// Starts from the existing document and replaces the sections the form owns. JSON objects are
// values, so each changed section has to be inserted again to take effect.
QJsonObject ServicesForm::toDocument(QJsonObject existing) const
{
    existing.insert(QStringLiteral("llm"),
        writeModel(existing.value(QStringLiteral("llm")).toObject(), answer, keyringAvailable));
    if (fallback) {
        existing.insert(QStringLiteral("llm_fallback"),
            writeModel(existing.value(QStringLiteral("llm_fallback")).toObject(), *fallback, keyringAvailable));
    } else {
        existing.remove(QStringLiteral("llm_fallback"));
    }

    const QJsonValue oldDetection = existing.value(QStringLiteral("question_detection"));
    QJsonObject detectionObject = oldDetection.toObject();
    // These starting values are for a document without a question_detection object; an existing
    // object keeps whatever it has.
    if (!oldDetection.isObject()) {
        detectionObject.insert(QStringLiteral("sensitivity"), 0.5);
        detectionObject.insert(QStringLiteral("sources"), rawValue(QuestionSourcesMode::system));
    }
    detectionObject.insert(QStringLiteral("mode"),
        rawValue(detection == Detection::rules ? QuestionDetectionMode::heuristic : QuestionDetectionMode::llm));
    // The nested llm object must go unless detection has its own model, or fromDocument would read
    // the answer-model choice back as ownModel.
    if (detection == Detection::ownModel) {
        detectionObject.insert(QStringLiteral("llm"),
            writeModel(detectionObject.value(QStringLiteral("llm")).toObject(), detectionModel, keyringAvailable));
    } else {
        detectionObject.remove(QStringLiteral("llm"));
    }
    existing.insert(QStringLiteral("question_detection"), detectionObject);

    const QJsonValue oldStt = existing.value(QStringLiteral("stt"));
    // A missing stt becomes an array with one empty object, and an empty array gets one below, so
    // there is an item 0 to replace.
    QJsonArray items = oldStt.isArray() ? oldStt.toArray() : QJsonArray { oldStt.toObject() };
    if (items.isEmpty())
        items.append(QJsonObject {});
    items.replace(0, writeSpeech(items.at(0).toObject(), speech, keyringAvailable));
    if (secondSpeech) {
        // An added second service starts from an empty object, an existing one from its own entry,
        // which keeps its extra fields. A single object that gains a second service is therefore
        // saved as an array of two.
        const QJsonObject old = items.size() > 1 ? items.at(1).toObject() : QJsonObject {};
        const QJsonObject second = writeSpeech(old, *secondSpeech, keyringAvailable);
        if (items.size() > 1)
            items.replace(1, second);
        else
            items.append(second);
    } else if (items.size() > 1) {
        items.removeAt(1);
    }
    // One service stays one object, as a file written by hand usually has it.
    if (items.size() == 1 && !oldStt.isArray())
        existing.insert(QStringLiteral("stt"), items.at(0));
    else
        existing.insert(QStringLiteral("stt"), items);
    return existing;
}

// Checks the sections in use: a detection model left filled in while another detection choice is
// selected can't block a save. An empty list means nothing was found.
QStringList ServicesForm::problems(const AddressCheck& addressProblem) const
{
    QStringList out;
    modelProblems(out, answerTitle(), answer, addressProblem, keyringAvailable);
    if (fallback)
        modelProblems(out, fallbackTitle(), *fallback, addressProblem, keyringAvailable);
    if (detection == Detection::ownModel)
        modelProblems(out, detectionTitle(), detectionModel, addressProblem, keyringAvailable);
    speechProblems(out, speechTitle(), speech, addressProblem, keyringAvailable);
    if (secondSpeech)
        speechProblems(out, secondSpeechTitle(), *secondSpeech, addressProblem, keyringAvailable);
    return out;
}

// Pairs a fixed storage name with a pointer to each key in use. The pointers lead into this form,
// so they must not be kept past its life or past a reset of fallback or secondSpeech.
QList<std::pair<QString, KeyField*>> ServicesForm::keys()
{
    QList<std::pair<QString, KeyField*>> result { { answerKeyName, &answer.key } };
    if (fallback)
        result.append({ fallbackKeyName, &fallback->key });
    if (detection == Detection::ownModel)
        result.append({ detectionKeyName, &detectionModel.key });
    result.append({ speechKeyName, &speech.key });
    if (secondSpeech)
        result.append({ secondSpeechKeyName, &secondSpeech->key });
    return result;
}

// If a callback throws, the loop stops there: keys handled earlier are already stored and cleared,
// while the failing one keeps its typed text and old reference, so the user can try again.
void ServicesForm::storeKeys(const std::function<void(const QString&, const QString&)>& storeKey,
    const std::function<QString(const QString&, const QString&)>& writeKeyFile)
{
    for (auto [name, key] : keys()) {
        // A pasted key often brings a line break along; no key holds white space at its ends.
        const QString typed = key->typed.trimmed();
        // An empty field means the user left the key alone, so its present reference stays.
        if (typed.isEmpty())
            continue;
        if (keyringAvailable) {
            storeKey(name, typed);
            key->reference = keyringPrefix + name;
        } else if (key->without == KeyField::Without::file) {
            // The reference is made from the path the callback returns, so it is set only once the
            // file has been written.
            key->reference = filePrefix + writeKeyFile(name, typed);
        }
        // For an environment variable the user puts the key there; nothing of it is kept here.
        key->typed.clear();
    }
}

// The key arrives separately because the section may hold just a reference to it; resolving that
// is the caller's task. Address and model are trimmed as writeModel trims them, so a test uses the
// values a save would store.
LLMConfig testConfig(const ModelSection& section, std::optional<Secret> key)
{
    LLMConfig config;
    config.baseURL = QUrl(trimmedBlanks(section.baseURL));
    config.apiKey = std::move(key);
    config.model = trimmedBlanks(section.model);
    config.api = section.api;
    config.extraHeaders = section.extraHeaders;
    config.supportsImages = true;
    config.timeoutSeconds = 60;
    return config;
}

STTConfig testConfig(const SpeechSection& section, std::optional<Secret> key)
{
    STTConfig config;
    config.provider = section.sttProvider();
    const QString url = trimmedBlanks(section.url);
    // Follows writeSpeech: an address left in a plain Deepgram section is ignored. Blank url,
    // model and language leave the STTConfig defaults untouched.
    if (section.provider != SpeechSection::Provider::deepgram && !url.isEmpty())
        config.url = QUrl(url);
    config.apiKey = std::move(key);
    if (!section.model.trimmed().isEmpty())
        config.model = section.model.trimmed();
    if (!section.language.trimmed().isEmpty())
        config.language = section.language.trimmed();
    return config;
}

namespace {

// Takes the error number as an argument, fixed before the calls below can change errno. It never
// returns, so callers need no code after it.
[[noreturn]] void keyFileFailure(const QString& path, int error)
{
    throw std::runtime_error(Localizer::string(QStringLiteral("The key file %1$@ could not be written: %2$@"),
        { path, QString::fromLocal8Bit(std::strerror(error)) })
                                 .toStdString());
}

// A folder of the user's own, 0700: made when missing, tightened when it is there; never through a link.
void ensurePrivateFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    // lstat looks at the link itself, so a symbolic link to a folder fails the S_ISDIR test below
    // and ends in ENOTDIR.
    struct stat info {};
    if (::lstat(native.constData(), &info) != 0) {
        if (errno != ENOENT)
            keyFileFailure(path, errno);
        // EEXIST is accepted because another process may create the folder between the two calls.
        // The second lstat then examines whatever is there, and also fills `info` for a folder
        // just made.
        if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
            keyFileFailure(path, errno);
        if (::lstat(native.constData(), &info) != 0)
            keyFileFailure(path, errno);
    }
    if (!S_ISDIR(info.st_mode))
        keyFileFailure(path, ENOTDIR);
    // The mask takes in the set-id and sticky bits as well, so 0755 and 01700 are both reset to
    // 0700.
    if ((info.st_mode & 07777) != 0700 && ::chmod(native.constData(), 0700) != 0)
        keyFileFailure(path, errno);
}

} // namespace

// Writes the key and a line break to a temporary file, then renames it into place, and returns the
// final path. A failure throws, and from the temporary file's creation up to the rename it is
// removed first, leaving an earlier key file as it was.
QString writeKeyFile(const QString& folder, const QString& name, const QString& key)
{
    // The names are the page's own; anything that could leave the folder is refused all the same.
    if (name.isEmpty() || name.startsWith(QLatin1Char('.')) || name.contains(QLatin1Char('/')))
        keyFileFailure(QDir(folder).filePath(name), EINVAL);
    // For a folder /a/b/c with /a/b missing, mkpath makes /a with ordinary permissions, then /a/b
    // and /a/b/c are made 0700. A parent that already exists keeps its permissions.
    const QString parent = QFileInfo(folder).absolutePath();
    if (!QFileInfo::exists(parent)) {
        QDir().mkpath(QFileInfo(parent).absolutePath());
        ensurePrivateFolder(parent);
    }
    ensurePrivateFolder(folder);
    const QString path = QDir(folder).filePath(name);
    // The temporary file sits in the same folder because rename can't cross file systems. The
    // buffer must be writable: mkstemp replaces the six X characters in it with the actual name,
    // which the unlink and rename calls then use.
    QByteArray temporary = QFile::encodeName(path + QStringLiteral(".XXXXXX"));
    // mkstemp makes the file 0600 whatever the umask.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
        keyFileFailure(path, errno);
    const QByteArray bytes = key.toUtf8() + '\n';
    qsizetype written = 0;
    // write may take fewer bytes than asked: if 20 of 33 go through, the next round starts at
    // offset 20 with 13 left. A call interrupted by a signal is simply repeated.
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + written, static_cast<size_t>(bytes.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // Saved before close and unlink, either of which may overwrite errno.
            const int error = errno;
            ::close(fd);
            ::unlink(temporary.constData());
            keyFileFailure(path, error);
        }
        written += n;
    }
    // Flushing before the rename keeps the final name from pointing at data that never reached the
    // disk. The descriptor is closed even when fsync fails, so its error is saved first and
    // reported in preference to one from close.
    const bool synced = ::fsync(fd) == 0;
    const int syncError = errno;
    if (::close(fd) != 0 || !synced) {
        const int error = synced ? errno : syncError;
        ::unlink(temporary.constData());
        keyFileFailure(path, error);
    }
    // rename replaces an existing key file in one step, so a reader finds the old key or the new
    // one, never a half-written file. The replacement brings its own 0600 mode along.
    if (::rename(temporary.constData(), QFile::encodeName(path).constData()) != 0) {
        const int error = errno;
        ::unlink(temporary.constData());
        keyFileFailure(path, error);
    }
    return path;
}

} // namespace tessary
