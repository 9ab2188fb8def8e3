# Run after a test executable is linked (cmake -P): asks it for its test
# classes (--list-classes) and writes them, one a line, to OUTPUT. CTest reads
# that list (see vexlo_test in Vexlo.cmake) and makes one test per class.
#
# Inputs: EXECUTABLE, OUTPUT.
execute_process(COMMAND "${EXECUTABLE}" --list-classes
                OUTPUT_VARIABLE _listing
                ERROR_VARIABLE _errors
                RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} --list-classes failed (${_result}):\n${_errors}")
endif()
if(NOT _listing MATCHES "[A-Za-z]")
  message(FATAL_ERROR "${EXECUTABLE} has no test classes (VEXLO_TEST_CLASS registers one)")
endif()
# Rewrite only on change.
set(_old "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" _old)
endif()
if(NOT _old STREQUAL _listing)
  file(WRITE "${OUTPUT}" "${_listing}")
endif()
