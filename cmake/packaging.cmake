# What `cmake --install` puts where, and the packages cpack makes of it.
include(GNUInstallDirs)

if(WIN32)
    # Everything in the top folder of the zip, with a README that Notepad shows right.
    install(TARGETS bank_accounts RUNTIME DESTINATION .)
    file(READ ${PROJECT_SOURCE_DIR}/README.md readme)
    string(REPLACE "\n" "\r\n" readme "${readme}")
    file(WRITE ${PROJECT_BINARY_DIR}/README.txt "${readme}")
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/README.md)
    install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION .)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_SYSTEM_NAME win64)
else()
    install(TARGETS bank_accounts RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES man/bank_accounts.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    install(FILES README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
    set(CPACK_GENERATOR DEB TGZ)
endif()

set(CPACK_PACKAGE_NAME bank-accounts)
set(CPACK_PACKAGE_VENDOR "bank_accounts developers")
set(CPACK_PACKAGE_CONTACT "bank_accounts developers <bank-accounts@example.org>" CACHE STRING
    "Maintainer named in the Debian package")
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

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
# Linked statically: the package needs nothing else installed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "")

include(CPack)
