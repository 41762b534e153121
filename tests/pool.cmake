# Pools of tool instances behind real haproxy with the shipped configuration.
add_tool_test(pool_test SOURCES pool_test.cpp DEPENDS tovrel tovrel-socks5server PROPERTIES TIMEOUT 180)
# Real browsers load a page through the pool (bench/page_load.cpp).
target_link_libraries(pool_test PRIVATE pageload)
