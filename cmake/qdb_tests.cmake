# The test binaries' common build: GoogleTest, and qdb_add_tests().
include(GoogleTest)
find_package(GTest REQUIRED)

# qdb_add_tests(<target> <labels> <sources...> LIBS <libs...>): one test binary whose
# cases CTest runs separately, so they spread over the cores. <labels> is one
# label or a list ("fast;concurrency").
#
# Under the sanitizers a process of a test binary of hundreds of megabytes
# takes longer to start and to leave (shadow memory, the leak check over its
# data) than most cases take to run, so there each suite (or each part of
# a long one) runs as one CTest test instead.
option(QDB_TEST_BY_SUITE "One CTest test per gtest suite instead of per case" ${QDB_SANITIZE})
#
# A test file spends most of its compile on the headers it shares with the
# others, so each binary's files are compiled in batches. A file keeps its
# local names in `namespace QDB_FILE_LOCAL`: a namespace of its own inside a
# batch, an anonymous one otherwise. Two files' helpers of one name can then
# neither clash nor, worse, silently overload each other.
option(QDB_UNITY_TESTS "Compile each test binary's files in batches" ON)
function(qdb_add_tests target labels)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${target} ${T_SOURCES})
  target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  # The code under test is the libraries', built optimized as shipped; the
  # tests' own code compiles a third faster at -O1 and runs about as fast.
  # At -O1 GCC 12 sees frees of non-heap objects and unset values in
  # std::expected's inlined destructors where there are none; the libraries'
  # own -O2 build still checks both.
  target_compile_options(${target} PRIVATE
    $<$<CONFIG:RelWithDebInfo,Release>:-O1 -Wno-free-nonheap-object -Wno-maybe-uninitialized>)
  if(QDB_UNITY_TESTS)
    foreach(src IN LISTS T_SOURCES)
      file(STRINGS "${src}" file_scope REGEX "^(namespace \\{|static )")
      if(file_scope)
        message(FATAL_ERROR "${src}: a test file's local names go in `namespace QDB_FILE_LOCAL {`, "
                            "not an anonymous namespace or `static`")
      endif()
    endforeach()
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8
                          UNITY_BUILD_UNIQUE_ID QDB_FILE_LOCAL)
  else()
    target_compile_definitions(${target} PRIVATE QDB_FILE_LOCAL=)
  endif()
  # The sanitizer pass runs the fast tests only: a binary without them is
  # built there when asked for by name.
  if(QDB_SANITIZE AND NOT "fast" IN_LIST labels)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  if(NOT QDB_TEST_BY_SUITE)
    gtest_discover_tests(${target} PROPERTIES LABELS "${labels}" DISCOVERY_TIMEOUT 60)
    # Discovery writes a list of labels as separate words and keeps only the
    # first; the whole list is set again on the listed cases once they exist.
    set(labels_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
    file(WRITE "${labels_file}"
      "if(DEFINED ${target}_TESTS)\n"
      "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
      "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${labels_file}")
    return()
  endif()
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  string(REPLACE ";" "," label_text "${labels}")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${tests_file}"
    COMMAND "${CMAKE_COMMAND}" -D "EXE=$<TARGET_FILE:${target}>" -D "CTEST_FILE=${tests_file}"
            -D "WORKDIR=${CMAKE_CURRENT_BINARY_DIR}" -D "LABELS=${label_text}" -D "PART=8" -D "TIMEOUT=60"
            -P "${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake"
    VERBATIM)
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS \"${tests_file}\")\n"
    "  include(\"${tests_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
