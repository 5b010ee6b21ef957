# The start-up benchmark and its reference, a minimal WebKitGTK program of our own; run by
# bench/run-startup-bench.
add_executable(brenvo_bench_minimal_webview "${CMAKE_SOURCE_DIR}/bench/minimal_webview.cpp")
target_link_libraries(brenvo_bench_minimal_webview PRIVATE PkgConfig::WEBKITGTK)

add_executable(brenvo_startup_bench "${CMAKE_SOURCE_DIR}/bench/startup_bench.cpp")
target_include_directories(brenvo_startup_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(brenvo_startup_bench PRIVATE brenvo_runtime_archive brenvo_core X11::X11 X11::Xext)
target_compile_options(brenvo_startup_bench PRIVATE -Wall -Wextra)
