# Cross-compiles tessrez for another Debian architecture with Debian's cross compiler. The
# including file sets tessrez_triple (the GNU triple) and tessrez_processor.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${tessrez_processor})

find_program(CMAKE_CXX_COMPILER ${tessrez_triple}-g++)
if(NOT CMAKE_CXX_COMPILER)
  string(REPLACE "_" "-" package ${tessrez_triple})
  message(FATAL_ERROR "${tessrez_triple}-g++ is missing: apt-get install -y g++-${package}")
endif()

set(CMAKE_FIND_ROOT_PATH /usr/${tessrez_triple})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Linked statically, so that qemu-user runs the programs without the architecture's C library
# installed as a root of its own.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
