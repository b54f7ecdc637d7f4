# Run by cpack on the files it has staged, before it packs them.

# The source package: only the tracked files, and the record of their commit.
if(CPACK_INSTALLED_DIRECTORIES)
    include(${CMAKE_CURRENT_LIST_DIR}/source_package.cmake)
endif()

# The same permissions whatever the umask of the build.
execute_process(COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_DIRECTORY}" COMMAND_ERROR_IS_FATAL ANY)

# The compilers' notes (.comment) are of no use in an installed program; strip leaves them.
file(GLOB_RECURSE programs "${CPACK_TEMPORARY_DIRECTORY}/bank_accounts")
foreach(program IN LISTS programs)
    execute_process(COMMAND ${CPACK_BANK_ACCOUNTS_OBJCOPY} --remove-section=.comment "${program}"
                    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
