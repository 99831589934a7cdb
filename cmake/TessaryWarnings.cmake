# Warnings for every target of ours; errors when TESSARY_WERROR is on (CI).
function(tessary_set_warnings target)
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
    if(TESSARY_WERROR)
        target_compile_options(${target} PRIVATE -Werror)
    endif()
endfunction()

# A static library for one src/ folder: tessary_<folder in lower case>. Its users include its headers as
# "<Folder>/<Header>.h" from the folder above it, or from INCLUDE_ROOT when that is given (a sub-folder's
# library: "<Folder>/<Sub-folder>/<Header>.h" from src).
function(tessary_add_library name)
    cmake_parse_arguments(ARG "" "INCLUDE_ROOT" "SOURCES;LIBS" ${ARGN})
    if(NOT ARG_INCLUDE_ROOT)
        set(ARG_INCLUDE_ROOT ${CMAKE_CURRENT_SOURCE_DIR}/..)
    endif()
    list(FILTER ARG_SOURCES INCLUDE REGEX "\\.(h|cpp)$")
    set(_cpp ${ARG_SOURCES})
    list(FILTER _cpp INCLUDE REGEX "\\.cpp$")
    if(NOT _cpp)
        # A folder with headers only (or nothing yet).
        add_library(${name} INTERFACE ${ARG_SOURCES})
        target_include_directories(${name} INTERFACE ${ARG_INCLUDE_ROOT})
        target_link_libraries(${name} INTERFACE ${ARG_LIBS})
        return()
    endif()
    add_library(${name} STATIC ${ARG_SOURCES})
    target_include_directories(${name} PUBLIC ${ARG_INCLUDE_ROOT})
    target_link_libraries(${name} PUBLIC ${ARG_LIBS})
    tessary_set_warnings(${name})
endfunction()
