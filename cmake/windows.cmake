# The tree for 64-bit Windows (cross-built with cmake/mingw-w64.cmake by scripts/windows/build): the
# UI engine, the application module, the Win32 host and the tests that run under Wine. The Linux
# host, the tunnel daemon, the development backend and packaging have no Windows form.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Qml Quick QuickControls2 Network Svg Test)
find_package(QCoro6 REQUIRED COMPONENTS Core Network Qml)

# nlohmann/json is header-only, so Debian's headers serve the target too; they are reached through
# a folder of their own so that no other header of the build machine lands on the include path.
set(lumivane_json_include ${CMAKE_BINARY_DIR}/json-include)
file(MAKE_DIRECTORY ${lumivane_json_include})
file(CREATE_LINK /usr/include/nlohmann ${lumivane_json_include}/nlohmann SYMBOLIC)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${lumivane_json_include})

# Windows 10 and later; Unicode throughout.
add_compile_definitions(UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 WINVER=0x0A00)

# DLLs carry their plain names (lumivane_uiengine.dll), as Windows programs expect.
set(CMAKE_SHARED_LIBRARY_PREFIX "")

add_subdirectory(uiengine)
add_subdirectory(app)
add_subdirectory(host/windows)
add_subdirectory(tests/windows)
