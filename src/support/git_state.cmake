# Records the source revision state of the checkout for the build constants:
#   cmake -DSOURCE_DIR=<top of the sources> -DOUTPUT=<state file> -P git_state.cmake
# The state file holds "release=", "commit=", "dirty=" and "checkout=" lines.
# It is rewritten only when the state changed, so that everything built from
# it stays up to date without work when nothing was committed or edited.
# Outside a git checkout (a source archive, or sources nested in another
# repository) every value is empty.

set(release "")
set(commit "")
set(dirty "")
set(checkout "")

find_program(KORVEL_GIT git)
if(KORVEL_GIT)
  execute_process(COMMAND ${KORVEL_GIT} -C ${SOURCE_DIR} rev-parse --show-toplevel
    OUTPUT_VARIABLE toplevel RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  file(REAL_PATH "${SOURCE_DIR}" source_real)
  if(rc EQUAL 0 AND NOT toplevel STREQUAL "")
    file(REAL_PATH "${toplevel}" toplevel_real)
  else()
    set(toplevel_real "")
  endif()
  if(toplevel_real STREQUAL source_real)
    set(checkout "yes")
    execute_process(COMMAND ${KORVEL_GIT} -C ${SOURCE_DIR} rev-parse --verify -q HEAD
      OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    execute_process(COMMAND ${KORVEL_GIT} -C ${SOURCE_DIR} describe --tags --exact-match
      OUTPUT_VARIABLE release RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(release "")
    endif()
    # No optional locks: the status must not write the index while another
    # git command of the developer holds it.
    execute_process(COMMAND ${KORVEL_GIT} --no-optional-locks -C ${SOURCE_DIR} status --porcelain
      OUTPUT_VARIABLE changes RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND NOT changes STREQUAL "")
      set(dirty "dirty")
    endif()
  endif()
endif()

set(state "release=${release}\ncommit=${commit}\ndirty=${dirty}\ncheckout=${checkout}\n")
set(previous "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" previous)
endif()
if(NOT previous STREQUAL state)
  file(WRITE "${OUTPUT}" "${state}")
endif()
