#include "ScreenshotOCR/TextRecognizer.h"

#include "ScreenshotOCR/ScreenshotError.h"
#include "ScreenshotOCR/TextRecognitionError.h"

#include <QImage>

#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>

#include <dlfcn.h>

#include <string>
#include <vector>

namespace tessary {

namespace {

const QString baseLanguages = QStringLiteral("eng+rus");

// Tesseract runs its network's layers in OpenMP regions of several threads that meet at spinning barriers:
// on a busy machine (the video call beside us) each region waits until all of them are scheduled, and a
// screen took a minute instead of a second. OMP_THREAD_LIMIT is read only as the runtime loads, before main;
// no active levels for the calling thread keeps every region on it. Looked up, as a Tesseract built without
// OpenMP has no runtime.
void keepOpenMpOnThisThread()
{
    using SetMaxActiveLevels = void (*)(int);
    static const auto set
        = reinterpret_cast<SetMaxActiveLevels>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
    if (set)
        set(0);
}

} // namespace

TextRecognizer::TextRecognizer() = default;

TextRecognizer::~TextRecognizer() = default;

TextRecognizer& TextRecognizer::shared()
{
    static TextRecognizer recognizer;
    return recognizer;
}

QCoro::Task<QString> TextRecognizer::recognize(QByteArray encodedImage, std::optional<InterviewLanguage> language)
{
    // Not a coroutine itself: the job is handed straight to the executor's own frame.
    return executor_.run([this, encodedImage = std::move(encodedImage), language] {
        return recognizeOnWorker(encodedImage, language);
    });
}

QString TextRecognizer::tesseractLanguage(InterviewLanguage language)
{
    switch (language) {
    case InterviewLanguage::en: return QStringLiteral("eng");
    case InterviewLanguage::ru: return QStringLiteral("rus");
    case InterviewLanguage::es: return QStringLiteral("spa");
    case InterviewLanguage::fr: return QStringLiteral("fra");
    case InterviewLanguage::de: return QStringLiteral("deu");
    case InterviewLanguage::pt: return QStringLiteral("por");
    case InterviewLanguage::it: return QStringLiteral("ita");
    case InterviewLanguage::nl: return QStringLiteral("nld");
    case InterviewLanguage::hi: return QStringLiteral("hin");
    case InterviewLanguage::ja: return QStringLiteral("jpn");
    case InterviewLanguage::ko: return QStringLiteral("kor");
    case InterviewLanguage::zh: return QStringLiteral("chi_sim");
    case InterviewLanguage::tr: return QStringLiteral("tur");
    case InterviewLanguage::pl: return QStringLiteral("pol");
    case InterviewLanguage::uk: return QStringLiteral("ukr");
    case InterviewLanguage::ar: return QStringLiteral("ara");
    case InterviewLanguage::vi: return QStringLiteral("vie");
    case InterviewLanguage::id: return QStringLiteral("ind");
    case InterviewLanguage::sv: return QStringLiteral("swe");
    case InterviewLanguage::da: return QStringLiteral("dan");
    case InterviewLanguage::no: return QStringLiteral("nor");
    case InterviewLanguage::fi: return QStringLiteral("fin");
    case InterviewLanguage::cs: return QStringLiteral("ces");
    case InterviewLanguage::el: return QStringLiteral("ell");
    case InterviewLanguage::he: return QStringLiteral("heb");
    case InterviewLanguage::ro: return QStringLiteral("ron");
    case InterviewLanguage::hu: return QStringLiteral("hun");
    case InterviewLanguage::th: return QStringLiteral("tha");
    case InterviewLanguage::bg: return QStringLiteral("bul");
    }
    return QStringLiteral("eng");
}

void TextRecognizer::ensureEngine(std::optional<InterviewLanguage> language)
{
    QString wanted = baseLanguages;
    if (language) {
        const QString extra = tesseractLanguage(*language);
        if (!wanted.split(u'+').contains(extra) && installedLanguages_.contains(extra))
            wanted += u'+' + extra;
    }
    if (engine_ && loadedLanguages_ == wanted)
        return;

    auto engine = std::make_unique<tesseract::TessBaseAPI>();
    if (engine->Init(nullptr, wanted.toUtf8().constData(), tesseract::OEM_LSTM_ONLY) != 0) {
        // Without the Russian data, English alone still reads most coding tasks.
        wanted = QStringLiteral("eng");
        engine = std::make_unique<tesseract::TessBaseAPI>();
        if (engine->Init(nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
            throw TextRecognitionError(TextRecognitionError::Kind::engineUnavailable,
                                       QStringLiteral("the English recognition data is not installed"));
    }
    // The engine's notes ("Estimating resolution ...") are not for the user's terminal.
    engine->SetVariable("debug_file", "/dev/null");
    engine->SetPageSegMode(tesseract::PSM_AUTO);

    std::vector<std::string> available;
    engine->GetAvailableLanguagesAsVector(&available);
    installedLanguages_.clear();
    for (const auto& name : available)
        installedLanguages_ << QString::fromStdString(name);

    engine_ = std::move(engine);
    loadedLanguages_ = wanted;

    // The list is known only now: a first call that asked for an extra language loads it here.
    if (language && !loadedLanguages_.split(u'+').contains(tesseractLanguage(*language))
        && installedLanguages_.contains(tesseractLanguage(*language)))
        ensureEngine(language);
}

QString TextRecognizer::recognizeOnWorker(const QByteArray& encodedImage, std::optional<InterviewLanguage> language)
{
    QImage image = QImage::fromData(encodedImage);
    if (image.isNull())
        throw ScreenshotError::unreadable();
    image = image.convertToFormat(QImage::Format_Grayscale8);
    if (image.isNull())
        throw ScreenshotError::unreadable();

    keepOpenMpOnThisThread();
    ensureEngine(language);
    engine_->SetImage(image.constBits(), image.width(), image.height(), 1, static_cast<int>(image.bytesPerLine()));
    // Screens are about 96 dots per inch; without a figure Tesseract guesses from the image.
    engine_->SetSourceResolution(96);
    const int status = engine_->Recognize(nullptr);
    if (status != 0) {
        engine_->Clear();
        throw TextRecognitionError(TextRecognitionError::Kind::recognitionFailed,
                                   QStringLiteral("status %1").arg(status));
    }

    QStringList lines;
    std::unique_ptr<tesseract::ResultIterator> it(engine_->GetIterator());
    if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
        do {
            std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
            if (!text)
                continue;
            const QString line = QString::fromUtf8(text.get()).trimmed();
            if (!line.isEmpty())
                lines << line;
        } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    it.reset();
    engine_->Clear();
    return lines.join(u'\n');
}

} // namespace tessary
