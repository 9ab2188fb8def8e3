# The start-up test runs the real application binary.
target_compile_definitions(test_app PRIVATE VEXLO_APP_BINARY="$<TARGET_FILE:vexlo>")
add_dependencies(test_app vexlo)
