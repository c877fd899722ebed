# Debian's i386: i686-linux-gnu.
set(tessrez_triple i686-linux-gnu)
set(tessrez_processor i686)
set(tessrez_qemu qemu-i386) # runs the programs in the tests
include(${CMAKE_CURRENT_LIST_DIR}/linux-cross.cmake)
