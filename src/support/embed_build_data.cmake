# korvel_embed_build_data(<target>)
#
# Compiles the build constants and the bill of materials into <target>.
# The bill of materials lists the Debian packages of the libraries the
# executable loads, so it can only be made after linking; and it must be
# inside the executable. The target is therefore linked twice:
#
#   1. <target>_nosbom: the same sources, libraries and options, without the
#      generated sources. korvel_sbomgen runs ldd on it; it finds the names of
#      the libraries the program opens at run time (dlopen) among the strings
#      of its read-only data, resolves each as the dynamic loader does and
#      runs ldd on it for its own chain (libcurl with gnutls, krb5, ldap...;
#      libsecret with GLib); it resolves every library to its package
#      (dpkg-query -S / -W), reads the copyright files and
#      writes <target>_sbom.cpp, which registers the CycloneDX document and
#      the license texts as the embedded tree. The source is rewritten only
#      when its content changes, so an unchanged package list costs no
#      recompilation.
#   2. <target>: the same link plus the two generated sources. They reference
#      only our own registration functions, which the command code already
#      links, so they add no library. A later step may defer some libraries
#      to first use (dlopen), which removes them from what <target> loads at
#      start but not from what it uses: the intermediate links them directly,
#      so they stay in the bill of materials with their own dependencies.
#      A post-link check (korvel_sbomgen verify) fails the build if <target>
#      loads, at start or by opening a library at run time, any library the
#      intermediate does not.
#
# The build constants come from git_state.cmake, run at configure time and
# again on every build (cheap; it rewrites its state file only when the
# revision, tag or local-change state differs), and from the link time: the
# small <target>_build_constants.cpp is regenerated whenever the state
# changes or the intermediate executable is relinked, and it is the only
# source recompiled for that.
#
# Call it after the target's sources and libraries are complete, and before
# any step that defers the loading of libraries.

function(korvel_embed_build_data target)
  set(support_dir ${CMAKE_SOURCE_DIR}/src/support)
  set(intermediate ${target}_nosbom)
  set(gen_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_embedded)
  file(MAKE_DIRECTORY ${gen_dir})

  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(absolute_sources)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${source_dir})
    list(APPEND absolute_sources ${source})
  endforeach()
  add_executable(${intermediate} ${absolute_sources})
  foreach(property LINK_LIBRARIES INCLUDE_DIRECTORIES COMPILE_DEFINITIONS COMPILE_OPTIONS
                   COMPILE_FEATURES LINK_OPTIONS LINK_DIRECTORIES CXX_STANDARD)
    get_target_property(value ${target} ${property})
    if(value)
      set_property(TARGET ${intermediate} PROPERTY ${property} "${value}")
    endif()
  endforeach()

  set(state ${gen_dir}/git_state.txt)
  set(state_command ${CMAKE_COMMAND} -DSOURCE_DIR=${CMAKE_SOURCE_DIR} -DOUTPUT=${state}
      -P ${support_dir}/git_state.cmake)
  execute_process(COMMAND ${state_command})
  add_custom_target(${target}_git_state
    COMMAND ${state_command}
    BYPRODUCTS ${state}
    VERBATIM)

  set(constants_source ${gen_dir}/${target}_build_constants.cpp)
  add_custom_command(OUTPUT ${constants_source}
    COMMAND korvel_sbomgen constants --state ${state} --source ${constants_source}
    DEPENDS ${state} ${intermediate} korvel_sbomgen
    COMMENT "Recording the build constants of ${target}"
    VERBATIM)

  set(sbom_source ${gen_dir}/${target}_sbom.cpp)
  set(inputs ${intermediate} korvel_sbomgen)
  # A package upgrade changes versions and texts without any relink.
  if(EXISTS /var/lib/dpkg/status)
    list(APPEND inputs /var/lib/dpkg/status)
  endif()
  add_custom_command(OUTPUT ${sbom_source} ${gen_dir}/sbom.json
    COMMAND korvel_sbomgen generate --binary $<TARGET_FILE:${intermediate}>
            --source ${sbom_source} --json ${gen_dir}/sbom.json
    DEPENDS ${inputs}
    COMMENT "Generating the bill of materials of ${target}"
    VERBATIM)

  target_sources(${target} PRIVATE ${constants_source} ${sbom_source})
  add_dependencies(${target} ${target}_git_state)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND korvel_sbomgen verify --binary $<TARGET_FILE:${target}>
            --reference $<TARGET_FILE:${intermediate}>
    VERBATIM)
endfunction()
