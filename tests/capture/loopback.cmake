# The flow's road tests answer through the loopback chat-completions server of
# the provider tests.
target_sources(test_capture PRIVATE ${PROJECT_SOURCE_DIR}/tests/generation/LoopbackHttpServer.cpp
                                    ${PROJECT_SOURCE_DIR}/tests/generation/LoopbackHttpServer.h)
target_include_directories(test_capture PRIVATE ${PROJECT_SOURCE_DIR}/tests/generation)
