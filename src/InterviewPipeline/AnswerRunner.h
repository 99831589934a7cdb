#pragma once

#include "Async/TaskHandle.h"
#include "Config/AppConfig.h"
#include "Core/AnswerGenerator.h"
#include "Core/AnswerRequest.h"
#include "Core/SessionStore.h"
#include "InterviewPipeline/AnswerRunnerTiming.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

namespace tessary {

// Streams one answer at a time into published values and records each outcome in the session store. A
// new start supersedes the running answer: its task is cancelled and its generation is no longer current,
// so it changes nothing the views show (its store records are still written). Main thread only.
class AnswerRunner : public QObject {
    Q_OBJECT

public:
    // Recognises text in the screenshots; may throw (async::Cancelled when it was stopped).
    using OCR = std::function<QCoro::Task<std::optional<QString>>()>;

    AnswerRunner(std::shared_ptr<AnswerGenerator> generator, std::shared_ptr<SessionStore> store,
                 ContextConfig context, bool supportsImages, AnswerRunnerTiming timing = {},
                 QObject* parent = nullptr);
    ~AnswerRunner() override;

    const QString& question() const { return question_; }
    const QString& answer() const { return answer_; }
    const std::optional<QString>& errorMessage() const { return errorMessage_; }
    bool isGenerating() const { return isGenerating_; }
    bool answerMayBeTruncated() const { return answerMayBeTruncated_; }
    const QString& status() const { return status_; }

    qint64 generation() const { return generation_; }
    const ContextConfig& context() const { return context_; }
    void setContext(ContextConfig context) { context_ = std::move(context); }
    bool supportsImages() const { return supportsImages_; }
    // The model of the answers started from now on; an answer under way keeps the one it started with.
    void setGenerator(std::shared_ptr<AnswerGenerator> generator, bool supportsImages)
    {
        generator_ = std::move(generator);
        supportsImages_ = supportsImages;
    }
    bool usedFallback() const { return usedFallback_; }
    const std::optional<async::TaskHandle<>>& task() const { return task_; }
    // Called at the very beginning of every start, while the previous answer's values still show.
    void setOnWillStart(std::function<void()> hook) { onWillStart_ = std::move(hook); }

    // Returns at once; the answer runs in a task of its own.
    void start(QString question, QList<ImageAttachment> images, bool sendImages, OCR ocr,
               std::optional<QString> excludingUtterance);
    void stop();
    void noteFallback();
    // Returns once no answer is being produced; not shortened by cancellation.
    QCoro::Task<> waitUntilIdle();
    void setLanguage(QString language);

    // The prompt history of the store's session, leaving out the transcript events of one utterance.
    static QCoro::Task<QStringList> history(std::shared_ptr<SessionStore> store, qint64 maxChars,
                                            std::optional<QString> excluding);

signals:
    // Before any published value changes.
    void willChange();
    void questionChanged(const QString& question);
    void answerChanged(const QString& answer);
    void errorMessageChanged(const std::optional<QString>& errorMessage);
    void isGeneratingChanged(bool isGenerating);
    void answerMayBeTruncatedChanged(bool answerMayBeTruncated);
    void statusChanged(const QString& status);

private:
    static QCoro::Task<> run(std::stop_token stop, QPointer<AnswerRunner> self, std::shared_ptr<AnswerGenerator> generator,
                             std::shared_ptr<SessionStore> store, qint64 token, QString question,
                             QList<ImageAttachment> shots, bool withImages, OCR ocr,
                             std::optional<QString> excludingUtterance);
    static bool isCurrent(const QPointer<AnswerRunner>& self, qint64 token);

    void setQuestion(QString v);
    void setAnswer(QString v);
    void setErrorMessage(std::optional<QString> v);
    void setIsGenerating(bool v);
    void setAnswerMayBeTruncated(bool v);
    void setStatus(QString v);

    std::shared_ptr<AnswerGenerator> generator_;
    const std::shared_ptr<SessionStore> store_;
    ContextConfig context_;
    bool supportsImages_;
    const AnswerRunnerTiming timing_;

    QString question_;
    QString answer_;
    std::optional<QString> errorMessage_;
    bool isGenerating_ = false;
    bool answerMayBeTruncated_ = false;
    QString status_;

    std::optional<async::TaskHandle<>> task_;
    qint64 generation_ = 0;
    bool usedFallback_ = false;
    std::function<void()> onWillStart_;
};

} // namespace tessary
