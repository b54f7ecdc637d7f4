# Run by cpack beside the .tar.gz of a statically linked program: makes RELINK_ARCHIVE, with the
# program's own object files, the exact command that linked them, and a note on linking them
# again against changed libraries, as the LGPL of the C library, libacl and libattr asks.
set(binary_dir ${CPACK_BANK_ACCOUNTS_BINARY_DIR})
include(${binary_dir}/relink_inputs.cmake)

if(CPACK_BANK_ACCOUNTS_GENERATOR MATCHES "Ninja")
    execute_process(COMMAND ${CPACK_BANK_ACCOUNTS_MAKE_PROGRAM} -C ${binary_dir} -t commands bank_accounts
                    OUTPUT_VARIABLE commands COMMAND_ERROR_IS_FATAL ANY)
    string(REGEX REPLACE "\n$" "" commands "${commands}")
    string(REGEX REPLACE ".*\n" "" command "${commands}")
else()
    file(STRINGS ${binary_dir}/CMakeFiles/bank_accounts.dir/link.txt command LIMIT_COUNT 1)
endif()
string(REGEX REPLACE "^: && " "" command "${command}")
string(REGEX REPLACE " && :$" "" command "${command}")
if(NOT command MATCHES "-o bank_accounts")
    message(FATAL_ERROR "no link command of bank_accounts found: ${command}")
endif()

string(REGEX REPLACE "[.]tar[.]gz$" "" top ${CPACK_BANK_ACCOUNTS_RELINK_ARCHIVE})
set(work ${CPACK_TOPLEVEL_DIRECTORY}/relink)
set(stage ${work}/${top})
file(REMOVE_RECURSE ${work})
# The objects where the link command names them, relative to the build folder.
foreach(file IN LISTS relink_objects relink_library)
    file(RELATIVE_PATH relative ${binary_dir} ${file})
    cmake_path(GET relative PARENT_PATH folder)
    file(COPY ${file} DESTINATION ${stage}/${folder})
endforeach()
file(WRITE ${stage}/link.sh "#!/bin/sh\n# The command that linked bank_accounts, run where this file is.\nset -e\ncd \"$(dirname \"$0\")\"\n${command}\n")
file(WRITE ${stage}/RELINK.txt
     "bank_accounts ${CPACK_PACKAGE_VERSION}: linking the program again\n\n"
     "The program is linked statically, with the GNU C Library, libacl and libattr\n"
     "(LGPL-2.1+) and libstdc++ and libgcc (GPL-3+ with the GCC Runtime Library\n"
     "Exception). NOTICES.txt, in the .tar.gz, names their versions and where their\n"
     "sources are. This archive holds what you need to link it again against a\n"
     "changed version of them:\n\n"
     "- the program's own object files: the main program and libledger.a, where the\n"
     "  link command names them;\n"
     "- link.sh, the exact command that linked the program in the package.\n\n"
     "With the same compiler and the libraries' development packages installed\n"
     "(Debian: g++ libacl1-dev libattr1-dev), `sh link.sh` makes ./bank_accounts. To\n"
     "take a changed library instead, add its folder in front of the others in\n"
     "link.sh, as -L/path/to/the/changed/library (for the C library, the folder of\n"
     "its libc.a and start files, with -B for those).\n\n"
     "Why a static link: it saves the dynamic loader's work at every start, which\n"
     "is most of what a run of this program costs beyond the work itself.\n")
file(CHMOD ${stage}/link.sh PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                          WORLD_READ WORLD_EXECUTE)
execute_process(COMMAND chmod -R u=rwX,go=rX ${stage} COMMAND_ERROR_IS_FATAL ANY)
# Where cpack puts the packages once they are made.
set(packages_dir ${CPACK_PACKAGE_DIRECTORY})
execute_process(
    COMMAND tar --create --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
            --mtime=@${CPACK_BANK_ACCOUNTS_SOURCE_DATE_EPOCH} --directory=${work} ${top}
    COMMAND gzip -9n
    OUTPUT_FILE ${packages_dir}/${CPACK_BANK_ACCOUNTS_RELINK_ARCHIVE} COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE_RECURSE ${work})
message(STATUS "made ${packages_dir}/${CPACK_BANK_ACCOUNTS_RELINK_ARCHIVE}")
