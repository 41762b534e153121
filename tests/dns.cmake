# The DNS relay. Every test that starts tovrel-dns runs it on port 53 of
# network and mount namespaces of its own, so they run at once like any.
add_tool_test(dns_test SOURCES dns_test.cpp dns_fixture.cpp DEPENDS tovrel-dns)
# The answers the relay builds itself, for hostile questions, each parsed by
# dnspython.
add_tool_test(dns_own_answers_test SOURCES dns_own_answers_test.cpp dns_fixture.cpp DEPENDS tovrel-dns)
target_compile_definitions(dns_own_answers_test PRIVATE
  DNS_PARSE_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/dns_parse_answers.py")
# As a network's resolver: resolv.conf pointing at it, SERVFAIL, TIME_WAIT.
add_tool_test(dns_resolver_test SOURCES dns_resolver_test.cpp dns_fixture.cpp DEPENDS tovrel-dns)

# The relay's query times next to the proxy's own (run by hand, as root).
add_executable(dns-bench dns_bench.cpp dns_fixture.cpp)
target_link_libraries(dns-bench PRIVATE testsupport GTest::gtest)
add_dependencies(dns-bench tovrel-dns)

# What the relay reads inside a message; no process, no port.
add_tool_test(dns_message_test SOURCES dns_message_test.cpp)
target_link_libraries(dns_message_test PRIVATE dnsmessage)
