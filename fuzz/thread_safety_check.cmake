# cmake -DCOMPILER=... -DSOURCE=... -DINCLUDE=... -P thread_safety_check.cmake
# Compiles SOURCE with the thread-safety analysis and checks that clang
# reports exactly the lines marked "violation".
file(STRINGS ${SOURCE} lines)
set(expected "")
set(number 0)
foreach(line IN LISTS lines)
  math(EXPR number "${number} + 1")
  if(line MATCHES "// violation")
    list(APPEND expected ${number})
  endif()
endforeach()

execute_process(COMMAND ${COMPILER} -std=c++2b -U__cpp_concepts -D__cpp_concepts=202002L -fsyntax-only
                        -Wthread-safety -I${INCLUDE} ${SOURCE}
                ERROR_VARIABLE diagnostics OUTPUT_VARIABLE ignored RESULT_VARIABLE result)
string(REGEX MATCHALL "thread_safety_probe.cpp:[0-9]+:[0-9]+: warning: [^\n]*\\[-Wthread-safety[^\n]*" reports
             "${diagnostics}")
set(reported "")
foreach(report IN LISTS reports)
  string(REGEX REPLACE "^thread_safety_probe.cpp:([0-9]+):.*" "\\1" at "${report}")
  list(APPEND reported ${at})
endforeach()
list(REMOVE_DUPLICATES reported)
list(SORT reported COMPARE NATURAL)
if(NOT result EQUAL 0 OR NOT reported STREQUAL expected)
  message(FATAL_ERROR "expected thread-safety reports on lines ${expected}, got ${reported}\n${diagnostics}")
endif()
message(STATUS "thread-safety reports on lines ${reported}, as expected")
