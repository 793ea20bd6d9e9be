# serial_bench: throughput and CPU cost of the serial component through a
# pseudo-terminal (not a test; run by hand: build/bench/serial_bench [MB]).
add_executable(serial_bench ${CMAKE_CURRENT_LIST_DIR}/serial_bench.cpp)
target_link_libraries(serial_bench PRIVATE platform util)
