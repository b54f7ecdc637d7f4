# Run by cpack on the staged source package, before it packs it: the package keeps exactly the
# project's tracked files, whatever else the folder holds, and gains the record that a build
# from it reads in place of git.
include(${CMAKE_CURRENT_LIST_DIR}/tracked_files.cmake)

tracked_files(tracked "${CPACK_BANK_ACCOUNTS_SOURCE_DIR}")
if(NOT tracked)
    message(FATAL_ERROR "${CPACK_BANK_ACCOUNTS_SOURCE_DIR} is neither a git checkout nor an unpacked source package: "
                        "there is no list of its files to pack")
endif()
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE "${stage}" "${stage}/*")
foreach(file IN LISTS staged)
    list(FIND tracked "${file}" at)
    if(at LESS 0)
        file(REMOVE "${stage}/${file}")
    endif()
endforeach()
# Folders that held only untracked files, deepest first.
file(GLOB_RECURSE folders LIST_DIRECTORIES true RELATIVE "${stage}" "${stage}/*")
list(SORT folders ORDER DESCENDING)
foreach(folder IN LISTS folders)
    if(IS_DIRECTORY "${stage}/${folder}")
        file(GLOB left "${stage}/${folder}/*" "${stage}/${folder}/.*")
        if(NOT left)
            file(REMOVE_RECURSE "${stage}/${folder}")
        endif()
    endif()
endforeach()
foreach(file IN LISTS tracked)
    if(NOT EXISTS "${stage}/${file}")
        message(FATAL_ERROR "the tracked file ${file} is missing from the checkout")
    endif()
endforeach()

source_record(record "${stage}")
file(WRITE "${record}"
     "# Written into the source package in place of git: what its commit gave the build it was made from.\n"
     "set(BANK_ACCOUNTS_RECORDED_MAINTAINER [==[${CPACK_BANK_ACCOUNTS_MAINTAINER}]==])\n"
     "set(BANK_ACCOUNTS_RECORDED_TIME ${CPACK_BANK_ACCOUNTS_SOURCE_DATE_EPOCH})\n"
     "set(BANK_ACCOUNTS_RECORDED_FILES\n")
foreach(file IN LISTS tracked)
    file(APPEND "${record}" "    [==[${file}]==]\n")
endforeach()
file(APPEND "${record}" ")\n")
