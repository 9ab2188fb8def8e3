# The flow's road tests answer through the loopback chat-completions server.
target_link_libraries(test_capture PRIVATE vexlo_test_http)
