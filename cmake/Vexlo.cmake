# vexlo_module(<name> [DEPENDS <targets>...])
# Makes the static library vexlo_<name> from every .cpp/.h below the calling folder.
# vexlo_module(<name> INTO core [DEPENDS <targets>...])
# Adds every .cpp/.h below the calling folder to vexlo_core instead.
# Folders shared by several owners can add sources and links from *.cmake files
# placed beside the CMakeLists.txt; they are included after the target exists.
function(vexlo_module name)
  cmake_parse_arguments(ARG "" "INTO" "DEPENDS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  foreach(_excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM _sources ${CMAKE_CURRENT_SOURCE_DIR}/${_excluded})
  endforeach()
  if(ARG_INTO)
    target_sources(vexlo_${ARG_INTO} PRIVATE ${_sources})
    target_link_libraries(vexlo_${ARG_INTO} PUBLIC ${ARG_DEPENDS})
  else()
    add_library(vexlo_${name} STATIC ${_sources})
    target_include_directories(vexlo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vexlo_${name} PUBLIC ${ARG_DEPENDS})
  endif()
  file(GLOB _parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_part ${_parts})
    include(${_part})
  endforeach()
endfunction()

# vexlo_test(<name> LIBS <targets>... [SOURCES extra...])
# One test executable from every .cpp below the calling folder plus the shared
# test main; each QtTest class registers itself with VEXLO_TEST_CLASS.
# *.cmake files beside the CMakeLists.txt are included after the target exists
# (for extra links or fixtures).
function(vexlo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;SOURCES" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  if(NOT _sources)
    return()
  endif()
  set(_target test_${name})
  add_executable(${_target} ${_sources} ${ARG_SOURCES})
  target_link_libraries(${_target} PRIVATE vexlo_test_support ${ARG_LIBS})
  target_compile_definitions(${_target} PRIVATE
      VEXLO_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
      VEXLO_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  add_test(NAME ${name} COMMAND ${_target})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 900)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  file(GLOB _parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_part ${_parts})
    include(${_part})
  endforeach()
endfunction()
