# How the libraries' files are compiled: qdb_batch_sources(<target>).
#
# A library file spends most of its compile on what it shares with the
# others: the standard library, fmt and the project's headers parsed again,
# and the same templates instantiated again, for every file. So the files
# are compiled in batches of a few (QDB_UNITY), planned at configure time by
# tools/unity_batches.py, which keeps a file from reaching another's own
# names (its docstring says how) and compiles alone any file it cannot vouch
# for. A batch starts with the standard headers most files include, and
# fmt. The plan is made again whenever a file it read changes.
#
# What the code does is as it was; QDB_UNITY=OFF compiles file by file.
# (A precompiled header of the same headers saved a twentieth of a batched
# build's time, but over it GCC 12 reports copies out of bounds in
# std::string, in files that are clean without it.)
option(QDB_UNITY "Compile the libraries' files in batches" ON)
set(QDB_UNITY_SIZE 8 CACHE STRING "Most files in one batch")
# The source properties that set how a file compiles: files share a batch
# only with files of the same ones, and the batch takes them.
set(QDB_UNITY_SOURCE_PROPERTIES COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS INCLUDE_DIRECTORIES)
if(QDB_UNITY)
  find_package(Python3 COMPONENTS Interpreter)
  if(NOT Python3_Interpreter_FOUND)
    message(STATUS "No Python: the libraries' files are compiled one by one")
    set(QDB_UNITY OFF)
  endif()
endif()

# The headers more than half the libraries' files include.
set(QDB_UNITY_PRELUDE
  algorithm array atomic bit cassert cctype cerrno chrono climits cmath compare concepts condition_variable
  cstddef cstdint cstdio cstdlib cstring ctime deque exception expected functional initializer_list iosfwd
  istream iterator limits map memory mutex new numbers optional ostream ratio set shared_mutex span sstream
  stdexcept stop_token string string_view system_error thread tuple type_traits typeinfo unordered_map
  unordered_set utility variant vector fmt/format.h)

# The include directories a target compiles with: its own and those its
# libraries pass on, as far as they are known before generation.
function(qdb_include_dirs target out)
  set(dirs)
  set(seen)
  set(todo ${target})
  list(LENGTH todo left)
  # (A list is tested by its length: one ending in -NOTFOUND reads as false.)
  while(left GREATER 0)
    list(POP_FRONT todo t)
    list(LENGTH todo left)
    if(NOT TARGET ${t} OR t IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${t})
    if(t STREQUAL target)
      get_target_property(own ${t} INCLUDE_DIRECTORIES)
      get_target_property(libs ${t} LINK_LIBRARIES)
    else()
      get_target_property(own ${t} INTERFACE_INCLUDE_DIRECTORIES)
      get_target_property(libs ${t} INTERFACE_LINK_LIBRARIES)
    endif()
    if(NOT own)
      set(own)
    endif()
    if(NOT libs)
      set(libs)
    endif()
    foreach(d IN LISTS own)
      if(d MATCHES "^\\$<BUILD_INTERFACE:(.*)>$")
        set(d "${CMAKE_MATCH_1}")
      endif()
      if(d AND NOT d MATCHES "^\\$<")
        list(APPEND dirs ${d})
      endif()
    endforeach()
    foreach(l IN LISTS libs)
      if(l MATCHES "^\\$<LINK_ONLY:(.*)>$")
        set(l "${CMAKE_MATCH_1}")
      endif()
      list(APPEND todo ${l})
    endforeach()
    list(LENGTH todo left)
  endwhile()
  list(REMOVE_DUPLICATES dirs)
  set(${out} ${dirs} PARENT_SCOPE)
endfunction()

# qdb_batch_sources(<target>): the batches of a library whose sources are
# all added, with their properties set. Call it in the library's folder.
function(qdb_batch_sources target)
  # A function defined without a declaration before it is the file's own,
  # and so static or in an anonymous namespace: the plan relies on it.
  target_compile_options(${target} PRIVATE -Wmissing-declarations)
  if(NOT QDB_UNITY)
    return()
  endif()
  get_target_property(sources ${target} SOURCES)
  set(args)
  foreach(src IN LISTS sources)
    get_filename_component(src "${src}" ABSOLUTE)
    get_source_file_property(generated "${src}" GENERATED)
    if(NOT src MATCHES "\\.cpp$" OR generated)
      continue()
    endif()
    # Files compiled with options of their own share batches only with
    # files of the same ones.
    set(own)
    foreach(prop IN LISTS QDB_UNITY_SOURCE_PROPERTIES)
      get_source_file_property(value "${src}" ${prop})
      if(value)
        string(APPEND own "${prop}=${value};")
      endif()
    endforeach()
    if(own)
      string(MD5 key "${own}")
      list(APPEND args "${key}:${src}")
    else()
      list(APPEND args "${src}")
    endif()
  endforeach()

  qdb_include_dirs(${target} dirs)
  set(dir_args)
  foreach(d IN LISTS dirs)
    string(FIND "${d}/" "${PROJECT_SOURCE_DIR}/" in_source)
    string(FIND "${d}/" "${PROJECT_BINARY_DIR}/" in_binary)
    if(in_source EQUAL 0 OR in_binary EQUAL 0)
      list(APPEND dir_args --include ${d})
    else()
      list(APPEND dir_args --system ${d})
    endif()
  endforeach()
  foreach(d IN LISTS CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    list(APPEND dir_args --system ${d})
  endforeach()
  set(prelude)
  foreach(h IN LISTS QDB_UNITY_PRELUDE)
    list(APPEND prelude --prelude ${h})
  endforeach()

  set(out "${CMAKE_CURRENT_BINARY_DIR}/${target}_batches")
  set(plan "${out}/plan.cmake")
  execute_process(
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/unity_batches.py --target ${target} --out ${out}
            --cmake ${plan} --size ${QDB_UNITY_SIZE} ${dir_args} ${prelude} ${args}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "tools/unity_batches.py could not plan the batches of ${target}")
  endif()
  include(${plan})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${QDB_UNITY_READ} ${PROJECT_SOURCE_DIR}/tools/unity_batches.py)

  list(LENGTH QDB_UNITY_BATCHES n)
  set(k 0)
  while(k LESS n)
    list(GET QDB_UNITY_BATCHES ${k} batch)
    set(members ${QDB_UNITY_MEMBERS_${k}})
    list(GET members 0 first)
    # The batch compiles as its files would; they are not compiled alone.
    foreach(prop IN LISTS QDB_UNITY_SOURCE_PROPERTIES)
      get_source_file_property(value "${first}" ${prop})
      if(value)
        set_source_files_properties("${batch}" PROPERTIES ${prop} "${value}")
      endif()
    endforeach()
    # A class of one file that holds a type of that file's anonymous
    # namespace is no fault when the file is included, as it is here. And
    # GCC 12 sees copies out of bounds in std::string where a batch inlines
    # more of it than its files alone: which files it picks on depends on
    # their neighbours, so there those stay warnings (the file alone, as in
    # a build without batches, still fails on them).
    set_property(SOURCE "${batch}" APPEND PROPERTY COMPILE_OPTIONS -Wno-subobject-linkage
                 -Wno-error=array-bounds -Wno-error=stringop-overflow)
    set_source_files_properties(${members} PROPERTIES HEADER_FILE_ONLY ON)
    target_sources(${target} PRIVATE "${batch}")
    math(EXPR k "${k} + 1")
  endwhile()
endfunction()
