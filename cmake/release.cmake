# A build to ship (the `release` and `windows-release` presets). It refuses to
# configure with a setting that only suits development: no verify key (which
# means the development key, whose private half is in this repository), that
# key given by hand, the ORVANTA_DEV_* overrides, and on Windows an installer
# without a file it must carry or without a signature. Every problem is listed
# at once, each with the setting that fixes it.
option(ORVANTA_RELEASE "A build to ship: production settings only, complete signed installer" OFF)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/installer_inputs.cmake)
endif()

if(NOT ORVANTA_RELEASE)
  return()
endif()

set(_problems)
file(READ ${CMAKE_CURRENT_LIST_DIR}/../tools/devbackend/dev-verify-key.DEV-ONLY.b64 _dev_key)
string(STRIP "${_dev_key}" _dev_key)
string(STRIP "${ORVANTA_VERIFY_KEY}" _key)
if(_key STREQUAL "")
  list(APPEND _problems
       "ORVANTA_VERIFY_KEY is empty: give the base64 SPKI of the production key that verifies remote values (make release VERIFY_KEY=...)")
elseif(_key STREQUAL _dev_key)
  list(APPEND _problems
       "ORVANTA_VERIFY_KEY is the development key, whose private half is in this repository: give the production key's base64 SPKI (make release VERIFY_KEY=...)")
endif()
if(ORVANTA_DEV_OVERRIDES)
  list(APPEND _problems "ORVANTA_DEV_OVERRIDES is ON: a release must not read ORVANTA_DEV_* from the environment (-DORVANTA_DEV_OVERRIDES=OFF)")
endif()

if(WIN32)
  # A given path must name a file: a typing error would otherwise ship an
  # installer without it.
  function(_orv_require_file var what how cost)
    if("${${var}}" STREQUAL "")
      set(_problems ${_problems} "${what} is not given (${var}, ${how}): ${cost}" PARENT_SCOPE)
    elseif(NOT EXISTS "${${var}}" OR IS_DIRECTORY "${${var}}")
      set(_problems ${_problems} "${what} not found at ${${var}} (${var}): ${cost}" PARENT_SCOPE)
    endif()
  endfunction()
  foreach(var ${ORVANTA_CARRIED_FILES})
    set(_name ${ORVANTA_CARRIED_${var}_NAME})
    _orv_require_file(ORVANTA_${var} ${_name} "make release ${var}=/path/${_name}" "${ORVANTA_CARRIED_${var}_COST}")
  endforeach()
  if(ORVANTA_SIGN_PKCS12)
    _orv_require_file(ORVANTA_SIGN_PKCS12 "The code-signing PKCS#12 file" "make release SIGN_PKCS12=..." "${ORVANTA_SIGNING_COST}")
  elseif(ORVANTA_SIGN_CERT OR ORVANTA_SIGN_KEY)
    _orv_require_file(ORVANTA_SIGN_CERT "The code-signing certificate" "make release SIGN_CERT=... SIGN_KEY=..." "${ORVANTA_SIGNING_COST}")
    _orv_require_file(ORVANTA_SIGN_KEY "The code-signing key" "make release SIGN_CERT=... SIGN_KEY=..." "${ORVANTA_SIGNING_COST}")
  else()
    list(APPEND _problems
         "No code-signing certificate is given (ORVANTA_SIGN_PKCS12, or ORVANTA_SIGN_CERT and ORVANTA_SIGN_KEY, make release SIGN_PKCS12=... SIGN_PASSWORD_FILE=...): ${ORVANTA_SIGNING_COST}")
  endif()
  if(ORVANTA_SIGN_PASSWORD_FILE)
    _orv_require_file(ORVANTA_SIGN_PASSWORD_FILE "The signing password file" "make release SIGN_PASSWORD_FILE=..." "nothing can be signed")
  endif()
  if(ORVANTA_WEBVIEW2_BOOTSTRAPPER)
    _orv_require_file(ORVANTA_WEBVIEW2_BOOTSTRAPPER "MicrosoftEdgeWebview2Setup.exe" "make release WEBVIEW2_BOOTSTRAPPER=..."
                      "${ORVANTA_WEBVIEW2_BOOTSTRAPPER_COST}")
  else()
    message(STATUS "release: without the WebView2 bootstrapper (make release WEBVIEW2_BOOTSTRAPPER=...): ${ORVANTA_WEBVIEW2_BOOTSTRAPPER_COST}")
  endif()
endif()

if(_problems)
  list(JOIN _problems "\n  - " _text)
  message(FATAL_ERROR "This release build cannot be configured:\n  - ${_text}\n")
endif()

# The same commit gives the same program bytes wherever and whenever it is
# built: no build paths in the programs or their symbols, and the link time
# (PE header) and any __DATE__ taken from the commit instead of the clock.
add_compile_options("$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_SOURCE_DIR}/=>"
                    "$<$<COMPILE_LANGUAGE:C,CXX>:-ffile-prefix-map=${CMAKE_BINARY_DIR}/=build/>")
if(DEFINED ENV{SOURCE_DATE_EPOCH})
  set(ORVANTA_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
  execute_process(COMMAND git -C ${CMAKE_SOURCE_DIR} log -1 --format=%ct
                  OUTPUT_VARIABLE ORVANTA_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE _git_failed ERROR_QUIET)
  if(_git_failed OR ORVANTA_SOURCE_DATE_EPOCH STREQUAL "")
    message(FATAL_ERROR "This release build cannot be configured:\n  - the source is not a git checkout, so it has no commit time: set SOURCE_DATE_EPOCH\n")
  endif()
endif()
set(_stamp ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${ORVANTA_SOURCE_DATE_EPOCH})
foreach(lang C CXX)
  set(CMAKE_${lang}_COMPILER_LAUNCHER ${_stamp} ${CMAKE_${lang}_COMPILER_LAUNCHER})
  set(CMAKE_${lang}_LINKER_LAUNCHER ${_stamp})
endforeach()
