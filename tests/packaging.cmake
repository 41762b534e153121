# Installation, the Debian package, the manual pages and the shipped service
# files. Every check works in a scratch directory of the build tree.
set(packaging_tools tovrel tovrel-socks5server tovrel-socks4server tovrel-dns tovrel-inetd braidel)
set(packaging_script ${CMAKE_CURRENT_SOURCE_DIR}/packaging_test.sh)
set(packaging_scratch ${CMAKE_BINARY_DIR}/packaging-tests)
set(packaging_tree ${packaging_scratch}/install)
set(packaging_debdir ${packaging_scratch}/deb)

# The installed tree: cmake --install into a scratch prefix, once.
add_test(NAME packaging_install
  COMMAND bash ${packaging_script} install ${CMAKE_BINARY_DIR} ${packaging_tree})
set_tests_properties(packaging_install PROPERTIES FIXTURES_SETUP packaging_tree TIMEOUT 120)

add_test(NAME packaging_layout COMMAND bash ${packaging_script} layout ${packaging_tree})
add_test(NAME packaging_units_verify COMMAND bash ${packaging_script} units ${packaging_tree})
set_tests_properties(packaging_layout packaging_units_verify PROPERTIES
  FIXTURES_REQUIRED packaging_tree TIMEOUT 60 SKIP_RETURN_CODE 77)

# The Debian package: cpack -G DEB, unpacked with dpkg -x, once.
add_test(NAME packaging_deb
  COMMAND bash ${packaging_script} deb ${CMAKE_BINARY_DIR} ${packaging_debdir})
set_tests_properties(packaging_deb PROPERTIES FIXTURES_SETUP packaging_deb TIMEOUT 300)
add_test(NAME packaging_lintian COMMAND bash ${packaging_script} lintian ${packaging_debdir})
set_tests_properties(packaging_lintian PROPERTIES
  FIXTURES_REQUIRED packaging_deb TIMEOUT 300 SKIP_RETURN_CODE 77)

foreach(tool IN LISTS packaging_tools)
  add_test(NAME packaging_installed_${tool}
    COMMAND bash ${packaging_script} installed ${packaging_tree} ${tool})
  set_tests_properties(packaging_installed_${tool} PROPERTIES FIXTURES_REQUIRED packaging_tree TIMEOUT 60)
  add_test(NAME packaging_deb_${tool}
    COMMAND bash ${packaging_script} deb-tool ${packaging_debdir} ${tool})
  set_tests_properties(packaging_deb_${tool} PROPERTIES FIXTURES_REQUIRED packaging_deb TIMEOUT 60)
  add_test(NAME packaging_man_${tool}
    COMMAND bash ${packaging_script} man ${TOVREL_MAN_DIR}/${tool}.1)
  set_tests_properties(packaging_man_${tool} PROPERTIES TIMEOUT 60)
endforeach()

# The shipped units started the way the platform starts them, with traffic.
add_tool_test(packaging_service_test
  SOURCES packaging_service_test.cpp
  PROPERTIES FIXTURES_REQUIRED packaging_tree)
target_compile_definitions(packaging_service_test PRIVATE
  PACKAGING_TREE="${packaging_tree}")

# /etc/tovrel's files read alike by systemd and sh, and the pool run under a
# real systemd (a user manager) and without one (tovrel-pool-run).
add_test(NAME packaging_conf_files
  COMMAND bash ${CMAKE_CURRENT_SOURCE_DIR}/packaging_conf_test.sh ${packaging_tree})
set_tests_properties(packaging_conf_files PROPERTIES
  FIXTURES_REQUIRED packaging_tree TIMEOUT 120 SKIP_RETURN_CODE 77)
