# Shared settings for the project's own targets.

set(KORVEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror)
# GCC 12 reports impossible overlaps inside std::string's own copies once
# -O3 inlines them (GCC bug 105329); the warning says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KORVEL_WARNINGS -Wno-restrict)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)

# lld links the instrumented test programs in about a third of the time GNU
# ld takes, so the sanitizer builds use it when the compiler accepts it. The
# optimised build keeps the default linker, which resolves static libraries
# in command-line order only and so still fails on a dependency a library
# does not declare.
option(KORVEL_USE_LLD "Link the sanitizer builds with lld" ON)
if(KORVEL_USE_LLD AND KORVEL_SANITIZE)
  include(CheckLinkerFlag)
  check_linker_flag(CXX "-fuse-ld=lld" KORVEL_HAVE_LLD)
  if(KORVEL_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()

# Optimised builds and sanitizer builds keep line tables only: back-traces,
# profiles and sanitizer reports still name function, file and line, and the
# heavy template code (Asio, Beast) compiles markedly faster than with full
# debug information. Plain Debug builds keep everything; KORVEL_FULL_DEBUG_INFO=ON
# keeps it everywhere.
option(KORVEL_FULL_DEBUG_INFO "Full debug information in RelWithDebInfo and sanitizer builds" OFF)
if(NOT KORVEL_FULL_DEBUG_INFO)
  if(KORVEL_SANITIZE)
    add_compile_options(-g1)
  else()
    add_compile_options($<$<CONFIG:RelWithDebInfo>:-g1>)
  endif()
endif()

if(KORVEL_SANITIZE)
  add_compile_options(-fsanitize=${KORVEL_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${KORVEL_SANITIZE})
  if(KORVEL_SANITIZE MATCHES "thread")
    # Asio follows every handler's hand-over between threads with a
    # stand-alone fence, which ThreadSanitizer cannot model (and GCC refuses
    # under -fsanitize=thread). The hand-over already goes through the
    # scheduler's mutex, which orders it; without the fence TSan sees exactly
    # that ordering. Set for every target so that all translation units agree.
    add_compile_definitions(BOOST_ASIO_DISABLE_FENCED_BLOCK)
  endif()
endif()

# korvel_target_defaults(<target>): warnings as errors and the src/ include root.
function(korvel_target_defaults target)
  target_compile_options(${target} PRIVATE ${KORVEL_WARNINGS})
endfunction()

# Unity batches: a library's sources parse the same heavy headers (the
# standard library, fmt, nlohmann/json) and instantiate the same templates,
# so compiled eight at a time they build in about a third of the time. Each
# source must stand on its own in a batch: names at namespace scope, the
# anonymous namespace's included, must not clash across the files of a
# library. A source that defines a class with members of its own anonymous
# types stays out of the batches (GCC takes an included source for a header
# and warns), as does one that brings in C headers with macros of their own.
# Single-source targets are left alone.
# KORVEL_UNITY_BUILD=OFF compiles every source alone, as the clang
# configuration does, so that each one is still checked to compile by
# itself.
option(KORVEL_UNITY_BUILD "Compile the project's libraries and tests in unity batches" ON)

# korvel_unity(<target> [BATCH n]): compiles <target> in unity batches.
# The batches are written here rather than by CMake's UNITY_BUILD, which
# includes each source by its absolute path: the batches name their sources
# relative to the top of the tree (on the target's include path), so that a
# batch reads the same in every checkout and the compiler cache serves a
# clone at another path, and the demo's fresh copy, as well. A source marked
# SKIP_UNITY_BUILD_INCLUSION before the call stays a unit of its own.
function(korvel_unity target)
  cmake_parse_arguments(ARG "" "BATCH" "" ${ARGN})
  if(NOT KORVEL_UNITY_BUILD)
    return()
  endif()
  if(NOT ARG_BATCH)
    set(ARG_BATCH 8)
  endif()
  get_target_property(sources ${target} SOURCES)
  get_target_property(source_dir ${target} SOURCE_DIR)
  set(kept "")
  set(batched "")
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir} NORMALIZE OUTPUT_VARIABLE path)
    cmake_path(IS_PREFIX CMAKE_SOURCE_DIR "${path}" NORMALIZE inside)
    get_source_file_property(skip ${source} SKIP_UNITY_BUILD_INCLUSION)
    if(NOT inside OR skip OR NOT path MATCHES "\\.cpp$")
      list(APPEND kept ${source})
    else()
      cmake_path(RELATIVE_PATH path BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
      list(APPEND batched ${relative})
    endif()
  endforeach()
  list(LENGTH batched count)
  if(count LESS 2)
    return()
  endif()
  set(units "")
  set(index 0)
  while(batched)
    set(content "// Sources of ${target} compiled as one unit (cmake/korvel.cmake, korvel_unity).\n")
    foreach(n RANGE 1 ${ARG_BATCH})
      if(NOT batched)
        break()
      endif()
      list(POP_FRONT batched relative)
      string(APPEND content "#include \"${relative}\"\n")
    endforeach()
    set(unit ${CMAKE_CURRENT_BINARY_DIR}/${target}_unity/unity_${index}.cpp)
    file(GENERATE OUTPUT ${unit} CONTENT "${content}")
    list(APPEND units ${unit})
    math(EXPR index "${index} + 1")
  endwhile()
  set_property(TARGET ${target} PROPERTY SOURCES ${kept} ${units})
  target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
endfunction()

# korvel_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A library of one folder of src/; headers are included as "folder/file.h".
function(korvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  korvel_target_defaults(${name})
  korvel_unity(${name})
  set_property(GLOBAL APPEND PROPERTY KORVEL_LIBRARIES ${name})
endfunction()

# korvel_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TIMEOUT s]
#             [SHARDS n])
# One GoogleTest executable registered as one CTest test, or with SHARDS as
# n tests <name>_<i>of<n> that each run every n-th case (GoogleTest's own
# sharding), so that a long suite spreads over a parallel test run. The
# label "concurrency" also puts it into the ThreadSanitizer run.
function(korvel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT;SHARDS" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Test sources parse the same heavy headers (GoogleTest, GoogleMock, JSON)
  # again and again; compiled in batches they build in about half the time.
  korvel_unity(${name})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  korvel_target_defaults(${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(tests "")
  if(ARG_SHARDS AND ARG_SHARDS GREATER 1)
    math(EXPR last "${ARG_SHARDS} - 1")
    foreach(index RANGE ${last})
      math(EXPR number "${index} + 1")
      set(test ${name}_${number}of${ARG_SHARDS})
      add_test(NAME ${test} COMMAND ${name})
      set_tests_properties(${test} PROPERTIES ENVIRONMENT
                           "${ARG_ENV};GTEST_TOTAL_SHARDS=${ARG_SHARDS};GTEST_SHARD_INDEX=${index}")
      list(APPEND tests ${test})
    endforeach()
  else()
    add_test(NAME ${name} COMMAND ${name})
    if(ARG_ENV)
      set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
    endif()
    set(tests ${name})
  endif()
  set_tests_properties(${tests} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${tests} PROPERTIES LABELS "${ARG_LABELS}")
    if("concurrency" IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY KORVEL_CONCURRENCY_TESTS ${name})
    endif()
  endif()
  # The names CTest knows this executable by, for properties set later.
  set(${name}_TESTS ${tests} PARENT_SCOPE)
endfunction()
