# Each folder's headers are seen through a folder of the build tree that holds a link to that
# folder alone (build/<preset>/include/<folder with _ for />/<folder>). A target sees its own
# folder and the folders of the libraries it links, so that a folder can include only what it
# links. velmo_folder(<folder>) makes the link and sets VELMO_FOLDER_INCLUDE, which the
# folder's CMakeLists and its subfolders inherit.
macro(velmo_folder folder)
  string(REPLACE "/" "_" _velmo_key "${folder}")
  set(VELMO_FOLDER_INCLUDE "${PROJECT_BINARY_DIR}/include/${_velmo_key}")
  get_filename_component(_velmo_parent "${VELMO_FOLDER_INCLUDE}/${folder}" DIRECTORY)
  file(MAKE_DIRECTORY "${_velmo_parent}")
  file(CREATE_LINK "${PROJECT_SOURCE_DIR}/${folder}" "${VELMO_FOLDER_INCLUDE}/${folder}" SYMBOLIC)
  # Programs and tests of the folder see the folder itself.
  set_property(DIRECTORY PROPERTY INCLUDE_DIRECTORIES "${VELMO_FOLDER_INCLUDE}")
endmacro()

# velmo_library(<name> [SHARED [TEST_HELPER]] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...]
#               [INSTALL_HEADERS ...])
# Static unless SHARED. A library with process or thread state is SHARED, so that every
# program and control library of a process uses one copy of it; a SHARED library is installed
# unless it is a TEST_HELPER. INSTALL_HEADERS are the headers of the folder that a host of the
# kit includes: installed under include/velmo/ with their paths in the tree.
function(velmo_library name)
  cmake_parse_arguments(L "SHARED;TEST_HELPER" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS;INSTALL_HEADERS" ${ARGN})
  if(L_SHARED)
    add_library(${name} SHARED ${L_SOURCES})
    if(NOT L_TEST_HELPER)
      install(TARGETS ${name} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
    endif()
  else()
    add_library(${name} STATIC ${L_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC $<BUILD_INTERFACE:${VELMO_FOLDER_INCLUDE}>)
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
  if(L_INSTALL_HEADERS)
    file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    install(FILES ${L_INSTALL_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/velmo/${folder})
  endif()
endfunction()

# velmo_tests(<name> SOURCES ... LIBS ... [TARGETS NAME=target ...] [NEEDS target ...]
#             [TIMEOUT seconds])
# One GoogleTest program; each test case becomes its own CTest entry so the suite runs in
# parallel. Every test program sees these definitions:
#   VELMO_TEST_SOURCE_DIR   the source tree
#   VELMO_TEST_BINARY_DIR   the build tree
#   VELMO_TEST_LIBRARY_DIR  its library folder (build/<preset>/lib)
#   VELMO_TEST_PROGRAM_DIR  its program folder (build/<preset>/bin)
# TARGETS NAME=target builds target first and defines NAME as the path of its file; NEEDS
# only builds the targets first (programs the test finds in those folders).
function(velmo_tests name)
  if(NOT VELMO_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;TARGETS;NEEDS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  target_compile_definitions(${name} PRIVATE
    VELMO_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    VELMO_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
    VELMO_TEST_LIBRARY_DIR="${CMAKE_LIBRARY_OUTPUT_DIRECTORY}"
    VELMO_TEST_PROGRAM_DIR="${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  foreach(pair IN LISTS T_TARGETS)
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 define)
    list(GET pair 1 target)
    target_compile_definitions(${name} PRIVATE ${define}="$<TARGET_FILE:${target}>")
    add_dependencies(${name} ${target})
  endforeach()
  if(T_NEEDS)
    add_dependencies(${name} ${T_NEEDS})
  endif()
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT})
endfunction()

# velmo_script_tests(<group> SCRIPT file [ARGS ...] [TIMEOUT seconds])
# A Python test script run once a case, as the CTest entry <group>.<case>:
#   python3 <script> <case> <args...>
# The cases are the ones the script lists itself (python3 <script> --list, see
# tests/support/script_cases.py); a change of the script configures again. ARGS may name files
# of targets ($<TARGET_FILE:...>).
function(velmo_script_tests group)
  if(NOT VELMO_TESTS)
    return()
  endif()
  cmake_parse_arguments(S "" "SCRIPT;TIMEOUT" "ARGS" ${ARGN})
  if(S_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "velmo_script_tests(${group}): the script lists its cases itself (--list)")
  endif()
  if(NOT S_TIMEOUT)
    set(S_TIMEOUT 60)
  endif()
  execute_process(COMMAND python3 ${S_SCRIPT} --list RESULT_VARIABLE listed OUTPUT_VARIABLE cases
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT listed EQUAL 0 OR cases STREQUAL "")
    message(FATAL_ERROR "${S_SCRIPT} --list gave no cases")
  endif()
  string(REPLACE "\n" ";" cases "${cases}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${S_SCRIPT})
  foreach(case IN LISTS cases)
    add_test(NAME ${group}.${case} COMMAND python3 ${S_SCRIPT} ${case} ${S_ARGS})
    set_tests_properties(${group}.${case} PROPERTIES TIMEOUT ${S_TIMEOUT})
  endforeach()
endfunction()
