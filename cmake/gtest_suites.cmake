# Run by qdb_add_tests after a test binary is linked, when its cases run a
# suite per process: lists the binary's cases and writes to CTEST_FILE one
# CTest test per suite, or per part of at most PART cases for a longer suite
# (named <suite>-1, <suite>-2, ...), so that no one process holds the run back.
# Inputs: EXE, CTEST_FILE, WORKDIR, LABELS (comma-separated), PART, TIMEOUT.
execute_process(COMMAND "${EXE}" --gtest_list_tests
                WORKING_DIRECTORY "${WORKDIR}"
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc TIMEOUT ${TIMEOUT})
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
string(REPLACE "," ";" labels "${LABELS}")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")

set(script "")
set(suites "")
foreach(line IN LISTS lines)
  # A suite line starts in the first column and ends its name with a dot (a
  # typed suite's goes on with "  # TypeParam = ..."); its cases follow,
  # indented, a parameterized one with "  # GetParam() = ...".
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(APPEND suites "${suite}")
    set(cases_${key} "")
  elseif(line MATCHES "^  ([^ ]+)" AND DEFINED suite)
    set(case "${CMAKE_MATCH_1}")
    # Disabled cases and suites stay out, as gtest leaves them out of a run.
    if(NOT case MATCHES "^DISABLED_" AND NOT suite MATCHES "(^|/)DISABLED_")
      list(APPEND cases_${key} "${suite}.${case}")
    endif()
  endif()
endforeach()

function(add_part name filter)
  string(APPEND script
    "add_test([==[${name}]==] [==[${EXE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
    " LABELS [==[${labels}]==])\n")
  set(script "${script}" PARENT_SCOPE)
endfunction()

foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  list(LENGTH cases_${key} n)
  if(n EQUAL 0)
    continue()
  elseif(n LESS_EQUAL PART)
    add_part("${suite}" "${suite}.*")
    continue()
  endif()
  math(EXPR parts "(${n} + ${PART} - 1) / ${PART}")
  foreach(p RANGE 1 ${parts})
    set(part "")
    set(i 0)
    foreach(c IN LISTS cases_${key})
      # Cases dealt round, so that neighbours (often alike in cost) spread.
      math(EXPR slot "${i} % ${parts} + 1")
      if(slot EQUAL p)
        list(APPEND part "${c}")
      endif()
      math(EXPR i "${i} + 1")
    endforeach()
    string(REPLACE ";" ":" filter "${part}")
    add_part("${suite}-${p}" "${filter}")
  endforeach()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
