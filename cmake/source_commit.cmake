# What a build takes from the commit it is made from, so that everyone who builds that commit
# gets the same bytes:
# - BANK_ACCOUNTS_SOURCE_DATE_EPOCH: the time of every time stamp that a build and its packages
#   hold; SOURCE_DATE_EPOCH when it is set, else the commit's time.
# - bank_accounts_maintainer: who answers for the packages; BANK_ACCOUNTS_MAINTAINER when it is
#   set, else the commit's author. Empty when neither is known.
# Both come from git in a checkout, and from the record that a source package carries in place
# of git (written by source_package.cmake).
include(${CMAKE_CURRENT_LIST_DIR}/tracked_files.cmake)

set(BANK_ACCOUNTS_MAINTAINER "" CACHE STRING
    "Maintainer of the packages, as \"Name <address>\" (empty: the author of the commit built)")

source_record(record ${PROJECT_SOURCE_DIR})
is_git_checkout(checkout ${PROJECT_SOURCE_DIR})
set(commit_time "")
set(commit_author "")
if(EXISTS "${record}")
    include("${record}")
    set(commit_time "${BANK_ACCOUNTS_RECORDED_TIME}")
    set(commit_author "${BANK_ACCOUNTS_RECORDED_MAINTAINER}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${record}")
elseif(checkout)
    execute_process(COMMAND git log -1 "--format=%ct%n%an <%ae>" WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
    if(NOT failed AND commit MATCHES "^([0-9]+)\n(.+)$")
        set(commit_time "${CMAKE_MATCH_1}")
        set(commit_author "${CMAKE_MATCH_2}")
    endif()
    # A commit or a checkout writes the log of HEAD: configure again to read the new commit.
    execute_process(COMMAND git rev-parse --absolute-git-dir WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                    OUTPUT_VARIABLE git_dir OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(EXISTS "${git_dir}/logs/HEAD")
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${git_dir}/logs/HEAD")
    endif()
endif()

if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(BANK_ACCOUNTS_SOURCE_DATE_EPOCH $ENV{SOURCE_DATE_EPOCH})
elseif(commit_time STREQUAL "")
    set(BANK_ACCOUNTS_SOURCE_DATE_EPOCH 1797552000) # 2026-12-18, the date of 1.0
else()
    set(BANK_ACCOUNTS_SOURCE_DATE_EPOCH ${commit_time})
endif()
if(NOT BANK_ACCOUNTS_SOURCE_DATE_EPOCH MATCHES "^[0-9]+$")
    message(FATAL_ERROR "SOURCE_DATE_EPOCH is \"${BANK_ACCOUNTS_SOURCE_DATE_EPOCH}\", not a number of seconds")
endif()
# string(TIMESTAMP) and cpack read it from the environment.
set(ENV{SOURCE_DATE_EPOCH} ${BANK_ACCOUNTS_SOURCE_DATE_EPOCH})

if(NOT BANK_ACCOUNTS_MAINTAINER STREQUAL "")
    set(bank_accounts_maintainer "${BANK_ACCOUNTS_MAINTAINER}")
else()
    set(bank_accounts_maintainer "${commit_author}")
endif()
