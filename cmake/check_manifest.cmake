# Fails unless the executable EXE carries its application manifest as resource 1 of type 24
# (RT_MANIFEST), with long paths and Windows 10 among the supported versions.
# Run with: cmake -DOBJDUMP=... -DEXE=... -P check_manifest.cmake
cmake_minimum_required(VERSION 3.25)

execute_process(COMMAND ${OBJDUMP} -p ${EXE} OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
    message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed")
endif()
if(NOT headers MATCHES "Entry: ID: 0x000018[^\n]*\n[^\n]*Name Table[^\n]*\n[^\n]*Entry: ID: 0x000001")
    message(FATAL_ERROR "${EXE} has no manifest resource")
endif()

file(STRINGS ${EXE} manifest REGEX "longPathAware|supportedOS")
foreach(needed IN ITEMS "<ws2:longPathAware>true</ws2:longPathAware>"
                        "<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>")
    string(FIND "${manifest}" "${needed}" at)
    if(at EQUAL -1)
        message(FATAL_ERROR "the manifest of ${EXE} lacks ${needed}")
    endif()
endforeach()
message(STATUS "manifest found")
