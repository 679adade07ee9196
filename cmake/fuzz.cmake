# KORVEL_FUZZ: the clang configuration (e.g. -DCMAKE_CXX_COMPILER=clang++-16).
# Every library is compiled with clang's thread-safety analysis as an error;
# those the fuzz targets link are instrumented for libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer, the others only checked
# (see fuzz/CMakeLists.txt). fuzz/ adds the fuzz targets, registered as tests
# labelled "fuzz". The product itself is built with g++.
option(KORVEL_FUZZ "Build the fuzz targets and check the thread annotations (clang)" OFF)
set(KORVEL_FUZZ_SECONDS 10 CACHE STRING "How long each fuzz test runs")

if(KORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KORVEL_FUZZ needs clang as the C++ compiler (e.g. -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  if(KORVEL_SANITIZE)
    message(FATAL_ERROR "KORVEL_FUZZ brings its own sanitizers; leave KORVEL_SANITIZE empty")
  endif()
  list(APPEND KORVEL_WARNINGS -Wthread-safety)
  # Whatever the build type: fuzzing wants light optimisation, and line
  # tables are all a crash report needs (they compile far faster than -g).
  foreach(config DEBUG RELEASE RELWITHDEBINFO MINSIZEREL)
    set(CMAKE_CXX_FLAGS_${config} "-O1 -gline-tables-only")
    set(CMAKE_C_FLAGS_${config} "-O1 -gline-tables-only")
  endforeach()
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsanitize=fuzzer-no-link,address,undefined>
                      $<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize-recover=all> -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
  # libstdc++ 12 offers <expected> only when __cpp_concepts announces the
  # final C++20 concepts (conditionally trivial special members), which
  # clang implements since 16 but announces only from 19 on.
  if(CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 16 AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 19)
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-U__cpp_concepts> $<$<COMPILE_LANGUAGE:CXX>:-D__cpp_concepts=202002L>)
  endif()
endif()
