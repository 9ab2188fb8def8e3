# The X client programs the tests start as real peers (a text field to paste
# into, a window painting a known pattern). They are programs of their own,
# so their sources end in .cxx, which the test executable does not gather.

add_executable(vexlo_test_x11_client ${CMAKE_CURRENT_SOURCE_DIR}/clients/X11Client.cxx)
target_link_libraries(vexlo_test_x11_client PRIVATE Qt6::Widgets)
add_dependencies(test_platform vexlo_test_x11_client)
target_compile_definitions(test_platform PRIVATE VEXLO_TEST_X11_CLIENT="$<TARGET_FILE:vexlo_test_x11_client>")
pkg_check_modules(XCB_TEST REQUIRED IMPORTED_TARGET xcb xcb-keysyms xcb-xtest)
target_link_libraries(test_platform PRIVATE PkgConfig::XCB_TEST)
