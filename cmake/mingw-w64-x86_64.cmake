# Cross-building the Windows program with mingw-w64 (64-bit, posix threads).
#
# Everything is linked with -static, so no mingw runtime DLL (libstdc++, libgcc, winpthread) has to
# ship beside the program; each DLL then carries its own copy of the C++ runtime, which is why no
# exception, allocation or mutex crosses a module boundary.
#
# The Windows-only inputs (SQLite, GoogleTest) are built by scripts/setup.d/windows.sh into
# build/windows-deps, which is searched first. Tests run under Wine (CMAKE_CROSSCOMPILING_EMULATOR).

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(QUILLMEND_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${QUILLMEND_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QUILLMEND_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${QUILLMEND_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${QUILLMEND_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "archiver")
set(CMAKE_RANLIB ${QUILLMEND_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "ranlib")

get_filename_component(QUILLMEND_WINDOWS_DEPS "${CMAKE_CURRENT_LIST_DIR}/../build/windows-deps" ABSOLUTE)
set(QUILLMEND_WINDOWS_DEPS "${QUILLMEND_WINDOWS_DEPS}" CACHE PATH "Prefix of the cross-built SQLite and GoogleTest")

# The compiler finds its own headers and libraries; find_* look into the cross-built prefix only.
set(CMAKE_FIND_ROOT_PATH "${QUILLMEND_WINDOWS_DEPS}")
set(CMAKE_PREFIX_PATH "${QUILLMEND_WINDOWS_DEPS}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Header-only libraries copied from the system (stb) are found there too.
set(CMAKE_C_STANDARD_INCLUDE_DIRECTORIES "${QUILLMEND_WINDOWS_DEPS}/include")
set(CMAKE_CXX_STANDARD_INCLUDE_DIRECTORIES "${QUILLMEND_WINDOWS_DEPS}/include")

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")


find_program(QUILLMEND_WINE NAMES wine)
if(QUILLMEND_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${QUILLMEND_WINE}")
endif()
