# The Settings window's tests run on the capture tests' rig: a whole AppState
# on fakes at the platform's edges, a stepped clock, real stores on a
# temporary preferences file. The local model section adds the onboarding
# tests' rig: its own model downloader over a fake model hub.
target_sources(test_settings PRIVATE ${PROJECT_SOURCE_DIR}/tests/capture/FlowRig.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/capture/FlowRig.h
                                     ${PROJECT_SOURCE_DIR}/tests/onboarding/SetupRig.cpp
                                     ${PROJECT_SOURCE_DIR}/tests/onboarding/SetupRig.h)
target_include_directories(test_settings PRIVATE ${PROJECT_SOURCE_DIR}/tests/capture
                                                 ${PROJECT_SOURCE_DIR}/tests/onboarding)
