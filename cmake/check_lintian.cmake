# Fails when lintian, pedantic, finds an error or a warning in the Debian package PACKAGE.
# Run with: cmake -DLINTIAN=lintian -DPACKAGE=... -P check_lintian.cmake
cmake_minimum_required(VERSION 3.25)
if(NOT EXISTS "${PACKAGE}")
    message(FATAL_ERROR "${PACKAGE} does not exist: make it first (cpack --preset ...)")
endif()
execute_process(COMMAND ${LINTIAN} --pedantic --info "${PACKAGE}" OUTPUT_VARIABLE said
                ERROR_VARIABLE errors RESULT_VARIABLE status)
message(STATUS "lintian:\n${said}")
if(said MATCHES "(^|\n)[EW]: ")
    message(FATAL_ERROR "lintian finds errors or warnings in ${PACKAGE}")
endif()
# Lintian's own status is 2 when it cannot check; 1 only for tags, which those lines show.
if(status GREATER 1)
    message(FATAL_ERROR "lintian could not check ${PACKAGE}:\n${errors}")
endif()
