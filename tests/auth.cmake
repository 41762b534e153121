# The tools through proxies that ask for credentials: the shipped local squid
# and cntlm (contrib/squid, contrib/cntlm) in front of real squids asking
# for Basic and NTLM authentication, and the 407 without them.
add_tool_test(auth_proxy_test SOURCES auth_proxy_test.cpp
  DEPENDS tovrel tovrel-socks5server tovrel-socks4server tovrel-inetd tovrel-dns PROPERTIES TIMEOUT 120)
