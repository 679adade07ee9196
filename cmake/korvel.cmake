# Shared settings for the project's own targets.

set(KORVEL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror)
# GCC 12 reports impossible overlaps inside std::string's own copies once
# -O3 inlines them (GCC bug 105329); the warning says nothing about our code.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KORVEL_WARNINGS -Wno-restrict)
endif()

include(${CMAKE_CURRENT_LIST_DIR}/fuzz.cmake)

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

# korvel_library(<name> SOURCES ... [DEPS ...] [PRIVATE_DEPS ...])
# A library of one folder of src/; headers are included as "folder/file.h".
function(korvel_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  korvel_target_defaults(${name})
  set_property(GLOBAL APPEND PROPERTY KORVEL_LIBRARIES ${name})
endfunction()

# korvel_test(<name> SOURCES ... [LIBS ...] [LABELS ...] [ENV ...] [TIMEOUT s])
# One GoogleTest executable registered as one CTest test. The label
# "concurrency" also puts it into the ThreadSanitizer run.
function(korvel_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  # Test sources parse the same heavy headers (GoogleTest, GoogleMock, JSON)
  # again and again; compiled in batches they build in about half the time.
  set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  korvel_target_defaults(${name})
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
    if("concurrency" IN_LIST ARG_LABELS)
      set_property(GLOBAL APPEND PROPERTY KORVEL_CONCURRENCY_TESTS ${name})
    endif()
  endif()
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()
