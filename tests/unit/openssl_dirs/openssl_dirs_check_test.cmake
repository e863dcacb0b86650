# The build check of the Windows programs' OpenSSL folders
# (cmake/openssl_dirs_check.cmake) on fixtures cut from real programs: refused
# with the reason named, or accepted; a refused copy is removed only when asked.
#   cmake -DCHECK=... -DFIXTURES=... -DWORK=... -P openssl_dirs_check_test.cmake
cmake_minimum_required(VERSION 3.20)
set(_cases
  "build_machine.bin|1|OPENSSLDIR is \"/root/[^\"]*/ssl\": it names the build folder /root/.cache/orvanta/windows-deps"
  "build_machine.bin|1|MODULESDIR is \"/root/[^\"]*/lib/ossl-modules\""
  "wine_drive.bin|1|OPENSSLDIR is \"Z:/root/[^\"]*/ssl\": it names the build folder"
  "user_folder.bin|1|OPENSSLDIR is \"C:/Users/Public/ssl\": not under C:.Program Files"
  "ours.bin|0|-")
set(_failed 0)
file(MAKE_DIRECTORY ${WORK})
foreach(c IN LISTS _cases)
  string(REPLACE "|" ";" c "${c}")
  list(GET c 0 _file)
  list(GET c 1 _refused)
  list(GET c 2 _want)
  configure_file(${FIXTURES}/${_file} ${WORK}/${_file} COPYONLY)
  execute_process(COMMAND ${CMAKE_COMMAND} -DBINARY=${WORK}/${_file} -DREMOVE_ON_REFUSAL=${_refused}
                          -DBUILD_FOLDERS=/root/.cache/orvanta/windows-deps -P ${CHECK}
                  RESULT_VARIABLE _rc ERROR_VARIABLE _err OUTPUT_QUIET)
  string(REGEX REPLACE "[ \n]+" " " _err "${_err}")
  set(_ok TRUE)
  if(_refused)
    if(_rc EQUAL 0 OR NOT _err MATCHES "${_want}" OR EXISTS ${WORK}/${_file})
      set(_ok FALSE)
    endif()
  elseif(NOT _rc EQUAL 0 OR NOT EXISTS ${WORK}/${_file})
    set(_ok FALSE)
  endif()
  if(_ok)
    message(STATUS "ok: ${_file} refused=${_refused}")
  else()
    message(STATUS "FAILED: ${_file}: exit ${_rc}, want refused=${_refused} and /${_want}/; got: ${_err}")
    math(EXPR _failed "${_failed} + 1")
  endif()
endforeach()
list(LENGTH _cases _n)
math(EXPR _passed "${_n} - ${_failed}")
message(STATUS "${_passed} passed, ${_failed} failed")
if(_failed)
  message(FATAL_ERROR "openssl dirs check: ${_failed} case(s) failed")
endif()
