# The README's recipes, each run as the README writes it on machines of its
# own (network namespaces and overlays; root only), with the Debian package
# of this tree, through squid with Debian's stock rules and the README's
# lines for them; the pools and the DNS relay also as the README runs them
# without systemd.
set(recipes_script ${CMAKE_CURRENT_SOURCE_DIR}/recipes_test.sh)
set(recipes_readme ${PROJECT_SOURCE_DIR}/README.md)
foreach(case
    "proxy-check" "ssh" "browser-pool" "team-pool" "dns" "password-basic" "password-ntlm"
    "browser-pool|browser-pool-without-systemd" "team-pool|browser-pool-without-systemd"
    "dns|dns-without-systemd")
  string(REPLACE "|" ";" words "${case}")
  list(GET words 0 recipe)
  list(LENGTH words count)
  set(name recipe_${recipe})
  set(instead)
  if(count GREATER 1)
    list(GET words 1 instead)
    set(name ${name}_without_systemd)
  endif()
  add_test(NAME ${name}
    COMMAND bash ${recipes_script} ${recipes_readme} ${CMAKE_BINARY_DIR}/packaging-tests/deb ${recipe} ${instead})
  set_tests_properties(${name} PROPERTIES
    FIXTURES_REQUIRED packaging_deb TIMEOUT 300 SKIP_RETURN_CODE 77)
endforeach()
