# Copies the tracked files of SOURCE into WORK with the version 9.8 in CMakeLists.txt, and
# configures them with GENERATOR at another time (SOURCE_DATE_EPOCH) and a maintainer: the
# manual page, the changelog and the copyright file must carry that version, date and name.
# Configured again without a maintainer and with the package tests, the configure must fail
# and say that the maintainer must be set.
# Run with: cmake -DSOURCE=... -DWORK=... -DGENERATOR=... -P check_version_carried.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/tracked_files.cmake)
file(REMOVE_RECURSE "${WORK}")
tracked_files(tracked "${SOURCE}")
if(NOT tracked)
    message(FATAL_ERROR "no list of the files of ${SOURCE}")
endif()
set(tree "${WORK}/tree")
foreach(file IN LISTS tracked)
    cmake_path(GET file PARENT_PATH folder)
    file(COPY "${SOURCE}/${file}" DESTINATION "${tree}/${folder}")
endforeach()
file(READ "${tree}/CMakeLists.txt" lists)
string(REGEX REPLACE "(project\\([a-z_]+ VERSION) [0-9.]+" "\\1 9.8" changed "${lists}")
if(changed STREQUAL lists)
    message(FATAL_ERROR "no project(... VERSION ...) found in CMakeLists.txt")
endif()
file(WRITE "${tree}/CMakeLists.txt" "${changed}")

set(maintainer "Version Test <version.test@example.org>")
# 2030-03-07 12:00:00 UTC
execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=1899115200
                        ${CMAKE_COMMAND} -S "${tree}" -B "${WORK}/build" -G "${GENERATOR}" -DBUILD_TESTING=OFF
                        "-DBANK_ACCOUNTS_MAINTAINER=${maintainer}"
                OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "configure failed:\n${said}")
endif()

set(expected
    "bank_accounts.1=.Dd March 7, 2030\n"
    "bank_accounts.1=.Os bank_accounts 9.8\n"
    "changelog=bank-accounts (9.8) "
    "changelog= -- ${maintainer}  Thu, 07 Mar 2030 12:00:00 +0000"
    "copyright=Copyright: 2030 the bank_accounts developers\n")
foreach(pair IN LISTS expected)
    string(FIND "${pair}" "=" at)
    string(SUBSTRING "${pair}" 0 ${at} file)
    math(EXPR at "${at} + 1")
    string(SUBSTRING "${pair}" ${at} -1 text)
    file(READ "${WORK}/build/${file}" held)
    string(FIND "${held}" "${text}" found)
    if(found LESS 0)
        message(FATAL_ERROR "${file} does not say \"${text}\":\n${held}")
    endif()
endforeach()
execute_process(COMMAND ${CMAKE_COMMAND} -S "${tree}" -B "${WORK}/no-maintainer" -G "${GENERATOR}"
                        -DBUILD_TESTING=OFF -DBANK_ACCOUNTS_PACKAGE_TESTS=ON
                OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE failed)
if(NOT failed OR NOT said MATCHES "BANK_ACCOUNTS_MAINTAINER")
    message(FATAL_ERROR "a configure for packages without a maintainer did not fail saying so:\n${said}")
endif()
message(STATUS "version 9.8, date and maintainer carried; no maintainer refused")
