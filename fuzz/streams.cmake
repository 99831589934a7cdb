# Readers of the model and speech services' streams, and of the configuration.
tessary_add_fuzzer(answer-stream SOURCES ${CMAKE_CURRENT_LIST_DIR}/answer-stream.cpp LIBS tessary_llm)
tessary_add_fuzzer(stt-message SOURCES ${CMAKE_CURRENT_LIST_DIR}/stt-message.cpp LIBS tessary_transcription)
tessary_add_fuzzer(stt-sequence SOURCES ${CMAKE_CURRENT_LIST_DIR}/stt-sequence.cpp LIBS tessary_transcription)
tessary_add_fuzzer(config SOURCES ${CMAKE_CURRENT_LIST_DIR}/config.cpp LIBS tessary_config)
