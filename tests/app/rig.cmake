# The application state's tests run on the capture tests' rig (fakes at the
# platform's edges).
target_sources(test_app PRIVATE ${PROJECT_SOURCE_DIR}/tests/capture/FlowRig.cpp
                                ${PROJECT_SOURCE_DIR}/tests/capture/FlowRig.h)
target_include_directories(test_app PRIVATE ${PROJECT_SOURCE_DIR}/tests/capture)
