# Cross-building for 64-bit Windows with Debian's mingw-w64 (posix threads, for std::thread and the
# C++20 library) against the Qt built for it (scripts/windows/build unpacks it).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)

set(LUMIVANE_QT_PREFIX "/opt/lumivane-win64" CACHE PATH "Qt for x86_64-w64-mingw32")
# Qt's packages are found in its prefix, everything else in the mingw sysroot; build tools (moc,
# qmlcachegen, rcc) come from the host's Qt of the same version.
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32 ${LUMIVANE_QT_PREFIX})
set(CMAKE_PREFIX_PATH ${LUMIVANE_QT_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(QT_HOST_PATH /usr CACHE PATH "")
set(QT_HOST_PATH_CMAKE_DIR /usr/lib/x86_64-linux-gnu/cmake CACHE PATH "")
