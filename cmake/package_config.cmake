# Read by cpack before it makes each package.

# The DEB generator takes its time stamps from the environment; the configured time wins, so
# that the package agrees with the changelog built with it.
set(ENV{SOURCE_DATE_EPOCH} ${CPACK_BANK_ACCOUNTS_SOURCE_DATE_EPOCH})

# The lintian override is for the .deb alone.
if(CPACK_GENERATOR STREQUAL "DEB")
    list(APPEND CPACK_INSTALL_CMAKE_PROJECTS ${CPACK_BANK_ACCOUNTS_BINARY_DIR} bank_accounts lintian /)
endif()
