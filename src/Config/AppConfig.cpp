#include "Config/AppConfig.h"

#include "Config/HomePath.h"

#include <QDir>

namespace tessary {

AnswerContext ContextConfig::answerContext(const QStringList& history) const
{
    return AnswerContext {
        .resume = resume,
        .role = role,
        .language = language,
        .answerStyle = answerStyle,
        .history = history,
        .maxHistoryChars = maxHistoryChars,
        .maxImages = maxImages,
    };
}

QString PersistenceConfig::defaultDirectoryPath()
{
    // The XDG rules ignore a relative XDG_DATA_HOME.
    const QString dataHome = qEnvironmentVariable("XDG_DATA_HOME");
    if (!dataHome.isEmpty() && QDir::isAbsolutePath(dataHome))
        return dataHome + QStringLiteral("/Interview Tessary");
    return QStringLiteral("~/.local/share/Interview Tessary");
}

QUrl PersistenceConfig::directoryURL() const
{
    QString path = expandingTilde(directory.value_or(defaultDirectoryPath()));
    if (QDir::isRelativePath(path))
        path = QDir::current().absoluteFilePath(path);
    if (!path.endsWith(u'/'))
        path += u'/';
    return QUrl::fromLocalFile(path);
}

QUrl BackendConfig::appending(const QString& path) const
{
    QString base = baseURL.path(QUrl::FullyDecoded);
    qsizetype begin = 0;
    qsizetype end = base.size();
    while (begin < end && base.at(begin) == u'/')
        ++begin;
    while (end > begin && base.at(end - 1) == u'/')
        --end;
    base = base.mid(begin, end - begin);

    QUrl url = baseURL;
    url.setPath(u'/' + (base.isEmpty() ? path : base + u'/' + path), QUrl::DecodedMode);
    return url;
}

QUrl BackendConfig::llmBaseURL() const
{
    return appending(QStringLiteral("llm/v1"));
}

QUrl BackendConfig::sttURL() const
{
    QUrl url = appending(QStringLiteral("stt/v1/listen"));
    url.setScheme(baseURL.scheme().toLower() == u"http" ? QStringLiteral("ws") : QStringLiteral("wss"));
    return url;
}

AppConfig::AppConfig(LLMConfig llm, std::optional<STTConfig> stt, QuestionDetectionConfig questionDetection,
    ContextConfig context, WindowConfig window)
    : llm(std::move(llm))
    , stt(std::move(stt))
    , questionDetection(std::move(questionDetection))
    , context(std::move(context))
    , window(window)
{
}

bool AppConfig::usesBackend() const
{
    if (llm.useBackend)
        return true;
    if (llmFallback && llmFallback->useBackend)
        return true;
    if (questionDetection.llm && questionDetection.llm->useBackend)
        return true;
    if (stt && stt->useBackend)
        return true;
    for (const STTConfig& fallback : sttFallbacks) {
        if (fallback.useBackend)
            return true;
    }
    return false;
}

} // namespace tessary
