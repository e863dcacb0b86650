# Refuses a Windows program whose OpenSSL names a build-machine folder for its
# configuration file and certificates (OPENSSLDIR), engines (ENGINESDIR) or
# modules (MODULESDIR). On Windows such a path lands on a drive where any user
# may create folders, and a file there could make a LocalSystem program load a
# module; the folders must be under C:\Program Files, which only administrators
# can write (scripts/windows-deps.sh sets them).
#
#   cmake -DBINARY=program.exe [-DBUILD_FOLDERS=a|b] [-DREMOVE_ON_REFUSAL=ON] -P openssl_dirs_check.cmake
#
# A static link keeps only the strings the program uses: OPENSSLDIR shows as the
# folder of "<dir>/cert.pem" and "<dir>/ct_log_list.cnf" (OpenSSL's
# include/internal/cryptlib.h), the others as "<libdir>/engines-N" and
# "<libdir>/ossl-modules", or all three as `openssl version -d -e -m` prints them
# when that function is linked in. BUILD_FOLDERS are named in the message when a
# path contains one. A refused program is removed when REMOVE_ON_REFUSAL is on
# (the post-build step), so the next build links it again.
cmake_minimum_required(VERSION 3.20)
if(NOT EXISTS "${BINARY}")
  message(FATAL_ERROR "openssl dirs check: no such file ${BINARY}")
endif()
string(REPLACE "|" ";" _build_folders "${BUILD_FOLDERS}")
file(STRINGS "${BINARY}" _found
     REGEX "(/cert\\.pem|/ct_log_list\\.cnf|/engines-[0-9.]+|/ossl-modules)$|^(OPENSSLDIR|ENGINESDIR|MODULESDIR): \"")
set(_problems)
set(_seen)
foreach(line IN LISTS _found)
  if(line MATCHES "^([A-Z]+): \"(.*)\"$")
    set(_name "${CMAKE_MATCH_1}")
    set(_path "${CMAKE_MATCH_2}")
  elseif(line MATCHES "^(.*)/(cert\\.pem|ct_log_list\\.cnf)$")
    set(_name OPENSSLDIR)
    set(_path "${CMAKE_MATCH_1}")
  elseif(line MATCHES "/engines-[0-9.]+$")
    set(_name ENGINESDIR)
    set(_path "${line}")
  else()
    set(_name MODULESDIR)
    set(_path "${line}")
  endif()
  list(APPEND _seen ${_name})
  set(_why)
  string(REPLACE "\\" "/" _slashed "${_path}")
  if(_path MATCHES "^/")
    set(_why "a path of the build machine (it starts with /)")
  elseif(NOT _slashed MATCHES "^[Cc]:/[Pp][Rr][Oo][Gg][Rr][Aa][Mm] [Ff][Ii][Ll][Ee][Ss]/")
    set(_why "not under C:\\Program Files, where only administrators can write")
  endif()
  foreach(folder IN LISTS _build_folders)
    string(FIND "${_slashed}" "${folder}" _at)
    if(NOT folder STREQUAL "" AND _at GREATER_EQUAL 0)
      set(_why "it names the build folder ${folder}")
    endif()
  endforeach()
  if(_why)
    list(APPEND _problems "${_name} is \"${_path}\": ${_why}")
  endif()
endforeach()
if(NOT "OPENSSLDIR" IN_LIST _seen)
  list(APPEND _problems "no OPENSSLDIR found: is this a program linked with OpenSSL 3?")
endif()
if(_problems)
  list(REMOVE_DUPLICATES _problems)
  list(JOIN _problems "\n  " _text)
  if(REMOVE_ON_REFUSAL)
    file(REMOVE "${BINARY}")
    set(_removed " (removed)")
  endif()
  message(FATAL_ERROR "refused ${BINARY}${_removed}: its OpenSSL would look for files in a folder "
                      "a user without rights may create:\n  ${_text}\n"
                      "Build the libraries with scripts/windows-deps.sh (make windows does), which "
                      "gives OpenSSL administrator-only folders.")
endif()
