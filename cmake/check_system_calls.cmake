# Fails when a run of PROGRAM makes more system calls than it did when the figures below were
# set, so that a slower start or replace cannot come in unnoticed. The count of calls is the
# same from run to run, unlike a time: each run is counted in an empty folder, where it creates
# both files, and once more, where it replaces them.
# Run with: cmake -DPROGRAM=... -DSTRACE=... -DFOLDER=... -DSTATIC=ON|OFF -P check_system_calls.cmake
cmake_minimum_required(VERSION 3.25)

# The figures, first run and second run. A dynamic link adds the loader's calls for each library.
# After a change that makes more calls on purpose, or fewer, set them to the counts it prints.
if(STATIC)
    set(limits 55 83)
else()
    set(limits 120 148)
endif()

if(NOT STRACE)
    message("SKIPPED: strace is not installed (Debian: strace), so the calls cannot be counted")
    return()
endif()

file(REMOVE_RECURSE "${FOLDER}")
file(MAKE_DIRECTORY "${FOLDER}")
set(failed OFF)
foreach(run creates replaces)
    list(POP_FRONT limits limit)
    execute_process(COMMAND "${STRACE}" -f -c -o "${FOLDER}/calls.txt" "${PROGRAM}"
        WORKING_DIRECTORY "${FOLDER}" INPUT_FILE /dev/null OUTPUT_FILE "${FOLDER}/stdout"
        ERROR_VARIABLE errors RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        if(errors MATCHES "ptrace|PTRACE")
            message("SKIPPED: strace may not trace here: ${errors}")
            return()
        endif()
        message(FATAL_ERROR "${PROGRAM} under strace failed (${status}): ${errors}")
    endif()
    file(READ "${FOLDER}/calls.txt" table)
    if(NOT table MATCHES "\n *[0-9.]+ +[0-9.]+ +[0-9]+ +([0-9]+) +([0-9]+ +)?total")
        message(FATAL_ERROR "no total in strace's summary:\n${table}")
    endif()
    set(count ${CMAKE_MATCH_1})
    if(count GREATER limit)
        message("The run that ${run} the files makes ${count} system calls, more than the ${limit} it made:\n"
                "${table}")
        set(failed ON)
    elseif(count LESS limit)
        message("The run that ${run} the files makes ${count} system calls, fewer than the figure ${limit}: "
                "set the figure to ${count} to keep the gain")
    else()
        message("The run that ${run} the files makes ${count} system calls, as before")
    endif()
endforeach()
if(failed)
    message(FATAL_ERROR "If the new calls are meant, set the figures in ${CMAKE_CURRENT_LIST_FILE} "
                        "to the counts above")
endif()
