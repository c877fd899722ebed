# Debian's arm64: aarch64-linux-gnu.
set(tessrez_triple aarch64-linux-gnu)
set(tessrez_processor aarch64)
set(tessrez_qemu qemu-aarch64) # runs the programs in the tests
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
