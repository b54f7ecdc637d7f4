# Builds the configure preset PRESET twice from SOURCE, in two folders under WORK and one after the
# other, packs each, and fails unless the FILES (the program and its packages, relative to a build
# folder) are the same bytes in both.
# Run with: cmake -DSOURCE=... -DWORK=... -DPRESET=... -DFILES=a;b -P check_reproducible.cmake
cmake_minimum_required(VERSION 3.25)
file(REMOVE_RECURSE "${WORK}")
# Folders of different names and lengths, so that no path in a build can go unnoticed.
set(builds "${WORK}/first" "${WORK}/the-second-build")
foreach(build IN LISTS builds)
    foreach(step IN ITEMS
            "${CMAKE_COMMAND};-S;${SOURCE};-B;${build};--preset;${PRESET};-DBUILD_TESTING=OFF"
            "${CMAKE_COMMAND};--build;${build}"
            "${CMAKE_COMMAND};-E;chdir;${build};cpack")
        execute_process(COMMAND ${step} OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "${step} failed:\n${said}")
        endif()
    endforeach()
endforeach()
list(GET builds 0 first)
list(GET builds 1 second)
set(differ "")
foreach(file IN LISTS FILES)
    file(SHA256 "${first}/${file}" one)
    file(SHA256 "${second}/${file}" two)
    message(STATUS "${file}: ${one} ${two}")
    if(NOT one STREQUAL two)
        list(APPEND differ "${file}")
    endif()
endforeach()
if(differ)
    message(FATAL_ERROR "two builds of the same sources differ in: ${differ}")
endif()
