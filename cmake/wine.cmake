# The Windows tests run under Wine in a prefix of this build's own, so that they never touch the
# user's ~/.wine. It is made here, once, because a first start in a new prefix takes longer than
# a test's discovery may wait.
find_program(WINE_PROGRAM wine)
find_program(WINESERVER_PROGRAM wineserver)
if(NOT WINE_PROGRAM OR NOT WINESERVER_PROGRAM)
    return()
endif()
set(wine_prefix ${PROJECT_BINARY_DIR}/wine-prefix)
set(wine ${PROJECT_BINARY_DIR}/wine)
# Menus, Mono and Gecko are left out: a test needs none of them.
file(CONFIGURE OUTPUT ${wine} @ONLY CONTENT [[#!/bin/sh
WINEPREFIX='@wine_prefix@' WINEDEBUG=-all WINEDLLOVERRIDES='winemenubuilder.exe=d;mscoree=;mshtml='
export WINEPREFIX WINEDEBUG WINEDLLOVERRIDES
exec '@WINE_PROGRAM@' "$@"
]])
file(CHMOD ${wine} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
     WORLD_READ WORLD_EXECUTE)
if(NOT EXISTS ${wine_prefix}/system.reg)
    message(STATUS "Making the Wine prefix ${wine_prefix}")
    execute_process(COMMAND ${wine} wineboot --init RESULT_VARIABLE failed OUTPUT_QUIET ERROR_QUIET)
    # The prefix is written out when its server ends.
    execute_process(COMMAND ${CMAKE_COMMAND} -E env WINEPREFIX=${wine_prefix} ${WINESERVER_PROGRAM} -w)
    if(failed OR NOT EXISTS ${wine_prefix}/system.reg)
        message(FATAL_ERROR "wineboot --init failed in ${wine_prefix}")
    endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${wine})
