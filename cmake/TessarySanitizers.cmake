# TESSARY_SANITIZE picks the sanitizers for every target:
#   ON (or any other true value)  AddressSanitizer (with LeakSanitizer) plus UndefinedBehaviorSanitizer;
#   thread                        ThreadSanitizer alone (it cannot be combined with AddressSanitizer);
#                                 scripts/tsan builds such a tree and runs its tests with the options,
#                                 suppressions and process-start shim the race detector needs here;
#   OFF (or empty)                none.
string(TOLOWER "${TESSARY_SANITIZE}" _tessary_san_mode)
if(_tessary_san_mode STREQUAL "thread")
    set(_tessary_san -fsanitize=thread -fno-omit-frame-pointer)
    add_compile_options(${_tessary_san})
    add_link_options(${_tessary_san})
    # g++ warns that it cannot instrument std::atomic_thread_fence, which Qt's and the standard library's
    # headers use; the fence is then invisible to the race detector, not a fault of ours.
    if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
        add_compile_options(-Wno-tsan)
    endif()
elseif(TESSARY_SANITIZE)
    set(_tessary_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_compile_options(${_tessary_san})
    add_link_options(${_tessary_san})
endif()
