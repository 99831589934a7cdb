# Leaks inside system libraries that tests cannot free are suppressed for every run, also a plain ctest.
# intercept_tls_get_addr=0: g++ 12's sanitizer runtime guesses the bounds of a dynamic TLS block from a header
# that glibc no longer writes; where a block happens to start 16 bytes into a page (here one exit in a hundred
# of the screenshot x11 tests) it reads a bogus range and the leak check dies in its tracer
# ("Tracer caught signal 11"). glibc allocates those blocks with malloc, reachable from the thread's own
# TLS, so the check still sees what they point to.
set(TESSARY_LSAN_OPTIONS
    "suppressions=${PROJECT_SOURCE_DIR}/tests/support/lsan.supp:print_suppressions=0:intercept_tls_get_addr=0")

# One test executable per tests/<Folder>/: <folder>_tests, labelled <folder>.
# WIDGETS gives it the QApplication main (offscreen platform) instead of the QCoreApplication one.
function(tessary_add_tests folder)
    cmake_parse_arguments(ARG "WIDGETS" "" "SOURCES;LIBS" ${ARGN})
    string(TOLOWER "${folder}" lower)
    set(target ${lower}_tests)
    if(NOT ARG_SOURCES)
        return()
    endif()
    add_executable(${target} ${ARG_SOURCES})
    if(ARG_WIDGETS)
        target_link_libraries(${target} PRIVATE tessary_testmain_widgets)
    else()
        target_link_libraries(${target} PRIVATE tessary_testmain)
    endif()
    target_link_libraries(${target} PRIVATE tessary_testsupport ${ARG_LIBS})
    tessary_set_warnings(${target})
    gtest_discover_tests(${target}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES LABELS ${lower} ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
                   ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:${TESSARY_LSAN_OPTIONS}")
endfunction()

# Gives the tests gtest_discover_tests found in `target` the labels `labels` (a list), once ctest has
# discovered them: its PROPERTIES would split a list value into property names.
function(tessary_label_discovered_tests target labels)
    set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${file}" "foreach(test IN LISTS ${target}_TESTS)\n"
        "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
        "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()

# The tests of a folder that need a real X server: <folder>_x11_tests, labelled <folder> and x11 (what
# scripts/stress runs), on the X11 main of tests/support (an Xvfb per test process, the xcb platform). NO_LEAK_CHECK turns the exit-time leak
# check off, for a process whose foreign threads are still running then.
function(tessary_add_x11_tests folder)
    cmake_parse_arguments(ARG "NO_LEAK_CHECK" "" "SOURCES;LIBS" ${ARGN})
    string(TOLOWER "${folder}" lower)
    set(target ${lower}_x11_tests)
    if(NOT ARG_SOURCES)
        return()
    endif()
    add_executable(${target} ${ARG_SOURCES})
    target_link_libraries(${target} PRIVATE tessary_x11testmain tessary_testsupport ${ARG_LIBS})
    tessary_set_warnings(${target})
    set(_lsan "${TESSARY_LSAN_OPTIONS}")
    if(ARG_NO_LEAK_CHECK)
        # Read from LSAN_OPTIONS too, and it wins over ASAN_OPTIONS' detect_leaks=1.
        string(APPEND _lsan ":detect_leaks=0")
    endif()
    gtest_discover_tests(${target}
        DISCOVERY_MODE PRE_TEST
        DISCOVERY_TIMEOUT 120
        PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=xcb" ENVIRONMENT_MODIFICATION "LSAN_OPTIONS=set:${_lsan}")
    tessary_label_discovered_tests(${target} "${lower};x11")
endfunction()
