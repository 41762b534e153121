# tovrel-inetd: texts and statuses through the fake proxy, the half-close,
# and its real uses under openbsd-inetd and as OpenSSH's ProxyCommand.
add_tool_test(inetd_test SOURCES inetd_test.cpp DEPENDS tovrel-inetd)
