# Debian's armhf: arm-linux-gnueabihf.
set(tessrez_triple arm-linux-gnueabihf)
set(tessrez_processor arm)
set(tessrez_qemu qemu-arm) # runs the programs in the tests
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
