# Pools of tool instances behind real haproxy with the shipped configuration.
# One pool test at a time: a browser's share of the browser gateway is 256
# instances, and with the browser's and tinyproxy's threads that is hundreds
# of tasks, where a machine may limit them to a few thousand in all.
add_tool_test(pool_test SOURCES pool_test.cpp DEPENDS tovrel tovrel-socks5server
  PROPERTIES TIMEOUT 180 RESOURCE_LOCK tool_pools)
# Running a pool: its server lines from the pool's file, haproxy's
# statistics, and a pool on two machines (network namespaces) losing one.
add_tool_test(pool_ops_test SOURCES pool_ops_test.cpp DEPENDS tovrel-socks5server
  PROPERTIES TIMEOUT 180 RESOURCE_LOCK tool_pools)
