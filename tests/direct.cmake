# braidel: texts and flush points, ten clients and ten curls at once, slot
# rules, and failures that end one client's connection only.
add_tool_test(braidel_test SOURCES braidel_test.cpp DEPENDS braidel)
