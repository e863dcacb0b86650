# Third-party libraries for the Windows build: MinGW's own (zlib, the system's
# import libraries) and the folder scripts/windows-deps.sh builds. The targets carry
# the names the Linux build's packages give them, so no CMakeLists.txt below differs.
if(NOT ORVANTA_WINDOWS_DEPS OR NOT EXISTS ${ORVANTA_WINDOWS_DEPS}/.complete)
  message(FATAL_ERROR "ORVANTA_WINDOWS_DEPS must name a folder made by scripts/windows-deps.sh "
                      "(got '${ORVANTA_WINDOWS_DEPS}'); `make windows` does both")
endif()
set(_deps ${ORVANTA_WINDOWS_DEPS})
# A new set of library versions is a new folder beside the old one: what an
# earlier configure found in the old folder (OpenSSL's, curl's, ... cached
# paths) is forgotten, or the programs would still link the old libraries.
get_filename_component(_deps_root ${_deps} DIRECTORY)
get_cmake_property(_cached CACHE_VARIABLES)
foreach(_var IN LISTS _cached)
  get_property(_value CACHE ${_var} PROPERTY VALUE)
  string(FIND "${_value}" "${_deps_root}/" _in_root)
  string(FIND "${_value}" "${_deps}" _in_current)
  if(_in_root GREATER_EQUAL 0 AND _in_current EQUAL -1)
    unset(${_var} CACHE)
  endif()
endforeach()
# Windows 10 and later: what the programs call (and cpp-httplib needs Vista's API).
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 NOMINMAX WIN32_LEAN_AND_MEAN)

set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

set(OPENSSL_ROOT_DIR ${_deps})
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED)
foreach(t OpenSSL::Crypto OpenSSL::SSL)
  set_property(TARGET ${t} APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)
endforeach()

find_package(CURL CONFIG REQUIRED)

set(ZLIB_USE_STATIC_LIBS ON)
find_package(ZLIB REQUIRED)
find_package(PNG REQUIRED)

# Header-only: links to the host's headers (no other /usr/include on the path).
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE ${_deps}/include/host)

# The complete cpp-httplib header (Debian's host header is split from a library).
add_library(PkgConfig::HTTPLIB INTERFACE IMPORTED)
target_include_directories(PkgConfig::HTTPLIB SYSTEM INTERFACE ${_deps}/include/httplib)
target_compile_definitions(PkgConfig::HTTPLIB INTERFACE CPPHTTPLIB_OPENSSL_SUPPORT)
target_link_libraries(PkgConfig::HTTPLIB INTERFACE OpenSSL::SSL OpenSSL::Crypto ws2_32 crypt32)

add_library(PkgConfig::QRENCODE STATIC IMPORTED)
set_target_properties(PkgConfig::QRENCODE PROPERTIES
  IMPORTED_LOCATION ${_deps}/lib/libqrencode.a
  INTERFACE_INCLUDE_DIRECTORIES ${_deps}/include)

find_package(re2 CONFIG REQUIRED)
add_library(PkgConfig::RE2 INTERFACE IMPORTED)
target_link_libraries(PkgConfig::RE2 INTERFACE re2::re2)

add_library(asio_standalone INTERFACE)
target_compile_definitions(asio_standalone INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_include_directories(asio_standalone SYSTEM INTERFACE ${_deps}/include/host)
target_link_libraries(asio_standalone INTERFACE Threads::Threads ws2_32 mswsock)

if(ORVANTA_TESTS)
  find_package(GTest CONFIG REQUIRED)
  include(GoogleTest)
endif()

# After linking `target`: refuse it when its OpenSSL names a build-machine
# folder (cmake/openssl_dirs_check.cmake).
set(ORV_OPENSSL_DIRS_CHECK ${CMAKE_CURRENT_LIST_DIR}/openssl_dirs_check.cmake)
function(orv_check_openssl_dirs target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -DBINARY=$<TARGET_FILE:${target}> -DREMOVE_ON_REFUSAL=ON
            "-DBUILD_FOLDERS=${PROJECT_SOURCE_DIR}|${PROJECT_BINARY_DIR}|${ORVANTA_WINDOWS_DEPS}"
            -P ${ORV_OPENSSL_DIRS_CHECK}
    VERBATIM)
endfunction()
