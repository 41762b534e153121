# Pools of tool instances behind real haproxy with the shipped configuration.
add_tool_test(pool_test SOURCES pool_test.cpp DEPENDS tovrel tovrel-socks5server PROPERTIES TIMEOUT 180)
# Running a pool: its server lines from the pool's file, haproxy's
# statistics, and a pool on two machines (network namespaces) losing one.
add_tool_test(pool_ops_test SOURCES pool_ops_test.cpp DEPENDS tovrel-socks5server PROPERTIES TIMEOUT 180)
