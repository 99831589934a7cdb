# Writes the desktop entry with Exec naming the installed program by its full path: desktop services (GNOME's
# portals among them) find the program by the entry alone, not on their own PATH. Run at install time, for
# the prefix of that install, or on its own:
#
#   cmake -DTEMPLATE=entry.desktop.in -DOUTPUT=entry.desktop -DPROGRAM=/full/path/of/program -P TessaryDesktopEntry.cmake
#
# The path is quoted as the desktop entry format's Exec key wants it: in double quotes when it holds a
# reserved character, with `"`, `` ` ``, `$` and `\` escaped inside the quotes, then the value's own escape of
# `\` and the field codes' `%` doubled.

function(tessary_desktop_exec program out)
    if(program MATCHES "[\n\r\t]")
        message(FATAL_ERROR "A desktop entry cannot name a program whose path holds a line break or a tab: ${program}")
    endif()
    if(program MATCHES "%")
        # The format's escape is "%%", but GLib looks for the program by the unescaped text and so never
        # finds it: GNOME's menu and portals would not know the program.
        message(WARNING "The program's path holds a '%': GLib-based desktops (GNOME) will not start it from its desktop entry: ${program}")
    endif()
    set(value "${program}")
    if(value MATCHES "[] \"'\\\\<>~|&;$*?#()`[]")
        string(REPLACE "\\" "\\\\" value "${value}")
        string(REPLACE "\"" "\\\"" value "${value}")
        string(REPLACE "`" "\\`" value "${value}")
        string(REPLACE "$" "\\$" value "${value}")
        set(value "\"${value}\"")
    endif()
    string(REPLACE "\\" "\\\\" value "${value}")
    string(REPLACE "%" "%%" value "${value}")
    set(${out} "${value}" PARENT_SCOPE)
endfunction()

function(tessary_write_desktop_entry template output program)
    tessary_desktop_exec("${program}" TESSARY_DESKTOP_EXEC)
    configure_file("${template}" "${output}" @ONLY)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND NOT CMAKE_PARENT_LIST_FILE)
    foreach(name TEMPLATE OUTPUT PROGRAM)
        if(NOT DEFINED ${name})
            message(FATAL_ERROR "TessaryDesktopEntry.cmake needs -D${name}=…")
        endif()
    endforeach()
    tessary_write_desktop_entry("${TEMPLATE}" "${OUTPUT}" "${PROGRAM}")
endif()
