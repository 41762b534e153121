# The SOCKS gateways: both servers as processes, and their shared pass
# in-process.
add_tool_test(socks5_test SOURCES socks5_test.cpp DEPENDS tovrel-socks5server tovrel-socks4server)
target_link_libraries(socks5_test PRIVATE socks5steps socks4steps soaksupport)
add_tool_test(socks4_test SOURCES socks4_test.cpp DEPENDS tovrel-socks4server tovrel-socks5server)
