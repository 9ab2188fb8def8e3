# Build helpers. Each folder globs its own sources and states its own
# dependencies; no folder adds itself to another folder's target.

# Qt's moc step (AUTOMOC) of a target does not notice a source file added to
# its folder after the first build (its stamp depends only on the files it has
# seen), so a new file's #include "X.moc" would not be found. When a target's
# source list changes, configuring removes that stamp, and moc runs again.
function(vexlo_moc_follows_sources target)
  set(_list_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_sources.txt)
  string(REPLACE ";" "\n" _content "${ARGN}")
  set(_old "")
  if(EXISTS ${_list_file})
    file(READ ${_list_file} _old)
  endif()
  if(NOT _old STREQUAL _content)
    file(WRITE ${_list_file} "${_content}")
    file(REMOVE ${CMAKE_CURRENT_BINARY_DIR}/${target}_autogen/timestamp)
  endif()
endfunction()

# vexlo_module(<name> [DEPENDS <targets>...] [EXCLUDE <files>...])
#   Makes the static library vexlo_<name> from every .cpp/.h/.qrc below the
#   calling folder, linking DEPENDS publicly. A library below src/platform/ or
#   src/runtime/ is recorded, and the root links every recorded library into
#   vexlo_core, so a new service or runtime folder needs no edit elsewhere.
# vexlo_module(<name> INTO core [DEPENDS <targets>...] [EXCLUDE <files>...])
#   A subsystem of the core (they reach each other through the root state, so
#   they form one library): the object library vexlo_<name>, linking the core's
#   shared dependencies (vexlo_core_common) and DEPENDS; the root gathers every
#   such part into vexlo_core.
# Folders shared by several owners can add sources and links from *.cmake files
# placed beside the CMakeLists.txt; they are included after the target exists
# (target_link_libraries(vexlo_<name> ...) there, never vexlo_core).
function(vexlo_module name)
  cmake_parse_arguments(ARG "" "INTO" "DEPENDS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  foreach(_excluded ${ARG_EXCLUDE})
    list(REMOVE_ITEM _sources ${CMAKE_CURRENT_SOURCE_DIR}/${_excluded})
  endforeach()
  set(_target vexlo_${name})
  if(ARG_INTO)
    if(NOT ARG_INTO STREQUAL "core")
      message(FATAL_ERROR "vexlo_module(${name}): only INTO core is known")
    endif()
    add_library(${_target} OBJECT ${_sources})
    vexlo_moc_follows_sources(${_target} ${_sources})
    target_link_libraries(${_target} PUBLIC vexlo_core_common ${ARG_DEPENDS})
    set_property(GLOBAL APPEND PROPERTY VEXLO_CORE_PARTS ${_target})
  else()
    add_library(${_target} STATIC ${_sources})
    vexlo_moc_follows_sources(${_target} ${_sources})
    target_include_directories(${_target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${_target} PUBLIC ${ARG_DEPENDS})
    file(RELATIVE_PATH _relative ${PROJECT_SOURCE_DIR}/src ${CMAKE_CURRENT_SOURCE_DIR})
    if(_relative MATCHES "^(platform|runtime)/")
      set_property(GLOBAL APPEND PROPERTY VEXLO_SERVICE_LIBRARIES ${_target})
    endif()
  endif()
  file(GLOB _parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_part ${_parts})
    include(${_part})
  endforeach()
endfunction()

# vexlo_test(<name> LIBS <targets>... [SOURCES extra...] [TIMEOUT seconds]
#            [PROPERTIES <ctest property> <value>...])
# One test executable, test_<name>, from every .cpp below the calling folder
# plus the shared test main; each QtTest class registers itself with
# VEXLO_TEST_CLASS. After every link the executable is asked for its classes
# (--list-classes) and CTest gets one test per class, <name>.<Class>, with its
# own TIMEOUT (default 600 s) and the PROPERTIES given here, labelled <name>.
# A new class in the folder shows up without any edit here.
# *.cmake files beside the CMakeLists.txt are included after the target exists
# (for extra links or fixtures); they add CTest properties with
# vexlo_test_properties(<name> <property> <value>...).
function(vexlo_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LIBS;SOURCES;PROPERTIES" ${ARGN})
  file(GLOB_RECURSE _sources CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.qrc)
  if(NOT _sources)
    return()
  endif()
  set(_target test_${name})
  add_executable(${_target} ${_sources} ${ARG_SOURCES})
  vexlo_moc_follows_sources(${_target} ${_sources} ${ARG_SOURCES})
  target_link_libraries(${_target} PRIVATE vexlo_test_support ${ARG_LIBS})
  target_compile_definitions(${_target} PRIVATE
      VEXLO_TEST_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
      VEXLO_TEST_BINARY_DIR="${CMAKE_CURRENT_BINARY_DIR}")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 600)
  endif()
  set_property(GLOBAL PROPERTY VEXLO_TEST_KEYS_${name} "")
  vexlo_test_properties(${name} TIMEOUT ${ARG_TIMEOUT} LABELS ${name} ${ARG_PROPERTIES})

  file(GLOB _parts CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cmake)
  foreach(_part ${_parts})
    include(${_part})
  endforeach()

  # The properties every class's test gets, as set_tests_properties arguments;
  # each value is bracket-quoted so lists (ENVIRONMENT a=1;b=2) survive.
  set(_written "")
  get_property(_keys GLOBAL PROPERTY VEXLO_TEST_KEYS_${name})
  foreach(_key IN LISTS _keys)
    get_property(_value GLOBAL PROPERTY VEXLO_TEST_${name}_${_key})
    string(APPEND _written " ${_key} [==[${_value}]==]")
  endforeach()

  set(_classes_file ${CMAKE_CURRENT_BINARY_DIR}/${_target}_classes.txt)
  set(_include_file ${CMAKE_CURRENT_BINARY_DIR}/${_target}_include.cmake)
  add_custom_command(TARGET ${_target} POST_BUILD
      COMMAND ${CMAKE_COMMAND} -D EXECUTABLE=$<TARGET_FILE:${_target}> -D OUTPUT=${_classes_file}
              -P ${PROJECT_SOURCE_DIR}/cmake/VexloTestClasses.cmake
      COMMENT "Listing the test classes of ${_target}"
      VERBATIM)
  # Read by CTest: one test per listed class.
  file(GENERATE OUTPUT ${_include_file} CONTENT
       "if(EXISTS [=[${_classes_file}]=])\n\
  file(STRINGS [=[${_classes_file}]=] _vexlo_classes)\n\
  foreach(_vexlo_class IN LISTS _vexlo_classes)\n\
    set(_vexlo_test [=[${name}.]=])\n\
    string(APPEND _vexlo_test \${_vexlo_class})\n\
    add_test(\${_vexlo_test} [=[$<TARGET_FILE:${_target}>]=] --class \${_vexlo_class})\n\
    set_tests_properties(\${_vexlo_test} PROPERTIES\n\
        WORKING_DIRECTORY [=[${CMAKE_CURRENT_BINARY_DIR}]=]${_written})\n\
  endforeach()\n\
else()\n\
  add_test([=[${name}.NOT_BUILT]=] [=[${_target}]=])\n\
  set_tests_properties([=[${name}.NOT_BUILT]=] PROPERTIES DISABLED TRUE)\n\
endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${_include_file})
endfunction()

# vexlo_test_properties(<name> <property> <value>... [<property> <value>...])
# Sets CTest properties on every class of the test folder <name>. Values of
# ENVIRONMENT and LABELS add to what is there; other values replace it.
set(VEXLO_TEST_PROPERTY_NAMES
    COST DEPENDS DISABLED ENVIRONMENT ENVIRONMENT_MODIFICATION FAIL_REGULAR_EXPRESSION FIXTURES_CLEANUP
    FIXTURES_REQUIRED FIXTURES_SETUP LABELS PASS_REGULAR_EXPRESSION PROCESSORS REQUIRED_FILES RESOURCE_GROUPS
    RESOURCE_LOCK RUN_SERIAL SKIP_REGULAR_EXPRESSION SKIP_RETURN_CODE TIMEOUT TIMEOUT_AFTER_MATCH WILL_FAIL)
function(vexlo_test_properties name)
  set(_key "")
  foreach(_item IN LISTS ARGN)
    if(_item IN_LIST VEXLO_TEST_PROPERTY_NAMES)
      set(_key ${_item})
      get_property(_keys GLOBAL PROPERTY VEXLO_TEST_KEYS_${name})
      if(NOT _key IN_LIST _keys)
        set_property(GLOBAL APPEND PROPERTY VEXLO_TEST_KEYS_${name} ${_key})
      endif()
      if(NOT _key MATCHES "^(ENVIRONMENT|LABELS)$")
        set_property(GLOBAL PROPERTY VEXLO_TEST_${name}_${_key} "")
      endif()
    elseif(_key STREQUAL "")
      message(FATAL_ERROR "vexlo_test_properties(${name}): ${_item} is not a CTest test property")
    else()
      set_property(GLOBAL APPEND PROPERTY VEXLO_TEST_${name}_${_key} "${_item}")
    endif()
  endforeach()
endfunction()
