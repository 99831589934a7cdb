# The Debian package of the installed program, for the Debian release the build is made on: `cpack` in a
# build tree configured for it (scripts/package does both). CPack's DEB generator stages `cmake --install`
# under /usr; dpkg-shlibdeps reads the Depends of every library the binaries link. What the program loads
# only at run time (Qt's plugins, the libraries it opens with dlopen, Tesseract's language data, the icon
# theme) is in no binary's NEEDED: the packages that hold those files on this machine are added to Depends
# when the package is made (TessaryPackageRelease.cmake), so the list follows the machine.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME interview-tessary)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Interview Tessary")
set(CPACK_PACKAGE_CONTACT "Interview Tessary <maintainers@tessary.org>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "assistant that shows answers during a job interview call")
set(CPACK_PACKAGE_DESCRIPTION
    "Parlanta is a desktop assistant for a candidate in a live job interview over a
video call. It listens to the call's sound, transcribes it, spots the
interviewer's questions and streams a ready first-person answer into a floating
hints panel, driven by global hotkeys. Screenshots of a question on screen go
with the next answer.")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${CPACK_PACKAGE_CONTACT}")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tessary.org/")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The binaries without their symbol tables, as Debian ships them.
set(CPACK_STRIP_FILES ON)

# The files the program loads at run time, found by the package's own build: the xcb platform and its GL
# integration, the image formats and the SVG icon engine, the TLS backend, the captcha helper's web engine
# process, the libraries opened with dlopen (Tesseract; libsecret, for the one-time move of an older
# version's sign-in), Tesseract's English and Russian data, and the icon themes the windows' icons come from.
set(_plugins "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_PLUGINS}")
set(_libdirs "/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
set(CPACK_TESSARY_RUNTIME_FILES
    "${_plugins}/platforms/libqxcb.so"
    "${_plugins}/xcbglintegrations/libqxcb-glx-integration.so"
    "${_plugins}/imageformats/libqsvg.so"
    "${_plugins}/imageformats/libqjpeg.so"
    "${_plugins}/iconengines/libqsvgicon.so"
    "${_plugins}/tls/libqopensslbackend.so"
    "${QT6_INSTALL_PREFIX}/${QT6_INSTALL_LIBEXECS}/QtWebEngineProcess"
    "${_libdirs}/libtesseract.so.5"
    "${_libdirs}/libsecret-1.so.0"
    "/usr/share/tesseract-ocr/*/tessdata/eng.traineddata"
    "/usr/share/tesseract-ocr/*/tessdata/rus.traineddata"
    "/usr/share/icons/Adwaita/index.theme")
# Adwaita 48 keeps only its symbolic icons; the full-colour ones are in a theme of their own.
if(EXISTS /usr/share/icons/AdwaitaLegacy/index.theme)
    list(APPEND CPACK_TESSARY_RUNTIME_FILES /usr/share/icons/AdwaitaLegacy/index.theme)
endif()
set(CPACK_TESSARY_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
# The release's version suffix, the run-time Depends and the Debian documents are worked out when the
# package is made, on the machine that makes it.
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/TessaryPackageRelease.cmake")
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/TessaryPackageDocuments.cmake")
include(CPack)
