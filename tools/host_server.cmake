# The detection server built for Linux (benchmark and abuse tests). The C++ runtime is linked in
# statically so the process maps no shared C++ library, which keeps its resident memory small.
add_executable(host_server "${CMAKE_SOURCE_DIR}/tools/host_server.cpp")
target_link_libraries(host_server PRIVATE qelcore)
target_link_options(host_server PRIVATE -static-libstdc++ -static-libgcc)
# Its platform is the host tests' fake (tests/support), so a new platform call is faked once.
target_include_directories(host_server PRIVATE "${CMAKE_SOURCE_DIR}/tests")
