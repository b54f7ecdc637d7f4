# Makes the source package from the build BINARY of the checkout SOURCE, checks that it holds
# the tracked files and the record of their commit, builds the .deb DEB from it in WORK as
# BINARY was built (GENERATOR, COMPILER, BUILD_TYPE, STATIC), without git and without
# SOURCE_DATE_EPOCH, and fails unless that .deb is the same bytes as the one in BINARY.
# Run with: cmake -DSOURCE=... -DBINARY=... -DWORK=... -DDEB=... -DGENERATOR=... -DCOMPILER=...
#                 -DBUILD_TYPE=... -DSTATIC=... -P check_source_package.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/tracked_files.cmake)
if(NOT EXISTS "${BINARY}/${DEB}")
    message(FATAL_ERROR "${BINARY}/${DEB} does not exist: make it first (cpack --preset ...)")
endif()
file(REMOVE_RECURSE "${WORK}")

function(run)
    execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE said ERROR_VARIABLE said RESULT_VARIABLE failed)
    if(failed)
        message(FATAL_ERROR "${ARGN} failed:\n${said}")
    endif()
endfunction()

run(cpack --config "${BINARY}/CPackSourceConfig.cmake" -B "${WORK}/package")
file(GLOB package "${WORK}/package/*-Source.tar.gz")
file(MAKE_DIRECTORY "${WORK}/unpacked")
run(${CMAKE_COMMAND} -E chdir "${WORK}/unpacked" ${CMAKE_COMMAND} -E tar xf "${package}")
file(GLOB tree LIST_DIRECTORIES true "${WORK}/unpacked/*")

tracked_files(tracked "${SOURCE}")
source_record(record "${tree}")
cmake_path(GET record FILENAME record_name)
file(GLOB_RECURSE held LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
set(expected ${tracked} ${record_name})
list(SORT held)
list(SORT expected)
if(NOT held STREQUAL expected)
    set(extra ${held})
    list(REMOVE_ITEM extra ${expected})
    set(missing ${expected})
    list(REMOVE_ITEM missing ${held})
    message(FATAL_ERROR "${package} does not hold the tracked files and the record:\n"
                        "  not tracked: ${extra}\n  missing: ${missing}")
endif()

# The unpacked sources lie inside the checkout's build folder: a git that looked upwards would
# find the checkout's history, so the build must take its record instead.
set(build "${WORK}/build")
run(${CMAKE_COMMAND} -E env --unset=SOURCE_DATE_EPOCH
    ${CMAKE_COMMAND} -S "${tree}" -B "${build}" -G "${GENERATOR}" -DCMAKE_CXX_COMPILER=${COMPILER}
    -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DBANK_ACCOUNTS_STATIC=${STATIC} -DBUILD_TESTING=OFF)
run(${CMAKE_COMMAND} --build "${build}")
run(${CMAKE_COMMAND} -E env --unset=SOURCE_DATE_EPOCH ${CMAKE_COMMAND} -E chdir "${build}" cpack -G DEB)
file(SHA256 "${build}/${DEB}" from_source)
file(SHA256 "${BINARY}/${DEB}" from_git)
message(STATUS "${DEB}: from the source package ${from_source}, from the checkout ${from_git}")
if(NOT from_source STREQUAL from_git)
    execute_process(COMMAND dpkg-deb -f "${build}/${DEB}" OUTPUT_VARIABLE fields_source)
    execute_process(COMMAND dpkg-deb -f "${BINARY}/${DEB}" OUTPUT_VARIABLE fields_git)
    message(FATAL_ERROR "the .deb built from ${package} differs from the checkout's:\n"
                        "from the source package:\n${fields_source}\nfrom the checkout:\n${fields_git}")
endif()
