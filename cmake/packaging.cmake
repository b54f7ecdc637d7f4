# What `cmake --install` puts where, and the packages cpack makes of it.
set(CMAKE_INSTALL_DOCDIR share/doc/bank-accounts CACHE PATH "Documentation, named after the package")
include(GNUInstallDirs)
include(${CMAKE_CURRENT_LIST_DIR}/source_commit.cmake)

if(bank_accounts_maintainer STREQUAL "")
    string(CONCAT no_maintainer "There is no git and no source package's record to name the packages' maintainer: "
                           "set it with -DBANK_ACCOUNTS_MAINTAINER=\"Name <address>\" to make packages")
    if(BANK_ACCOUNTS_PACKAGE_TESTS)
        message(FATAL_ERROR "${no_maintainer}")
    endif()
    message(WARNING "${no_maintainer}")
endif()

set(CPACK_PACKAGE_NAME bank-accounts)
# A static program carries other people's code: the packages say whose (linked_code.cmake).
set(linked_code OFF)
if(WIN32 OR BANK_ACCOUNTS_STATIC)
    set(linked_code ON)
    include(${CMAKE_CURRENT_LIST_DIR}/linked_code.cmake)
endif()

if(WIN32)
    # Everything in the top folder of the zip, with a README that Notepad shows right.
    install(TARGETS bank_accounts RUNTIME DESTINATION .)
    configure_file(README.md README.txt @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/NOTICES.txt DESTINATION .)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
else()
    include(${CMAKE_CURRENT_LIST_DIR}/debian_files.cmake)
    install(TARGETS bank_accounts RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${PROJECT_BINARY_DIR}/bank_accounts.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES ${PROJECT_BINARY_DIR}/README.md.gz ${PROJECT_BINARY_DIR}/changelog.gz
                  ${PROJECT_BINARY_DIR}/copyright
            DESTINATION ${CMAKE_INSTALL_DOCDIR})
    # Only the .deb holds it, and only the .tar.gz the notices, which the .deb's copyright file
    # and Built-Using carry: see package_config.cmake.
    install(FILES packaging/lintian-overrides DESTINATION share/lintian/overrides RENAME bank-accounts
            COMPONENT lintian EXCLUDE_FROM_ALL)
    if(linked_code)
        install(FILES ${PROJECT_BINARY_DIR}/NOTICES.txt DESTINATION ${CMAKE_INSTALL_DOCDIR}
                COMPONENT notices EXCLUDE_FROM_ALL)
        # The program's own objects and its link command, to link it again against changed libraries.
        file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/relink_inputs.cmake CONTENT
             "set(relink_objects [==[$<TARGET_OBJECTS:bank_accounts>]==])\nset(relink_library [==[$<TARGET_FILE:ledger>]==])\n")
        set(CPACK_BANK_ACCOUNTS_RELINK_ARCHIVE ${relink_archive})
        set(CPACK_BANK_ACCOUNTS_GENERATOR ${CMAKE_GENERATOR})
        set(CPACK_BANK_ACCOUNTS_MAKE_PROGRAM ${CMAKE_MAKE_PROGRAM})
        set(CPACK_BANK_ACCOUNTS_BUILT_USING "${BANK_ACCOUNTS_BUILT_USING}")
    endif()
    set(CPACK_GENERATOR DEB TGZ)
endif()

set(CPACK_PACKAGE_VENDOR "the bank_accounts developers")
set(CPACK_PACKAGE_CONTACT "${bank_accounts_maintainer}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "reports on a built-in ledger of five bank accounts")
# The extended description of the Debian package, in lines that fit a terminal.
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
    "bank_accounts keeps a built-in ledger of five bank accounts. One run writes"
    "every account to \"bank accounts.txt\" in the current folder, prints the"
    "holders who own more than one account and every account's balance, and"
    "writes the accounts whose balance is exactly zero to \"null.txt\". On an"
    "interactive terminal it then waits for one key.")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/package_config.cmake)
set(CPACK_BANK_ACCOUNTS_SOURCE_DATE_EPOCH ${BANK_ACCOUNTS_SOURCE_DATE_EPOCH})
set(CPACK_BANK_ACCOUNTS_MAINTAINER "${bank_accounts_maintainer}")
set(CPACK_BANK_ACCOUNTS_SOURCE_DIR ${PROJECT_SOURCE_DIR})
set(CPACK_BANK_ACCOUNTS_BINARY_DIR ${PROJECT_BINARY_DIR})
set(CPACK_BANK_ACCOUNTS_OBJCOPY ${CMAKE_OBJCOPY})
find_program(STRIP_NONDETERMINISM_PROGRAM strip-nondeterminism)
set(CPACK_BANK_ACCOUNTS_STRIP_NONDETERMINISM ${STRIP_NONDETERMINISM_PROGRAM})
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_staged_files.cmake)
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/package_archives.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Linked statically: the package needs nothing else installed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")

# The sources alone: the tracked files and the record of their commit (source_package.cmake).
set(CPACK_SOURCE_GENERATOR TGZ)
string(REGEX REPLACE "[][.*+?^$()|\\]" "\\\\\\0" source_dir "${PROJECT_SOURCE_DIR}")
set(CPACK_SOURCE_IGNORE_FILES "^${source_dir}/build/" /\\.git/)

include(CPack)
