# The loopback model hub of the hub client's tests serves these tests too.
target_sources(test_localmodels PRIVATE ${PROJECT_SOURCE_DIR}/tests/runtime/hub/FakeHub.cpp
                                        ${PROJECT_SOURCE_DIR}/tests/runtime/hub/FakeHub.h)
target_include_directories(test_localmodels PRIVATE ${PROJECT_SOURCE_DIR}/tests/runtime/hub)
target_link_libraries(test_localmodels PRIVATE Qt6::Network)
