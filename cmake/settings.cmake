# Build-time settings: given with the build, never by the user. Rendered into one
# generated header, build_settings.h.
set(ORVANTA_VERSION_NAME "0.1.4" CACHE STRING "App and service version name")
set(ORVANTA_VERSION_CODE 5 CACHE STRING "App version code")
set(ORVANTA_SERVICE_NAME "Orvanta" CACHE STRING "Service name and pipe name")
set(ORVANTA_API_BASES "https://api.orvanta.example" CACHE STRING "Backend base list (comma separated)")
set(ORVANTA_SERVICE_ID "orvanta" CACHE STRING "Service identifier the backend ping must carry")
set(ORVANTA_DOWNLOAD_PREFIX "https://orvanta.example/download/" CACHE STRING "Allowed installer download prefix")
set(ORVANTA_EXTRA_DOWNLOAD_PREFIX "" CACHE STRING "A second allowed installer download prefix (empty: none)")
set(ORVANTA_INSTALLER_PUBLISHER "" CACHE STRING "The signer (certificate subject's simple name) an update's installer must carry an Authenticode signature of (empty: not checked)")
set(ORVANTA_VERIFY_KEY "" CACHE STRING "Base64 SPKI of the remote-values verify key (empty: the development key)")
# An empty verify key means the development key pair that tools/devbackend signs with.
if(ORVANTA_VERIFY_KEY STREQUAL "")
  file(READ ${CMAKE_CURRENT_LIST_DIR}/../tools/devbackend/dev-verify-key.DEV-ONLY.b64 _orv_dev_verify_key)
  string(STRIP "${_orv_dev_verify_key}" ORVANTA_VERIFY_KEY)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
               ${CMAKE_CURRENT_LIST_DIR}/../tools/devbackend/dev-verify-key.DEV-ONLY.b64)
  if(CMAKE_BUILD_TYPE STREQUAL "Release")
    message(WARNING "ORVANTA_VERIFY_KEY is empty: this build trusts the development signing key")
  endif()
endif()
set(ORVANTA_INSTANCE_ID "net.orvanta.app" CACHE STRING "Single-instance identifier")
set(ORVANTA_PROBE_URL "https://www.gstatic.com/generate_204" CACHE STRING "Latency probe URL")
if(WIN32)
  # The named pipe carries the service's name.
  set(ORVANTA_PIPE_PATH "\\\\.\\pipe\\${ORVANTA_SERVICE_NAME}" CACHE STRING "Control channel pipe name")
else()
  set(ORVANTA_PIPE_PATH "/run/orvanta/control.sock" CACHE STRING "Control channel socket path")
endif()
set(ORVANTA_PIPE_GROUP "orvanta" CACHE STRING "Group allowed on the control channel (POSIX)")
set(ORVANTA_PRIVACY_URL "https://orvanta.example/privacy" CACHE STRING "Privacy page link")
set(ORVANTA_DOWNLOAD_PAGE_URL "https://orvanta.example/download" CACHE STRING "Download page link")
set(ORVANTA_APPLEID_GUIDE_URL "https://orvanta.example/appleid" CACHE STRING "Apple ID guide link")
# Named by the window when the system lacks the WebView2 runtime.
set(ORVANTA_WEBVIEW2_DOWNLOAD_URL "https://developer.microsoft.com/microsoft-edge/webview2/" CACHE STRING
    "Download page of the WebView2 runtime")
option(ORVANTA_DEV_OVERRIDES "Honour ORVANTA_DEV_* and ORVANTA_PIPE environment overrides" OFF)

if(ORVANTA_DEV_OVERRIDES)
  set(ORVANTA_DEV_OVERRIDES_VALUE 1)
else()
  set(ORVANTA_DEV_OVERRIDES_VALUE 0)
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/build_settings.h.in
               ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
