# The files that Debian asks of a package beside the program: the manual page, the README and a
# changelog compressed without a name or time in the header (gzip -9n), and the copyright file.
find_program(GZIP_PROGRAM gzip REQUIRED)

string(TIMESTAMP changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(packaging/changelog.in changelog @ONLY)

foreach(file IN ITEMS ${PROJECT_SOURCE_DIR}/man/bank_accounts.1 ${PROJECT_SOURCE_DIR}/README.md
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
