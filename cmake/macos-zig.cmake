# Cross build for macOS on Linux with zig's clang, which brings libc++ and the macOS system
# headers and libSystem stubs. scripts/macos/build writes the compiler wrappers and passes:
#   KAVO_MACOS_ARCH      aarch64 or x86_64
#   KAVO_MACOS_MIN       the oldest macOS the binaries are built for, e.g. 11.0
#   KAVO_MACOS_WRAPPERS  the folder with the wrappers cc, c++, ar and ranlib
#   KAVO_MACOS_PREFIX    where utf8proc for this architecture is installed
#   KAVO_MACOS_PATH_MAP  the -ffile-prefix-map options that keep build paths out of the binaries
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION ${KAVO_MACOS_MIN})
if(KAVO_MACOS_ARCH STREQUAL "aarch64")
  set(CMAKE_SYSTEM_PROCESSOR arm64)
else()
  set(CMAKE_SYSTEM_PROCESSOR ${KAVO_MACOS_ARCH})
endif()

set(CMAKE_C_COMPILER ${KAVO_MACOS_WRAPPERS}/cc)
set(CMAKE_CXX_COMPILER ${KAVO_MACOS_WRAPPERS}/c++)
set(CMAKE_AR ${KAVO_MACOS_WRAPPERS}/ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KAVO_MACOS_WRAPPERS}/ranlib CACHE FILEPATH "")
# CMake's Darwin rules would otherwise look for an SDK with xcrun and pass -arch and -isysroot;
# zig's target picks the architecture and carries its own headers.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
# Apple's compiler refuses what the oldest supported macOS lacks in its libc++ (std::to_chars for
# doubles, for one); zig turns these checks off by default, so they are turned back on here.
# These are the whole compiler flags of the Mac build: a -DCMAKE_CXX_FLAGS would replace them,
# which is why scripts/macos/build takes none.
set(CMAKE_C_FLAGS_INIT "${KAVO_MACOS_PATH_MAP}")
set(CMAKE_CXX_FLAGS_INIT "-U_LIBCPP_HAS_NO_VENDOR_AVAILABILITY_ANNOTATIONS ${KAVO_MACOS_PATH_MAP}")

set(CMAKE_FIND_ROOT_PATH ${KAVO_MACOS_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
