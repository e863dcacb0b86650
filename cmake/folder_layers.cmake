# Folders as layers. An area of the tree (src/app, src/engine, src/shell) is built
# bottom up: each of its folders is one static library that links only the folders
# it builds on, and a file may include "<area>/<folder>/..." only from its own
# folder and from the folders its folder builds on, directly or through another.
# Every header sits under the same include root (src/), so the include path alone
# cannot refuse an upward or sideways include: this check does, at configure time
# and again on every build in which a file of the area changed. The area's top
# level is not checked: it may include every folder, and no folder may include it,
# except the area's edge headers (orv_area_edge), which include nothing of the
# area themselves.
#
#   orv_part(<area> <folder> [DEPENDS <folders below>...] [USES <folders below>...]
#            [LIBS <other targets>...] [CHECK_ONLY])
#       adds orv_<area>_<folder> from the folder's sources (per-OS files picked by
#       orv_os_sources). DEPENDS links and permits the includes; USES permits the
#       includes of a folder whose headers alone are used (nothing linked).
#       CHECK_ONLY records the folder's rule without building it (a folder of
#       another OS's build, still checked here).
#   orv_area_edge(<area> <top-level headers>...)
#   orv_check_parts(<area>)   after the area's last part: the configure-time check
#                             and the build step that repeats it
#   orv_os_sources(<var> <folder>)   the folder's *.cc for this build's OS: *_win.cc
#       on Windows, *_posix.cc elsewhere; *_linux.cc on Linux, and where neither
#       applies its portable *_fallback.cc (which a *_win.cc of the same name
#       replaces)
#
# In script mode (cmake -P) this file checks DIR, the folder of area AREA, against
# RULES, given as "folder:below,below|folder:..." with every folder's allowed set
# spelled out, and EDGE, the top-level headers every folder may include
# ("a.h|b.h").

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

