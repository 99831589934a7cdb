# Run by cpack (CPACK_PRE_BUILD_SCRIPTS) on the staged files before they are packed: the copyright file and
# the Debian changelog that every Debian package carries in /usr/share/doc/<package>, the changelog
# compressed and dated by the release's entry in the AppStream metadata (so that two builds of one release
# give the same file).
set(_doc "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}/share/doc/${CPACK_PACKAGE_NAME}")
file(MAKE_DIRECTORY "${_doc}")
file(COPY_FILE "${CPACK_TESSARY_SOURCE_DIR}/resources/copyright" "${_doc}/copyright")

file(READ "${CPACK_TESSARY_SOURCE_DIR}/resources/org.tessary.InterviewTessary.metainfo.xml" _metainfo)
if(NOT _metainfo MATCHES "<release version=\"${CPACK_PACKAGE_VERSION}\" date=\"([0-9-]+)\"")
    message(FATAL_ERROR "The AppStream metadata has no release ${CPACK_PACKAGE_VERSION} with its date")
endif()
execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_1} 12:00" OUTPUT_VARIABLE _date OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
set(_version "${CPACK_PACKAGE_VERSION}-${CPACK_DEBIAN_PACKAGE_RELEASE}")
file(WRITE "${_doc}/changelog.Debian"
"${CPACK_PACKAGE_NAME} (${_version}) ${CPACK_TESSARY_DEBIAN_CODENAME}; urgency=medium

  * Release ${CPACK_PACKAGE_VERSION}, built for Debian ${CPACK_TESSARY_DEBIAN_RELEASE}.

 -- ${CPACK_DEBIAN_PACKAGE_MAINTAINER}  ${_date}
")
execute_process(COMMAND gzip -9 -n -f "${_doc}/changelog.Debian" COMMAND_ERROR_IS_FATAL ANY)
