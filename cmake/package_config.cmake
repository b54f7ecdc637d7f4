# Read by cpack before it makes each package.

# The DEB generator takes its time stamps from the environment; the configured time wins, so
# that the package agrees with the changelog built with it.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_BANK_ACCOUNTS_SOURCE_DATE_EPOCH})

# The lintian override is for the .deb alone, the notices for the .tar.gz (the .deb says the same
# in its copyright file and Built-Using).
if(CPACK_GENERATOR STREQUAL "DEB")
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_BANK_ACCOUNTS_BINARY_DIR} bank_accounts lintian /)
elseif(CPACK_GENERATOR STREQUAL "TGZ" AND CPACK_BANK_ACCOUNTS_RELINK_ARCHIVE AND NOT CPACK_INSTALLED_DIRECTORIES)
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_BANK_ACCOUNTS_BINARY_DIR} bank_accounts notices /)
endif()

if(NOT CPACK_INSTALLED_DIRECTORIES AND CPACK_PACKAGE_CONTACT STREQUAL "")
    message(FATAL_ERROR "The packages have no maintainer: configure with -DBANK_ACCOUNTS_MAINTAINER=\"Name <address>\"")
endif()
