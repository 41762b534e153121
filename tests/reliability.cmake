# Reliability: the fuzz corpora replayed as ordinary tests (the normal
# compiler, no libFuzzer), the soak runs, the fault table and the request
# integrity checks. The large soak carries the label "soak" and is left to
# scripts/soak.
set(FUZZ_DIR ${PROJECT_SOURCE_DIR}/fuzz)

# add_corpus_replay(TARGET [SOURCES...] LIBRARIES...): replays
# fuzz/corpus/TARGET and fuzz/regressions/TARGET through the target's
# LLVMFuzzerTestOneInput, built from fuzz/TARGET.cpp and the SOURCES named.
function(add_corpus_replay target)
  cmake_parse_arguments(REPLAY "" "" "SOURCES;LIBRARIES" ${ARGN})
  list(TRANSFORM REPLAY_SOURCES PREPEND ${FUZZ_DIR}/)
  add_executable(${target}_replay ${FUZZ_DIR}/${target}.cpp ${REPLAY_SOURCES} ${FUZZ_DIR}/replay_main.cpp)
  target_include_directories(${target}_replay PRIVATE ${FUZZ_DIR})
  target_link_libraries(${target}_replay PRIVATE ${REPLAY_LIBRARIES})
  set(inputs ${FUZZ_DIR}/corpus/${target})
  if(EXISTS ${FUZZ_DIR}/regressions/${target})
    list(APPEND inputs ${FUZZ_DIR}/regressions/${target})
  endif()
  add_test(NAME FuzzCorpus.${target} COMMAND ${target}_replay ${inputs})
  set_tests_properties(FuzzCorpus.${target} PROPERTIES TIMEOUT 120)
endfunction()

add_corpus_replay(proxy_reply_fuzzer SOURCES in_process_streams.cpp LIBRARIES tunnel)
add_corpus_replay(socks5_request_fuzzer SOURCES staged_proxy.cpp in_process_streams.cpp LIBRARIES socks5steps)
add_corpus_replay(socks4_request_fuzzer SOURCES staged_proxy.cpp in_process_streams.cpp LIBRARIES socks4steps)
add_corpus_replay(dns_framing_fuzzer SOURCES staged_proxy.cpp in_process_streams.cpp LIBRARIES dnsrelay)
add_corpus_replay(dns_message_fuzzer LIBRARIES dnsmessage)
add_corpus_replay(dns_answer_fuzzer LIBRARIES dnsmessage)

# Soak: a small run in the default suite, the large one behind the label.
set(RELAYING_TOOLS tovrel tovrel-socks5server tovrel-socks4server tovrel-inetd braidel)
add_library(soaksupport STATIC soak_support.cpp)
target_link_libraries(soaksupport PUBLIC testsupport GTest::gtest)
add_tool_test(soak_test SOURCES soak_test.cpp DEPENDS ${RELAYING_TOOLS} PROPERTIES TIMEOUT 120)
target_link_libraries(soak_test PRIVATE soaksupport)
add_tool_test(soak_large_test SOURCES soak_test.cpp DEPENDS ${RELAYING_TOOLS}
  PROPERTIES TIMEOUT 1500 LABELS soak)
target_compile_definitions(soak_large_test PRIVATE SOAK_LARGE)
target_link_libraries(soak_large_test PRIVATE soaksupport)

# The fault table, against every relaying tool that can meet each fault.
add_tool_test(faults_test SOURCES faults_test.cpp DEPENDS ${RELAYING_TOOLS} PROPERTIES TIMEOUT 180)
target_link_libraries(faults_test PRIVATE soaksupport)
add_tool_test(faults_long_test SOURCES faults_test.cpp DEPENDS ${RELAYING_TOOLS} PROPERTIES TIMEOUT 600 LABELS soak)
target_compile_definitions(faults_long_test PRIVATE FAULTS_LONG)
target_link_libraries(faults_long_test PRIVATE soaksupport)

# tovrel-dns soak: in namespaces of its own, like the DNS tests.
add_tool_test(soak_dns_test SOURCES soak_dns_test.cpp dns_fixture.cpp DEPENDS tovrel-dns
  PROPERTIES TIMEOUT 300)
target_link_libraries(soak_dns_test PRIVATE soaksupport)
add_tool_test(soak_dns_large_test SOURCES soak_dns_test.cpp dns_fixture.cpp DEPENDS tovrel-dns
  PROPERTIES TIMEOUT 900 LABELS soak)
target_compile_definitions(soak_dns_large_test PRIVATE SOAK_LARGE)
target_link_libraries(soak_dns_large_test PRIVATE soaksupport)
add_tool_test(faults_dns_test SOURCES faults_dns_test.cpp dns_fixture.cpp DEPENDS tovrel-dns
  PROPERTIES TIMEOUT 120)
target_link_libraries(faults_dns_test PRIVATE soaksupport)

# The CONNECT request through every entry point.
add_tool_test(faults_request_test SOURCES faults_request_test.cpp
  DEPENDS tovrel tovrel-socks5server tovrel-socks4server tovrel-inetd tovrel-dns PROPERTIES TIMEOUT 120)
target_link_libraries(faults_request_test PRIVATE soaksupport)

# Library faults.
add_tool_test(faults_lib_test SOURCES faults_lib_test.cpp)

# Hostile or careless peers against every listening tool.
add_tool_test(hostile_test SOURCES hostile_test.cpp DEPENDS ${RELAYING_TOOLS} PROPERTIES TIMEOUT 120)
target_link_libraries(hostile_test PRIVATE soaksupport)

# What a slow reader, a zero-window reader and a stalled CONNECT cost the
# other clients; each case prints its figures ("limits under load: ...").
add_tool_test(load_limits_test SOURCES load_limits_test.cpp DEPENDS tovrel tovrel-socks5server PROPERTIES TIMEOUT 300)
target_link_libraries(load_limits_test PRIVATE soaksupport)
add_tool_test(load_limits_long_test SOURCES load_limits_test.cpp DEPENDS tovrel
  PROPERTIES TIMEOUT 600 LABELS soak)
target_compile_definitions(load_limits_long_test PRIVATE LOAD_LIMITS_LONG)
target_link_libraries(load_limits_long_test PRIVATE soaksupport)

# The fuzz targets' in-process streams against kernel sockets.
add_tool_test(stream_model_test SOURCES stream_model_test.cpp ${FUZZ_DIR}/in_process_streams.cpp)
target_include_directories(stream_model_test PRIVATE ${FUZZ_DIR})

# One client's broken or refused CONNECT exchange, against every tool that
# speaks to the proxy.
add_tool_test(proxy_failures_test SOURCES proxy_failures_test.cpp
  DEPENDS tovrel tovrel-socks5server tovrel-socks4server tovrel-inetd PROPERTIES TIMEOUT 120)
target_link_libraries(proxy_failures_test PRIVATE soaksupport)
