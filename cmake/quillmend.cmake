# quillmend_test(NAME SOURCES... LIBS ...): one GoogleTest executable registered with CTest.
function(quillmend_test name)
  if(NOT QUILLMEND_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/tests")
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()

# The build's version as a generated header (quillmend_version.h), for the sources and the resource
# script that show it.
configure_file("${PROJECT_SOURCE_DIR}/cmake/version.h.in" "${PROJECT_BINARY_DIR}/generated/quillmend_version.h" @ONLY)
add_library(quillmend_version INTERFACE)
target_include_directories(quillmend_version INTERFACE "${PROJECT_BINARY_DIR}/generated")

# The suffix of the platform's own sources: foo_linux.cpp or foo_win32.cpp beside the portable foo.cpp,
# both behind foo.h.
if(WIN32)
  set(QUILLMEND_PLATFORM win32)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(QUILLMEND_PLATFORM linux)
else()
  message(FATAL_ERROR "no platform sources for ${CMAKE_SYSTEM_NAME}: Linux and Windows are built")
endif()
