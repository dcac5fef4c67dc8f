# velmo_library(<name> [STATIC|SHARED] SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
function(velmo_library name)
  cmake_parse_arguments(L "SHARED" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(L_SHARED)
    add_library(${name} SHARED ${L_SOURCES})
  else()
    add_library(${name} STATIC ${L_SOURCES})
  endif()
  target_link_libraries(${name} PUBLIC ${L_PUBLIC_LIBS} PRIVATE ${L_PRIVATE_LIBS})
endfunction()

# velmo_tests(<name> SOURCES ... LIBS ... [TIMEOUT seconds])
# One GoogleTest program; each test case becomes its own CTest entry so the
# suite runs in parallel. Tests see VELMO_SOURCE_DIR in their environment, and
# VELMO_TEST_SOURCE_DIR / VELMO_TEST_BINARY_DIR as definitions.
function(velmo_tests name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest_main GTest::gmock Threads::Threads)
  gtest_discover_tests(${name}
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT ${T_TIMEOUT}
               ENVIRONMENT "VELMO_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  # Only one ENVIRONMENT entry survives test discovery, so the build folder comes in as a
  # definition.
  target_compile_definitions(${name} PRIVATE VELMO_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}"
                                             VELMO_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endfunction()
