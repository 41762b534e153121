# Pools of tool instances behind real haproxy with the shipped configuration.
add_tool_test(pool_test SOURCES pool_test.cpp DEPENDS tovrel tovrel-socks5server PROPERTIES TIMEOUT 180)
