# The files that Debian asks of a package beside the program: the manual page, the README and a
# changelog compressed without a name or time in the header (gzip -9n), and the copyright file.
# The version and the dates in them are the project's version and the commit's time.
find_program(GZIP_PROGRAM gzip REQUIRED)

string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
string(TIMESTAMP manual_date "%B %d, %Y" UTC)
string(REGEX REPLACE " 0([1-9]), " " \\1, " manual_date "${manual_date}")
string(TIMESTAMP copyright_year "%Y" UTC)
configure_file(packaging/changelog.in changelog @ONLY)
configure_file(man/bank_accounts.1.in bank_accounts.1 @ONLY)
configure_file(packaging/copyright.in copyright @ONLY)

foreach(file IN ITEMS ${PROJECT_BINARY_DIR}/bank_accounts.1 ${PROJECT_SOURCE_DIR}/README.md
                      ${PROJECT_BINARY_DIR}/changelog)
    cmake_path(GET file FILENAME name)
    add_custom_command(OUTPUT ${name}.gz
        COMMAND ${CMAKE_COMMAND} -DGZIP=${GZIP_PROGRAM} -DIN=${file} -DOUT=${name}.gz
                -P ${CMAKE_CURRENT_LIST_DIR}/gzip.cmake
        DEPENDS ${file} ${CMAKE_CURRENT_LIST_DIR}/gzip.cmake
        VERBATIM)
    list(APPEND compressed ${name}.gz)
endforeach()
add_custom_target(compressed_docs ALL DEPENDS ${compressed})
