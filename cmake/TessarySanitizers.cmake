# AddressSanitizer (with LeakSanitizer) plus UndefinedBehaviorSanitizer for every target.
if(TESSARY_SANITIZE)
    set(_tessary_san -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_compile_options(${_tessary_san})
    add_link_options(${_tessary_san})
endif()
