# The minimal Beast server bench/ping_wine runs beside the product (Windows builds only), written
# to ${CMAKE_BINARY_DIR}/bench/minimal_server.exe. It shares Boost and the Winsock libraries with
# the product and nothing of its code.
add_executable(minimal_server "${CMAKE_SOURCE_DIR}/bench/minimal_server/minimal_server.cpp")
set_target_properties(minimal_server PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/bench")
target_include_directories(minimal_server SYSTEM PRIVATE "${QEL_BOOST_INCLUDE}")
target_compile_definitions(minimal_server PRIVATE _WIN32_WINNT=0x0601 WINVER=0x0601
                                                  WIN32_LEAN_AND_MEAN NOMINMAX)
target_link_libraries(minimal_server PRIVATE ws2_32 mswsock Threads::Threads)
target_link_options(minimal_server PRIVATE -static -static-libgcc -static-libstdc++ -s)
