# The detection server built for Linux (benchmark and abuse tests).
add_executable(host_server "${CMAKE_SOURCE_DIR}/tools/host_server.cpp")
target_link_libraries(host_server PRIVATE qelcore)