# Checks every file of every folder in `rules` (a list of "folder:a,b" entries, a
# folder and what it builds on) and stops with one line per include found that
# points elsewhere.
function(_orv_check_includes area dir rules edge)
  set(faults "")
  foreach(rule IN LISTS rules)
    string(REPLACE ":" ";" parts "${rule}")
    list(GET parts 0 folder)
    list(LENGTH parts n)
    set(allowed ${folder})
    if(n GREATER 1)
      list(GET parts 1 below)
      string(REPLACE "," ";" below "${below}")
      list(APPEND allowed ${below})
    endif()
    list(JOIN allowed ", " allowed_text)
    file(GLOB files "${dir}/${folder}/*.h" "${dir}/${folder}/*.cc")
    foreach(f IN LISTS files)
      file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]${area}/")
      foreach(line IN LISTS lines)
        string(REGEX MATCH "[\"<](${area}/[^\">]*)[\">]" _ "${line}")
        set(target "${CMAKE_MATCH_1}")
        # "<area>/<folder>/x.h" names a folder; "<area>/x.h" is a file of the top level.
        if(target MATCHES "^${area}/([^/]+)/")
          set(to "${CMAKE_MATCH_1}")
        elseif(target MATCHES "^${area}/([^/]+)$" AND CMAKE_MATCH_1 IN_LIST edge)
          continue()
        else()
          set(to "")
        endif()
        if(NOT to IN_LIST allowed)
          file(RELATIVE_PATH rel "${dir}" "${f}")
          list(APPEND faults "  ${rel} includes \"${target}\" (${folder} may include: ${allowed_text})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n" text)
    message(FATAL_ERROR "A folder of ${area} includes one it does not build on (upward, sideways or the top level):\n${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  string(REPLACE "|" ";" rules "${RULES}")
  string(REPLACE "|" ";" edge "${EDGE}")
  _orv_check_includes("${AREA}" "${DIR}" "${rules}" "${edge}")
  if(STAMP)
    file(TOUCH "${STAMP}")
  endif()
  return()
endif()

set(ORV_FOLDER_LAYERS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(orv_os_sources var folder)
  file(GLOB sources CONFIGURE_DEPENDS ${folder}/*.cc)
  if(WIN32)
    list(FILTER sources EXCLUDE REGEX "_(posix|linux)\\.cc$")
    foreach(f ${sources})
      if(f MATCHES "^(.*)_win\\.cc$")
        list(REMOVE_ITEM sources "${CMAKE_MATCH_1}_fallback.cc")
      endif()
    endforeach()
  else()
    list(FILTER sources EXCLUDE REGEX "_win\\.cc$")
    if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
      list(FILTER sources EXCLUDE REGEX "_fallback\\.cc$")
    else()
      list(FILTER sources EXCLUDE REGEX "_linux\\.cc$")
    endif()
  endif()
  set(${var} ${sources} PARENT_SCOPE)
endfunction()

# Adds orv_<area>_<folder> from the folder's sources, linked PUBLIC to the folders
# it builds on, and records what the folder may include (those folders and
# everything below them).
function(orv_part area folder)
  cmake_parse_arguments(P "CHECK_ONLY" "" "DEPENDS;USES;LIBS" ${ARGN})
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h)
  set(allowed "")
  foreach(dep IN LISTS P_DEPENDS P_USES)
    get_property(declared GLOBAL PROPERTY ORV_${area}_ALLOWED_${dep} DEFINED)
    if(NOT declared)
      message(FATAL_ERROR "orv_part(${area} ${folder}): ${dep} must be declared before it")
    endif()
    get_property(below GLOBAL PROPERTY ORV_${area}_ALLOWED_${dep})
    list(APPEND allowed ${dep} ${below})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  define_property(GLOBAL PROPERTY ORV_${area}_ALLOWED_${folder})
  set_property(GLOBAL PROPERTY ORV_${area}_ALLOWED_${folder} ${allowed})
  list(JOIN allowed "," joined)
  set_property(GLOBAL APPEND PROPERTY ORV_${area}_RULES "${folder}:${joined}")
  if(P_CHECK_ONLY)
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cc)
    set_property(GLOBAL APPEND PROPERTY ORV_${area}_FILES ${sources} ${headers})
    return()
  endif()
  orv_os_sources(sources ${CMAKE_CURRENT_SOURCE_DIR}/${folder})
  add_library(orv_${area}_${folder} STATIC ${sources})
  foreach(dep IN LISTS P_DEPENDS)
    target_link_libraries(orv_${area}_${folder} PUBLIC orv_${area}_${dep})
  endforeach()
  if(P_LIBS)
    target_link_libraries(orv_${area}_${folder} PUBLIC ${P_LIBS})
  endif()
  set_property(GLOBAL APPEND PROPERTY ORV_${area}_FILES ${sources} ${headers})
  set_property(GLOBAL APPEND PROPERTY ORV_${area}_PARTS orv_${area}_${folder})
endfunction()

function(orv_area_edge area)
  set_property(GLOBAL APPEND PROPERTY ORV_${area}_EDGE ${ARGN})
endfunction()

function(orv_check_parts area)
  get_property(rules GLOBAL PROPERTY ORV_${area}_RULES)
  get_property(files GLOBAL PROPERTY ORV_${area}_FILES)
  get_property(parts GLOBAL PROPERTY ORV_${area}_PARTS)
  get_property(edge GLOBAL PROPERTY ORV_${area}_EDGE)
  _orv_check_includes("${area}" "${CMAKE_CURRENT_SOURCE_DIR}" "${rules}" "${edge}")
  list(JOIN rules "|" joined)
  list(JOIN edge "|" edge_joined)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/${area}_layers.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DAREA=${area} -DDIR=${CMAKE_CURRENT_SOURCE_DIR} "-DRULES=${joined}"
            "-DEDGE=${edge_joined}" -DSTAMP=${stamp} -P ${ORV_FOLDER_LAYERS_SCRIPT}
    DEPENDS ${files} ${ORV_FOLDER_LAYERS_SCRIPT}
    COMMENT "Checking the direction of ${area}'s includes"
    VERBATIM)
  add_custom_target(orv_${area}_layers DEPENDS ${stamp})
  foreach(part IN LISTS parts)
    add_dependencies(${part} orv_${area}_layers)
  endforeach()
endfunction()
