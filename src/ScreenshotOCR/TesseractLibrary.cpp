#include "ScreenshotOCR/TesseractLibrary.h"

#include <dlfcn.h>

#include <optional>

namespace tessary {

namespace {

template <class F> bool resolve(void* library, const char* name, F& into)
{
    into = reinterpret_cast<F>(dlsym(library, name));
    return into != nullptr;
}

std::optional<TesseractLibrary> open()
{
    // Kept open for the process: the engine and its threads live until the end.
    void* library = dlopen("libtesseract.so.5", RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return std::nullopt;
    TesseractLibrary t {};
    const bool complete = resolve(library, "TessBaseAPICreate", t.create)
        && resolve(library, "TessBaseAPIDelete", t.destroy) && resolve(library, "TessBaseAPIInit2", t.init)
        && resolve(library, "TessBaseAPISetVariable", t.setVariable)
        && resolve(library, "TessBaseAPISetPageSegMode", t.setPageSegMode)
        && resolve(library, "TessBaseAPIGetAvailableLanguagesAsVector", t.availableLanguages)
        && resolve(library, "TessDeleteTextArray", t.deleteTextArray)
        && resolve(library, "TessBaseAPISetImage", t.setImage)
        && resolve(library, "TessBaseAPISetSourceResolution", t.setSourceResolution)
        && resolve(library, "TessBaseAPIRecognize", t.recognize)
        && resolve(library, "TessBaseAPIGetIterator", t.iterator)
        && resolve(library, "TessResultIteratorGetUTF8Text", t.iteratorText)
        && resolve(library, "TessResultIteratorNext", t.iteratorNext)
        && resolve(library, "TessResultIteratorDelete", t.deleteIterator)
        && resolve(library, "TessDeleteText", t.deleteText) && resolve(library, "TessBaseAPIClear", t.clear);
    if (!complete)
        return std::nullopt;
    // Searched among the library's own dependencies, where its OpenMP runtime is.
    resolve(library, "omp_set_max_active_levels", t.setMaxActiveLevels);
    return t;
}

} // namespace

const TesseractLibrary* TesseractLibrary::shared()
{
    static const std::optional<TesseractLibrary> library = open();
    return library ? &*library : nullptr;
}

} // namespace tessary
