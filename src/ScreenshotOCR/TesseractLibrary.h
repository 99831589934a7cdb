#pragma once

#include <tesseract/capi.h>

namespace tessary {

// Tesseract's C interface, opened on first use: the library and the fifty it pulls in (image codecs,
// libcurl, libarchive, TLS) cost the start-up and every listening hour their pages, while a screen's text
// is read rarely if ever.
struct TesseractLibrary {
    decltype(&TessBaseAPICreate) create;
    decltype(&TessBaseAPIDelete) destroy;
    decltype(&TessBaseAPIInit2) init;
    decltype(&TessBaseAPISetVariable) setVariable;
    decltype(&TessBaseAPISetPageSegMode) setPageSegMode;
    decltype(&TessBaseAPIGetAvailableLanguagesAsVector) availableLanguages;
    decltype(&TessDeleteTextArray) deleteTextArray;
    decltype(&TessBaseAPISetImage) setImage;
    decltype(&TessBaseAPISetSourceResolution) setSourceResolution;
    decltype(&TessBaseAPIRecognize) recognize;
    decltype(&TessBaseAPIGetIterator) iterator;
    decltype(&TessResultIteratorGetUTF8Text) iteratorText;
    decltype(&TessResultIteratorNext) iteratorNext;
    decltype(&TessResultIteratorDelete) deleteIterator;
    decltype(&TessDeleteText) deleteText;
    decltype(&TessBaseAPIClear) clear;
    // OpenMP's switch of the library's runtime; null for a Tesseract built without OpenMP.
    void (*setMaxActiveLevels)(int);

    // The process's copy, opened by the first call (any thread; the later ones wait for it); null when the
    // library or one of its functions is missing.
    static const TesseractLibrary* shared();
};

} // namespace tessary
