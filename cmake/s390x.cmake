# Debian's s390x: s390x-linux-gnu.
set(tessrez_triple s390x-linux-gnu)
set(tessrez_processor s390x)
set(tessrez_qemu qemu-s390x) # runs the programs in the tests
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
