#pragma once

#include "Async/SerialExecutor.h"
#include "Localization/InterviewLanguage.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace tesseract {
class TessBaseAPI;
}

namespace tessary {

// Tesseract behind a worker of its own: one engine, initialised once and kept, used only on that worker.
// English and Russian are always loaded; an interview language adds its data when it is installed. The
// library itself is opened by the first recognition (TesseractLibrary).
class TextRecognizer {
public:
    TextRecognizer();
    ~TextRecognizer();
    TextRecognizer(const TextRecognizer&) = delete;
    TextRecognizer& operator=(const TextRecognizer&) = delete;

    // The process-wide recogniser.
    static TextRecognizer& shared();

    // The recognised lines of an encoded image joined by "\n" (no trailing line feed; empty without
    // text). Throws ScreenshotError::unreadable for bytes that are no image, TextRecognitionError when the
    // engine cannot load or gives up.
    QCoro::Task<QString> recognize(
        QByteArray encodedImage, std::optional<InterviewLanguage> language = std::nullopt);

    // Tesseract's name of a language's data ("eng", "rus", "chi_sim", ...).
    static QString tesseractLanguage(InterviewLanguage language);

private:
    QString recognizeOnWorker(const QByteArray& encodedImage, std::optional<InterviewLanguage> language);
    void ensureEngine(std::optional<InterviewLanguage> language);

    struct EngineDeleter {
        void operator()(tesseract::TessBaseAPI* engine) const;
    };
    using Engine = std::unique_ptr<tesseract::TessBaseAPI, EngineDeleter>;

    // Declared before the executor, so the worker is joined before the engine goes.
    Engine engine_;
    QString loadedLanguages_;
    QStringList installedLanguages_;
    async::SerialExecutor executor_;
};

} // namespace tessary
