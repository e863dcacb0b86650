# Third-party libraries, all from Debian packages (the Windows build's come from
# cmake/deps_windows.cmake).
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/deps_windows.cmake)
  return()
endif()
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# cpp-httplib must be compiled with the -D flags its .pc file carries, or it crashes.
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)

# QR codes for the local HTTP API: libqrencode encodes, libpng writes the image.
pkg_check_modules(QRENCODE REQUIRED IMPORTED_TARGET libqrencode)
find_package(PNG REQUIRED)

# Routing's regexp: rules, matched in linear time whatever the pattern.
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)

# The tun inbound's kill switch: one nftables table, through the library.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  pkg_check_modules(NFTABLES REQUIRED IMPORTED_TARGET libnftables)
endif()

# Standalone Asio is header-only.
add_library(asio_standalone INTERFACE)
target_compile_definitions(asio_standalone INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(asio_standalone INTERFACE Threads::Threads)

if(ORVANTA_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
