#include "ScreenshotOCR/TextRecognizer.h"

#include "ScreenshotOCR/ScreenshotError.h"
#include "ScreenshotOCR/TesseractLibrary.h"
#include "ScreenshotOCR/TextRecognitionError.h"

#include <QImage>

namespace tessary {

namespace {

const QString baseLanguages = QStringLiteral("eng+rus");

const TesseractLibrary& library()
{
    const TesseractLibrary* t = TesseractLibrary::shared();
    if (!t)
        throw TextRecognitionError(TextRecognitionError::Kind::engineUnavailable,
            QStringLiteral("the Tesseract library (libtesseract.so.5) cannot be loaded"));
    return *t;
}

// Tesseract runs its network's layers in OpenMP regions of several threads that meet at spinning barriers:
// on a busy machine (the video call beside us) each region waits until all of them are scheduled, and a
// screen took a minute instead of a second. No active levels for the calling thread keeps every region on
// it (a Tesseract built without OpenMP has no runtime to ask).
void keepOpenMpOnThisThread(const TesseractLibrary& t)
{
    if (t.setMaxActiveLevels)
        t.setMaxActiveLevels(0);
}

} // namespace

TextRecognizer::TextRecognizer() = default;

TextRecognizer::~TextRecognizer() = default;

void TextRecognizer::EngineDeleter::operator()(tesseract::TessBaseAPI* engine) const
{
    TesseractLibrary::shared()->destroy(engine);
}

TextRecognizer& TextRecognizer::shared()
{
    static TextRecognizer recognizer;
    return recognizer;
}

QCoro::Task<QString> TextRecognizer::recognize(
    QByteArray encodedImage, std::optional<InterviewLanguage> language)
{
    // Not a coroutine itself: the job is handed straight to the executor's own frame.
    return executor_.run([this, encodedImage = std::move(encodedImage), language] {
        return recognizeOnWorker(encodedImage, language);
    });
}

QString TextRecognizer::tesseractLanguage(InterviewLanguage language)
{
    switch (language) {
    case InterviewLanguage::en:
        return QStringLiteral("eng");
    case InterviewLanguage::ru:
        return QStringLiteral("rus");
    case InterviewLanguage::es:
        return QStringLiteral("spa");
    case InterviewLanguage::fr:
        return QStringLiteral("fra");
    case InterviewLanguage::de:
        return QStringLiteral("deu");
    case InterviewLanguage::pt:
        return QStringLiteral("por");
    case InterviewLanguage::it:
        return QStringLiteral("ita");
    case InterviewLanguage::nl:
        return QStringLiteral("nld");
    case InterviewLanguage::hi:
        return QStringLiteral("hin");
    case InterviewLanguage::ja:
        return QStringLiteral("jpn");
    case InterviewLanguage::ko:
        return QStringLiteral("kor");
    case InterviewLanguage::zh:
        return QStringLiteral("chi_sim");
    case InterviewLanguage::tr:
        return QStringLiteral("tur");
    case InterviewLanguage::pl:
        return QStringLiteral("pol");
    case InterviewLanguage::uk:
        return QStringLiteral("ukr");
    case InterviewLanguage::ar:
        return QStringLiteral("ara");
    case InterviewLanguage::vi:
        return QStringLiteral("vie");
    case InterviewLanguage::id:
        return QStringLiteral("ind");
    case InterviewLanguage::sv:
        return QStringLiteral("swe");
    case InterviewLanguage::da:
        return QStringLiteral("dan");
    case InterviewLanguage::no:
        return QStringLiteral("nor");
    case InterviewLanguage::fi:
        return QStringLiteral("fin");
    case InterviewLanguage::cs:
        return QStringLiteral("ces");
    case InterviewLanguage::el:
        return QStringLiteral("ell");
    case InterviewLanguage::he:
        return QStringLiteral("heb");
    case InterviewLanguage::ro:
        return QStringLiteral("ron");
    case InterviewLanguage::hu:
        return QStringLiteral("hun");
    case InterviewLanguage::th:
        return QStringLiteral("tha");
    case InterviewLanguage::bg:
        return QStringLiteral("bul");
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

    const TesseractLibrary& t = library();
    Engine engine(t.create());
    if (t.init(engine.get(), nullptr, wanted.toUtf8().constData(), tesseract::OEM_LSTM_ONLY) != 0) {
        // Without the Russian data, English alone still reads most coding tasks.
        wanted = QStringLiteral("eng");
        engine.reset(t.create());
        if (t.init(engine.get(), nullptr, "eng", tesseract::OEM_LSTM_ONLY) != 0)
            throw TextRecognitionError(TextRecognitionError::Kind::engineUnavailable,
                QStringLiteral("the English recognition data is not installed"));
    }
    // The engine's notes ("Estimating resolution ...") are not for the user's terminal.
    t.setVariable(engine.get(), "debug_file", "/dev/null");
    t.setPageSegMode(engine.get(), tesseract::PSM_AUTO);

    installedLanguages_.clear();
    if (char** available = t.availableLanguages(engine.get())) {
        for (char** name = available; *name; ++name)
            installedLanguages_ << QString::fromUtf8(*name);
        t.deleteTextArray(available);
    }

    engine_ = std::move(engine);
    loadedLanguages_ = wanted;

    // The list is known only now: a first call that asked for an extra language loads it here.
    if (language && !loadedLanguages_.split(u'+').contains(tesseractLanguage(*language))
        && installedLanguages_.contains(tesseractLanguage(*language)))
        ensureEngine(language);
}

QString TextRecognizer::recognizeOnWorker(
    const QByteArray& encodedImage, std::optional<InterviewLanguage> language)
{
    QImage image = QImage::fromData(encodedImage);
    if (image.isNull())
        throw ScreenshotError::unreadable();
    image = image.convertToFormat(QImage::Format_Grayscale8);
    if (image.isNull())
        throw ScreenshotError::unreadable();

    const TesseractLibrary& t = library();
    keepOpenMpOnThisThread(t);
    ensureEngine(language);
    t.setImage(engine_.get(), image.constBits(), image.width(), image.height(), 1,
        static_cast<int>(image.bytesPerLine()));
    // Screens are about 96 dots per inch; without a figure Tesseract guesses from the image.
    t.setSourceResolution(engine_.get(), 96);
    const int status = t.recognize(engine_.get(), nullptr);
    if (status != 0) {
        t.clear(engine_.get());
        throw TextRecognitionError(
            TextRecognitionError::Kind::recognitionFailed, QStringLiteral("status %1").arg(status));
    }

    QStringList lines;
    if (tesseract::ResultIterator* it = t.iterator(engine_.get())) {
        // An empty page gives no text at its first line and no next one.
        do {
            char* text = t.iteratorText(it, tesseract::RIL_TEXTLINE);
            if (!text)
                continue;
            const QString line = QString::fromUtf8(text).trimmed();
            t.deleteText(text);
            if (!line.isEmpty())
                lines << line;
        } while (t.iteratorNext(it, tesseract::RIL_TEXTLINE));
        t.deleteIterator(it);
    }
    t.clear(engine_.get());
    return lines.join(u'\n');
}

} // namespace tessary
