# Fails when man(1) says anything on standard error while rendering the page PAGE.
# Run with: cmake -DPAGE=... -P check_manual.cmake
cmake_minimum_required(VERSION 3.25)
set(ENV{MANWIDTH} 80)
execute_process(COMMAND man --warnings -l "${PAGE}" OUTPUT_VARIABLE page ERROR_VARIABLE said RESULT_VARIABLE failed)
if(failed OR NOT said STREQUAL "" OR page STREQUAL "")
    message(FATAL_ERROR "man -l ${PAGE} failed or warned:\n${said}")
endif()
