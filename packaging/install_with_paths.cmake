# Included at install time (install(CODE) in CMakeLists.txt). Writes the
# files that name paths of the installed tree with the prefix actually
# installed to (cmake --install --prefix, or /usr in the package), so an
# install under /usr/local or /opt/tovrel names its own programs:
#   @BINDIR@       PREFIX/bin, where the tools are
#   @LIBEXECDIR@   PREFIX/libexec, below which with-idle-stdin is
#   @EXAMPLESDIR@  PREFIX/share/doc/tovrel/examples
#   @UNITDIR@      PREFIX/lib/systemd/system
#
# Input, set by the install(CODE) that includes this file:
#   tovrel_files      SOURCE|DESTINATION|NAME|MODE entries: DESTINATION is
#                     relative to the prefix; MODE is "gzip" for a manual
#                     page (compressed as Debian installs them), "program"
#                     for an executable, or "plain"
#   tovrel_bindir, tovrel_libexecdir, tovrel_examplesdir, tovrel_unitdir:
#                     relative to the prefix
#   tovrel_staging    a directory of the build tree for this install
#
# Only these four names are replaced: the files hold other texts between
# @ signs (tovrel@NAME.service, user@host) that must stay as they are.
find_program(tovrel_gzip gzip REQUIRED)
file(REMOVE_RECURSE "${tovrel_staging}")
foreach(entry IN LISTS tovrel_files)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 source)
  list(GET fields 1 destination)
  list(GET fields 2 name)
  list(GET fields 3 mode)
  file(READ "${source}" text)
  string(REPLACE "@BINDIR@" "${CMAKE_INSTALL_PREFIX}/${tovrel_bindir}" text "${text}")
  string(REPLACE "@LIBEXECDIR@" "${CMAKE_INSTALL_PREFIX}/${tovrel_libexecdir}" text "${text}")
  string(REPLACE "@EXAMPLESDIR@" "${CMAKE_INSTALL_PREFIX}/${tovrel_examplesdir}" text "${text}")
  string(REPLACE "@UNITDIR@" "${CMAKE_INSTALL_PREFIX}/${tovrel_unitdir}" text "${text}")
  set(staged "${tovrel_staging}/${destination}/${name}")
  file(WRITE "${staged}" "${text}")
  if(mode STREQUAL "gzip")
    # -n: no name or time stamp in the header, so the package is the same
    # from one build to the next.
    execute_process(COMMAND "${tovrel_gzip}" -9n "${staged}" RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "gzip failed on ${staged}")
    endif()
    set(staged "${staged}.gz")
  endif()
  set(type FILE)
  if(mode STREQUAL "program")
    set(type PROGRAM)
  endif()
  file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${destination}" TYPE ${type} FILES "${staged}")
endforeach()
file(REMOVE_RECURSE "${tovrel_staging}")

# systemd reads system units from the unit folders of /usr and /usr/local
# (and /etc), not from those of other prefixes.
set(unit_folder "${CMAKE_INSTALL_PREFIX}/${tovrel_unitdir}")
if("$ENV{DESTDIR}" STREQUAL "" AND NOT unit_folder MATCHES "^/usr(/local)?/lib/systemd/system$")
  message(STATUS "tovrel: the systemd units in ${unit_folder} are system units, and systemd reads them only "
    "from /usr/lib/systemd/system, /usr/local/lib/systemd/system or /etc/systemd/system: install with "
    "--prefix /usr/local to use them.")
endif()
