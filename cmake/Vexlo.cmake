# vexlo_module(<name> [OBJECT] [DEPENDS <targets>...])
# Makes the library vexlo_<name> from every .cpp/.h below the calling folder.
# Folders shared by several owners can add sources and links from *.cmake files
# placed beside the CMakeLists.txt; they are included after the target exists.
function(vexlo_module name)
  cmake_parse_arguments(ARG "OBJECT" "" "DEPENDS" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  if(ARG_OBJECT)
    add_library(vexlo_${name} OBJECT ${_sources})
  else()
    add_library(vexlo_${name} STATIC ${_sources})
  endif()
  target_include_directories(vexlo_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(vexlo_${name} PUBLIC ${ARG_DEPENDS})
  set_target_properties(vexlo_${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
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
