# Runs the executable with each command line and checks exit code and output.
set(usage "qdbcorvane — Quarvel DB Corvane\n\nUSAGE\n  qdbcorvane             open Quarvel DB Corvane\n  qdbcorvane --version   print the version\n  qdbcorvane --help      print this help")

function(expect args code out err)
  if(args STREQUAL "<empty>")
    execute_process(COMMAND ${EXE} "" RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  else()
    execute_process(COMMAND ${EXE} ${args} RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
  endif()
  if(NOT rc EQUAL code)
    message(FATAL_ERROR "'${args}': exit ${rc}, expected ${code}")
  endif()
  if(NOT o STREQUAL out)
    message(FATAL_ERROR "'${args}': stdout [${o}], expected [${out}]")
  endif()
  if(NOT e STREQUAL err)
    message(FATAL_ERROR "'${args}': stderr [${e}], expected [${err}]")
  endif()
endfunction()

expect("-V" 0 "qdbcorvane 0.5.3\n" "")
expect("--version;extra" 0 "qdbcorvane 0.5.3\n" "")
expect("-h" 0 "${usage}\n" "")
expect("--help" 0 "${usage}\n" "")
expect("--bogus" 2 "" "unknown argument --bogus\n\n${usage}\n")
expect("-v" 2 "" "unknown argument -v\n\n${usage}\n")
expect("--HELP" 2 "" "unknown argument --HELP\n\n${usage}\n")
expect("<empty>" 2 "" "unknown argument \n\n${usage}\n")

# No display: the window cannot open, and the shell's reason is the one line
# on standard error. HOME and the data folder point nowhere real, so a
# failure to stop early would show as a write there.
set(scratch ${CMAKE_CURRENT_BINARY_DIR}/cli-no-display)
file(REMOVE_RECURSE ${scratch})
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=DISPLAY --unset=WAYLAND_DISPLAY HOME=${scratch}/home
                        QDBCORVANE_HOME=${scratch}/data ${EXE}
                RESULT_VARIABLE rc OUTPUT_VARIABLE o ERROR_VARIABLE e)
if(NOT rc EQUAL 1 OR NOT o STREQUAL "" OR NOT e MATCHES "^qdbcorvane: [^\n]+\n$")
  message(FATAL_ERROR "no display: exit ${rc}, stdout [${o}], stderr [${e}]")
endif()
if(EXISTS ${scratch}/data)
  message(FATAL_ERROR "no display: the data folder was created")
endif()
file(REMOVE_RECURSE ${scratch})
