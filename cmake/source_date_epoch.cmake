# BANK_ACCOUNTS_SOURCE_DATE_EPOCH: the time given to every time stamp that a build and its
# packages hold, so that the same sources give the same bytes. SOURCE_DATE_EPOCH when it is
# set, else the last commit's time, else a fixed time for a tree without git.
if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(BANK_ACCOUNTS_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
else()
    execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE BANK_ACCOUNTS_SOURCE_DATE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE failed ERROR_QUIET)
    if(failed OR NOT BANK_ACCOUNTS_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
        set(BANK_ACCOUNTS_SOURCE_DATE_EPOCH 1797552000) # 2026-12-18, the date of 1.0
    else()
        # A commit or a checkout writes the log of HEAD: configure again to take its time.
        execute_process(COMMAND git rev-parse --absolute-git-dir WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                        OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        if(EXISTS "${git_dir}/logs/HEAD")
            set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/logs/HEAD")
        endif()
    endif()
    # string(TIMESTAMP) and cpack read it from the environment.
    set(ENV{SOURCE_DATE_EPOCH} ${BANK_ACCOUNTS_SOURCE_DATE_EPOCH})
endif()
if(NOT BANK_ACCOUNTS_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${BANK_ACCOUNTS_SOURCE_DATE_EPOCH}\", not a number of seconds")
endif()
