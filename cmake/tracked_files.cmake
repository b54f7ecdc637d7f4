# tracked_files(OUT SOURCE): the files of the project in the folder SOURCE, relative to it: what
# `git ls-files` lists in a git checkout, or the list that a source package recorded. Empty when
# neither is there. Works in scripts too.
# source_record(SOURCE): the path of that record in a source package's folder.
function(source_record out source)
    set(${out} "${source}/source-package-record.cmake" PARENT_SCOPE)
endfunction()

# Whether SOURCE is the top of a git checkout of its own, and not a folder inside another one
# (as a source package unpacked into a build folder is).
function(is_git_checkout out source)
    execute_process(COMMAND git rev-parse --show-toplevel WORKING_DIRECTORY "${source}"
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    set(answer OFF)
    if(NOT failed)
        file(REAL_PATH "${top}" top)
        file(REAL_PATH "${source}" here)
        if(top STREQUAL here)
            set(answer ON)
        endif()
    endif()
    set(${out} ${answer} PARENT_SCOPE)
endfunction()

function(tracked_files out source)
    source_record(record "${source}")
    set(files "")
    if(EXISTS "${record}")
        include("${record}")
        set(files ${BANK_ACCOUNTS_RECORDED_FILES})
    else()
        is_git_checkout(checkout "${source}")
        if(checkout)
            execute_process(COMMAND git -c core.quotePath=false ls-files WORKING_DIRECTORY "${source}"
                            OUTPUT_VARIABLE listed RESULT_VARIABLE failed COMMAND_ERROR_IS_FATAL ANY)
            string(REGEX REPLACE "\n$" "" listed "${listed}")
            string(REPLACE "\n" ";" files "${listed}")
            foreach(file IN LISTS files)
                if(file MATCHES "^\"|;")
                    message(FATAL_ERROR "a tracked file has a name that this build cannot list: ${file}")
                endif()
            endforeach()
        endif()
    endif()
    set(${out} "${files}" PARENT_SCOPE)
endfunction()
