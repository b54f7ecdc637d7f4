# Code-quality gates, run as tests: formatting, clang-tidy, cppcheck and the manual page linters
# must report nothing.
find_program(CLANG_FORMAT NAMES clang-format clang-format-14 REQUIRED)
find_program(CLANG_TIDY NAMES clang-tidy clang-tidy-14 REQUIRED)
find_program(CPPCHECK cppcheck REQUIRED)
find_program(MANDOC mandoc REQUIRED)
find_program(MAN man REQUIRED)

include(${CMAKE_CURRENT_LIST_DIR}/tracked_files.cmake)

# The C and C++ sources that the targets of this build compile, relative to the project's folder,
# taken from the targets themselves: whatever a target is given is linted.
function(compiled_sources out)
    set(folders ${PROJECT_SOURCE_DIR})
    set(sources "")
    while(folders)
        list(POP_FRONT folders folder)
        get_property(subfolders DIRECTORY ${folder} PROPERTY SUBDIRECTORIES)
        list(APPEND folders ${subfolders})
        get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
        foreach(target IN LISTS targets)
            get_target_property(type ${target} TYPE)
            if(type STREQUAL "INTERFACE_LIBRARY" OR type STREQUAL "UTILITY")
                continue()
            endif()
            get_target_property(target_sources ${target} SOURCES)
            get_target_property(target_folder ${target} SOURCE_DIR)
            foreach(source IN LISTS target_sources)
                cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${target_folder} NORMALIZE)
                cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${source}" NORMALIZE inside)
                if(inside AND source MATCHES "[.](cpp|c)$")
                    file(RELATIVE_PATH source ${PROJECT_SOURCE_DIR} ${source})
                    list(APPEND sources ${source})
                endif()
            endforeach()
        endforeach()
    endwhile()
    list(REMOVE_DUPLICATES sources)
    list(SORT sources)
    set(${out} ${sources} PARENT_SCOPE)
endfunction()

compiled_sources(lint_compiled_sources)
# The program's own sources, for cppcheck.
set(lint_program_sources "")
foreach(target IN ITEMS ledger bank_accounts)
    get_target_property(target_sources ${target} SOURCES)
    foreach(source IN LISTS target_sources)
        if(source MATCHES "[.]cpp$")
            list(APPEND lint_program_sources ${source})
        endif()
    endforeach()
endforeach()
# Formatting covers every C and C++ file of the project, the other platform's too: the tracked
# ones, or in a folder without git or a source package's record, the compiled ones.
tracked_files(tracked ${PROJECT_SOURCE_DIR})
set(lint_formatted_sources ${lint_compiled_sources})
foreach(file IN LISTS tracked)
    if(file MATCHES "[.](cpp|hpp|c|h)$")
        list(APPEND lint_formatted_sources ${file})
    endif()
endforeach()
list(REMOVE_DUPLICATES lint_formatted_sources)

add_test(NAME clang_format
    COMMAND ${CLANG_FORMAT} --dry-run --Werror ${lint_formatted_sources}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})

foreach(source IN LISTS lint_compiled_sources)
    add_test(NAME clang_tidy:${source}
        COMMAND ${CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet ${source}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endforeach()

add_test(NAME cppcheck
    COMMAND ${CPPCHECK} --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1
            --inline-suppr --quiet -I src ${lint_program_sources}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})

add_test(NAME manual_page_mandoc
    COMMAND ${MANDOC} -T lint -W warning ${PROJECT_BINARY_DIR}/bank_accounts.1)
add_test(NAME manual_page_man
    COMMAND ${CMAKE_COMMAND} -DPAGE=${PROJECT_BINARY_DIR}/bank_accounts.1 -P ${PROJECT_SOURCE_DIR}/cmake/check_manual.cmake)
