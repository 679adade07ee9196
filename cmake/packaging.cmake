# Installation and the Debian package (cpack -G DEB in the build directory):
# the korvel binary, its systemd unit, a manual page made from its help
# texts, and /etc/korvel and /var/log/korvel created 0700.

# A tag "v1.2.3" on the commit gives 1.2.3; otherwise a version that sorts
# before every release and after older snapshots: 0~git<commit time>.<commit>.
set(KORVEL_PACKAGE_VERSION "0~dev")
find_program(KORVEL_GIT_FOR_PACKAGE git)
if(KORVEL_GIT_FOR_PACKAGE)
  execute_process(COMMAND ${KORVEL_GIT_FOR_PACKAGE} -C ${CMAKE_SOURCE_DIR} describe --tags --exact-match --match "v[0-9]*"
    OUTPUT_VARIABLE tag RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND tag MATCHES "^v([0-9][0-9A-Za-z.+~]*)$")
    set(KORVEL_PACKAGE_VERSION "${CMAKE_MATCH_1}")
  else()
    execute_process(COMMAND ${KORVEL_GIT_FOR_PACKAGE} -C ${CMAKE_SOURCE_DIR} log -1 --format=%cd.%h
      --date=format-local:%Y%m%d%H%M%S
      OUTPUT_VARIABLE snapshot RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc EQUAL 0 AND snapshot MATCHES "^[0-9]+\\.[0-9a-f]+$")
      set(KORVEL_PACKAGE_VERSION "0~git${snapshot}")
    endif()
  endif()
endif()

# A package installs under /usr; so does `cmake --install` unless told.
if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT)
  set(CMAKE_INSTALL_PREFIX /usr CACHE PATH "Installation prefix" FORCE)
endif()

install(TARGETS korvel RUNTIME DESTINATION bin)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/korvel.service DESTINATION /lib/systemd/system)
install(DIRECTORY DESTINATION /etc/korvel DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
install(DIRECTORY DESTINATION /var/log/korvel DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)

# The manual page runs the binary: not in sanitizer or fuzzing builds, which
# are never packaged.
if(NOT KORVEL_SANITIZE AND NOT KORVEL_FUZZ)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/korvel.1.gz
    COMMAND ${CMAKE_SOURCE_DIR}/packaging/manpage.sh $<TARGET_FILE:korvel> ${CMAKE_BINARY_DIR}/korvel.1.gz
            ${KORVEL_PACKAGE_VERSION}
    DEPENDS korvel ${CMAKE_SOURCE_DIR}/packaging/manpage.sh
    COMMENT "Writing the korvel(1) manual page from the help texts")
  add_custom_target(korvel_manpage ALL DEPENDS ${CMAKE_BINARY_DIR}/korvel.1.gz)
  install(FILES ${CMAKE_BINARY_DIR}/korvel.1.gz DESTINATION share/man/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvel)
set(CPACK_PACKAGE_VERSION "${KORVEL_PACKAGE_VERSION}")
set(CPACK_PACKAGE_CONTACT "Korvel Agent developers <korvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Korvel Agent: print jobs from Korvel Central to label and marker printers")
# The unit and the two directories have absolute destinations.
set(CPACK_SET_DESTDIR ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded at run time (dlopen), so the library scan does not see them.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libcurl4 (>= 7.88), libsecret-1-0")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "gnome-keyring")
include(CPack)
