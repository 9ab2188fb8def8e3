# The engine against the independent PyTorch forward passes in reference/:
# tiny random checkpoints of every architecture, their logits and 32 greedy
# tokens, once per kernel set the processor has, each at its tier
# (reference/compare.py). Skipped (exit 77) without PyTorch.
# Debian's python3 is preferred: a pyenv or virtual-environment python3 on
# PATH usually lacks python3-torch.
find_program(VEXLO_REFERENCE_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT VEXLO_REFERENCE_PYTHON)
  find_program(VEXLO_REFERENCE_PYTHON NAMES python3)
endif()

function(vexlo_engine_reference_tests)
  if(NOT TARGET engine_dump OR NOT VEXLO_REFERENCE_PYTHON)
    message(STATUS "engine reference comparison: not registered (no engine_dump target or no python3)")
    return()
  endif()
  set(_dir ${PROJECT_SOURCE_DIR}/tests/runtime/engine)
  set(_work ${PROJECT_BINARY_DIR}/tests/runtime/engine/reference-work)
  add_test(NAME engine_reference
           COMMAND ${VEXLO_REFERENCE_PYTHON} ${_dir}/reference/compare.py
                   --engine-dump $<TARGET_FILE:engine_dump> --work ${_work})
  set_tests_properties(engine_reference PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 600)
endfunction()

if(TARGET engine_dump)
  vexlo_engine_reference_tests()
else()
  # engine_dump defined later: register at the end of the top-level directory.
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL vexlo_engine_reference_tests)
endif()
