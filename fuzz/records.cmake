# Readers of backend records, stored files and sessions, and pasted images.
tessary_add_fuzzer(account-records SOURCES ${CMAKE_CURRENT_LIST_DIR}/account-records.cpp LIBS tessary_account)
tessary_add_fuzzer(backend-date SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend-date.cpp LIBS tessary_account)
tessary_add_fuzzer(token-file SOURCES ${CMAKE_CURRENT_LIST_DIR}/token-file.cpp LIBS tessary_account)
tessary_add_fuzzer(classifier-reply SOURCES ${CMAKE_CURRENT_LIST_DIR}/classifier-reply.cpp
    LIBS tessary_questiondetection)
tessary_add_fuzzer(transcript-event SOURCES ${CMAKE_CURRENT_LIST_DIR}/transcript-event.cpp LIBS tessary_core)
tessary_add_fuzzer(stored-payload SOURCES ${CMAKE_CURRENT_LIST_DIR}/stored-payload.cpp LIBS tessary_persistence)
tessary_add_fuzzer(session-export SOURCES ${CMAKE_CURRENT_LIST_DIR}/session-export.cpp LIBS tessary_persistence)
tessary_add_fuzzer(unsaved-events SOURCES ${CMAKE_CURRENT_LIST_DIR}/unsaved-events.cpp LIBS tessary_persistence)
tessary_add_fuzzer(screenshot-image SOURCES ${CMAKE_CURRENT_LIST_DIR}/screenshot-image.cpp
    LIBS tessary_screenshotocr)
