# The Settings window's tests run on the capture tests' rig: a whole AppState
# on fakes at the platform's edges, a stepped clock, real stores on a
# temporary preferences file.
target_sources(test_settings PRIVATE ${PROJECT_SOURCE_DIR}/tests/capture/FlowRig.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/capture/FlowRig.h)
target_include_directories(test_settings PRIVATE ${PROJECT_SOURCE_DIR}/tests/capture)
