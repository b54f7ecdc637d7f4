# Tests of the packages that cpack makes from this build: each is unpacked into an empty folder,
# its contents are checked, and the whole-program tests run the program it holds.
set(packages_dir ${PROJECT_BINARY_DIR})
set(top ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(docdir ${CMAKE_INSTALL_DOCDIR})
set(mandir ${CMAKE_INSTALL_MANDIR}/man1)

# add_package_test(KIND FILE PROGRAM FILES... [SAME pairs...] [CRLF pairs...] [GZIPPED pairs...]
#                  [FIELDS fields...] [EXTENDED text])
function(add_package_test kind file program)
    cmake_parse_arguments(PARSE_ARGV 3 arg "" "EXTENDED" "FILES;SAME;CRLF;GZIPPED;FIELDS")
    set(into ${PROJECT_BINARY_DIR}/unpacked/${kind})
    add_test(NAME package_contents:${kind}
        COMMAND ${CMAKE_COMMAND} -DPACKAGE=${packages_dir}/${file} -DINTO=${into} -DPROGRAM=${program}
                -DNM=${CMAKE_NM} "-DFILES=${arg_FILES}" "-DSAME=${arg_SAME}" "-DCRLF=${arg_CRLF}"
                -DGZIP=${GZIP_PROGRAM} "-DGZIPPED=${arg_GZIPPED}"
                "-DFIELDS=${arg_FIELDS}" "-DEXTENDED=${arg_EXTENDED}" -P ${PROJECT_SOURCE_DIR}/cmake/check_package.cmake)
    set_tests_properties(package_contents:${kind} PROPERTIES FIXTURES_SETUP unpacked_${kind})
    add_test(NAME program_tests:${kind} COMMAND program_tests ${into}/${program})
    set_tests_properties(program_tests:${kind} PROPERTIES FIXTURES_REQUIRED unpacked_${kind})
endfunction()

# add_reproducible_test(PRESET FILES...): two builds of PRESET in other folders give the same FILES.
function(add_reproducible_test preset)
    add_test(NAME reproducible:${preset}
        COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DWORK=${PROJECT_BINARY_DIR}/reproducible
                -DPRESET=${preset} "-DFILES=${ARGN}" -P ${PROJECT_SOURCE_DIR}/cmake/check_reproducible.cmake)
    set_tests_properties(reproducible:${preset} PROPERTIES TIMEOUT 900)
endfunction()

if(WIN32)
    add_reproducible_test(windows bank_accounts.exe ${top}.zip)
    add_package_test(zip ${top}.zip ${top}/bank_accounts.exe
        FILES ${top}/bank_accounts.exe ${top}/README.txt
        CRLF ${top}/README.txt=${PROJECT_SOURCE_DIR}/README.md)
else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE architecture
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(installed bin/bank_accounts ${mandir}/bank_accounts.1.gz ${docdir}/README.md.gz
                  ${docdir}/changelog.gz ${docdir}/copyright)
    set(copies ${docdir}/copyright=${PROJECT_SOURCE_DIR}/packaging/copyright)
    set(compressed ${mandir}/bank_accounts.1.gz=${PROJECT_SOURCE_DIR}/man/bank_accounts.1
                   ${docdir}/README.md.gz=${PROJECT_SOURCE_DIR}/README.md
                   ${docdir}/changelog.gz=${PROJECT_BINARY_DIR}/changelog)
    set(override share/lintian/overrides/bank-accounts)
    list(TRANSFORM installed PREPEND usr/ OUTPUT_VARIABLE deb_files)
    list(TRANSFORM copies PREPEND usr/ OUTPUT_VARIABLE deb_copies)
    list(TRANSFORM compressed PREPEND usr/ OUTPUT_VARIABLE deb_compressed)
    set(deb ${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${architecture}.deb)
    add_reproducible_test(release bank_accounts ${deb} ${top}.tar.gz)
    add_package_test(deb ${deb} usr/bin/bank_accounts
        FILES ${deb_files} usr/${override}
        SAME ${deb_copies} usr/${override}=${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        GZIPPED ${deb_compressed}
        FIELDS Package=${CPACK_PACKAGE_NAME} Version=${PROJECT_VERSION} Architecture=${architecture}
               Section=utils Depends= Maintainer=${BANK_ACCOUNTS_MAINTAINER}
        EXTENDED "bank accounts.txt")
    list(TRANSFORM installed PREPEND ${top}/ OUTPUT_VARIABLE tgz_files)
    list(TRANSFORM copies PREPEND ${top}/ OUTPUT_VARIABLE tgz_copies)
    list(TRANSFORM compressed PREPEND ${top}/ OUTPUT_VARIABLE tgz_compressed)
    add_package_test(tgz ${top}.tar.gz ${top}/bin/bank_accounts
        FILES ${tgz_files} SAME ${tgz_copies} GZIPPED ${tgz_compressed})

    # Where lintian is installed, the .deb must draw no error and no warning from it.
    find_program(LINTIAN_PROGRAM lintian)
    if(LINTIAN_PROGRAM)
        add_test(NAME lintian:deb
            COMMAND ${CMAKE_COMMAND} -DLINTIAN=${LINTIAN_PROGRAM} -DPACKAGE=${packages_dir}/${deb}
                    -P ${PROJECT_SOURCE_DIR}/cmake/check_lintian.cmake)
    endif()
endif()
