# The app's folders and the direction between them. Each folder of src/app is one
# static library that links only the folders it builds on; a file may include
# "app/<folder>/..." only from its own folder and from the folders its folder builds
# on, directly or through another. Every header sits under the same include root
# (src/), so the include path alone cannot refuse an upward include: this check
# does, at configure time and again on every build in which a file of the app
# changed. The top level (main.cc, shell.h, shell_tray.cc) is not checked: it may
# include every folder, and no folder may include it.
#
#   orv_app_part(<folder> [DEPENDS <folders below>...] [LIBS <other targets>...])
#   orv_app_check_parts()   after the last part: the configure-time check and the
#                           build step that repeats it
#
# In script mode (cmake -P) this file checks APP_DIR against RULES, given as
# "folder:below,below|folder:..." with every folder's allowed set spelled out.

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_policy(VERSION 3.25)
endif()

# Checks every file of every folder in `rules` (a list of "folder:a,b" entries, a
# folder and what it builds on) and stops with one line per include found that
# points elsewhere.
function(_orv_app_check_includes app_dir rules)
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
    file(GLOB files "${app_dir}/${folder}/*.h" "${app_dir}/${folder}/*.cc")
    foreach(f IN LISTS files)
      file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]app/")
      foreach(line IN LISTS lines)
        string(REGEX MATCH "[\"<](app/[^\">]*)[\">]" _ "${line}")
        set(target "${CMAKE_MATCH_1}")
        # "app/<folder>/x.h" names a folder; "app/x.h" is a file of the top level.
        if(target MATCHES "^app/([^/]+)/")
          set(to "${CMAKE_MATCH_1}")
        else()
          set(to "")
        endif()
        if(NOT to IN_LIST allowed)
          file(RELATIVE_PATH rel "${app_dir}" "${f}")
          list(APPEND faults "  ${rel} includes \"${target}\" (${folder} may include: ${allowed_text})")
        endif()
      endforeach()
    endforeach()
  endforeach()
  if(faults)
    list(JOIN faults "\n" text)
    message(FATAL_ERROR "An app folder includes one it does not build on (upward, sideways or the top level):\n${text}")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE)
  string(REPLACE "|" ";" rules "${RULES}")
  _orv_app_check_includes("${APP_DIR}" "${rules}")
  if(STAMP)
    file(TOUCH "${STAMP}")
  endif()
  return()
endif()

set(ORV_APP_LAYERS_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

# Adds orv_app_<folder> from the folder's sources, linked PUBLIC to the folders it
# builds on, and records what the folder may include (those folders and everything
# below them).
function(orv_app_part folder)
  cmake_parse_arguments(P "" "" "DEPENDS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.cc)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${folder}/*.h)
  add_library(orv_app_${folder} STATIC ${sources})
  set(allowed "")
  foreach(dep IN LISTS P_DEPENDS)
    if(NOT TARGET orv_app_${dep})
      message(FATAL_ERROR "orv_app_part(${folder}): ${dep} must be declared before it")
    endif()
    target_link_libraries(orv_app_${folder} PUBLIC orv_app_${dep})
    get_property(below GLOBAL PROPERTY ORV_APP_ALLOWED_${dep})
    list(APPEND allowed ${dep} ${below})
  endforeach()
  if(P_LIBS)
    target_link_libraries(orv_app_${folder} PUBLIC ${P_LIBS})
  endif()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY ORV_APP_ALLOWED_${folder} ${allowed})
  list(JOIN allowed "," joined)
  set_property(GLOBAL APPEND PROPERTY ORV_APP_RULES "${folder}:${joined}")
  set_property(GLOBAL APPEND PROPERTY ORV_APP_FILES ${sources} ${headers})
  set_property(GLOBAL APPEND PROPERTY ORV_APP_PARTS orv_app_${folder})
endfunction()

function(orv_app_check_parts)
  get_property(rules GLOBAL PROPERTY ORV_APP_RULES)
  get_property(files GLOBAL PROPERTY ORV_APP_FILES)
  get_property(parts GLOBAL PROPERTY ORV_APP_PARTS)
  _orv_app_check_includes("${CMAKE_CURRENT_SOURCE_DIR}" "${rules}")
  list(JOIN rules "|" joined)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/app_layers.stamp)
  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DAPP_DIR=${CMAKE_CURRENT_SOURCE_DIR} "-DRULES=${joined}"
            -DSTAMP=${stamp} -P ${ORV_APP_LAYERS_SCRIPT}
    DEPENDS ${files} ${ORV_APP_LAYERS_SCRIPT}
    COMMENT "Checking the direction of the app's includes"
    VERBATIM)
  add_custom_target(orv_app_layers DEPENDS ${stamp})
  foreach(part IN LISTS parts)
    add_dependencies(${part} orv_app_layers)
  endforeach()
endfunction()
