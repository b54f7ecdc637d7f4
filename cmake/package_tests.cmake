# Tests of the packages that cpack makes from this build: each is unpacked into an empty folder,
# its contents are checked, and the whole-program tests run the program it holds.
set(packages_dir ${PROJECT_BINARY_DIR})
set(top ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
set(docdir ${CMAKE_INSTALL_DOCDIR})
set(mandir ${CMAKE_INSTALL_MANDIR}/man1)

# add_package_test(KIND FILE PROGRAM FILES... [SAME pairs...] [CRLF pairs...] [GZIPPED pairs...]
#                  [FIELDS fields...] [FIELD_PATTERNS fields...] [EXTENDED text] [HOLDS pairs...])
function(add_package_test kind file program)
    cmake_parse_arguments(PARSE_ARGV 3 arg "" "EXTENDED" "FILES;SAME;CRLF;GZIPPED;FIELDS;FIELD_PATTERNS;HOLDS")
    set(into ${PROJECT_BINARY_DIR}/unpacked/${kind})
    add_test(NAME package_contents:${kind}
        COMMAND ${CMAKE_COMMAND} -DPACKAGE=${packages_dir}/${file} -DINTO=${into} -DPROGRAM=${program}
                -DNM=${CMAKE_NM} "-DFILES=${arg_FILES}" "-DSAME=${arg_SAME}" "-DCRLF=${arg_CRLF}"
                -DGZIP=${GZIP_PROGRAM} "-DGZIPPED=${arg_GZIPPED}"
                "-DFIELDS=${arg_FIELDS}" "-DFIELD_PATTERNS=${arg_FIELD_PATTERNS}" "-DEXTENDED=${arg_EXTENDED}"
                "-DHOLDS=${arg_HOLDS}" -P ${PROJECT_SOURCE_DIR}/cmake/check_package.cmake)
    set_tests_properties(package_contents:${kind} PROPERTIES FIXTURES_SETUP unpacked_${kind})
    add_test(NAME program_tests:${kind} COMMAND program_tests ${into}/${program})
    set_tests_properties(program_tests:${kind} PROPERTIES FIXTURES_REQUIRED unpacked_${kind})
    if(NOT WIN32)
        set_tests_properties(program_tests:${kind} PROPERTIES RESOURCE_LOCK program_timing)
    endif()
endfunction()

# add_reproducible_test(PRESET FILES...): two builds of PRESET in other folders give the same FILES.
function(add_reproducible_test preset)
    add_test(NAME reproducible:${preset}
        COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DWORK=${PROJECT_BINARY_DIR}/reproducible
                -DPRESET=${preset} "-DFILES=${ARGN}" -P ${PROJECT_SOURCE_DIR}/cmake/check_reproducible.cmake)
    set_tests_properties(reproducible:${preset} PROPERTIES TIMEOUT 900)
endfunction()

# What the notices of a package must say of the libraries linked into its program.
set(notices_say "linked statically" "GCC RUNTIME LIBRARY EXCEPTION" "libstdc++")

if(WIN32)
    add_reproducible_test(windows bank_accounts.exe ${top}.zip)
    set(zip_notices ${top}/NOTICES.txt)
    list(TRANSFORM notices_say PREPEND ${zip_notices}= OUTPUT_VARIABLE zip_holds)
    add_package_test(zip ${top}.zip ${top}/bank_accounts.exe
        FILES ${top}/bank_accounts.exe ${top}/README.txt ${zip_notices}
        CRLF ${top}/README.txt=${PROJECT_SOURCE_DIR}/README.md
        HOLDS ${zip_holds} "${zip_notices}=the MinGW-w64 runtime" "${zip_notices}=winpthreads"
              "${zip_notices}=mingw-w64-libraries/winpthreads/*")
else()
    execute_process(COMMAND dpkg --print-architecture OUTPUT_VARIABLE architecture
                    OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
    set(installed bin/bank_accounts ${mandir}/bank_accounts.1.gz ${docdir}/README.md.gz
                  ${docdir}/changelog.gz ${docdir}/copyright)
    set(copies ${docdir}/copyright=${PROJECT_BINARY_DIR}/copyright)
    set(compressed ${mandir}/bank_accounts.1.gz=${PROJECT_BINARY_DIR}/bank_accounts.1
                   ${docdir}/README.md.gz=${PROJECT_SOURCE_DIR}/README.md
                   ${docdir}/changelog.gz=${PROJECT_BINARY_DIR}/changelog)
    set(override share/lintian/overrides/bank-accounts)
    list(TRANSFORM installed PREPEND usr/ OUTPUT_VARIABLE deb_files)
    list(TRANSFORM copies PREPEND usr/ OUTPUT_VARIABLE deb_copies)
    list(TRANSFORM compressed PREPEND usr/ OUTPUT_VARIABLE deb_compressed)
    set(deb ${CPACK_PACKAGE_NAME}_${PROJECT_VERSION}_${architecture}.deb)
    set(deb_fields Package=${CPACK_PACKAGE_NAME} Version=${PROJECT_VERSION} Architecture=${architecture}
                   Section=utils Depends= Maintainer=${bank_accounts_maintainer})
    set(tgz_extra "")
    set(tgz_holds "")
    set(deb_patterns "")
    set(deb_holds "")
    if(BANK_ACCOUNTS_STATIC)
        # Every library linked in, by its Debian source package and version; and in the
        # copyright file its paragraph and its licence.
        set(version "[(]= [^)]+[)]")
        set(deb_patterns "Built-Using=^glibc ${version}, gcc-[0-9]+ ${version}, acl ${version}, attr ${version}$")
        set(deb_copyright usr/${docdir}/copyright)
        foreach(text IN ITEMS "Files: *" "the GNU C Library" "libacl" "libattr" "libstdc++ and libgcc"
                              "License: LGPL-2.1+" "License: GPL-3+ with GCC-exception-3.1"
                              "GCC RUNTIME LIBRARY EXCEPTION" "/usr/share/common-licenses/LGPL-2.1")
            list(APPEND deb_holds "${deb_copyright}=${text}")
        endforeach()
        set(tgz_notices ${top}/${docdir}/NOTICES.txt)
        set(tgz_extra ${tgz_notices})
        list(TRANSFORM notices_say PREPEND ${tgz_notices}= OUTPUT_VARIABLE tgz_holds)
        foreach(text IN ITEMS "the GNU C Library" "libacl" "libattr" "GNU LESSER GENERAL PUBLIC LICENSE"
                              ${relink_archive} "apt-get source")
            list(APPEND tgz_holds "${tgz_notices}=${text}")
        endforeach()
        string(REPLACE ", " ";" sources "${BANK_ACCOUNTS_BUILT_USING}")
        foreach(source IN LISTS sources)
            list(APPEND tgz_holds "${tgz_notices}=${source}")
        endforeach()
    endif()
    set(reproducible_files bank_accounts ${deb} ${top}.tar.gz)
    if(BANK_ACCOUNTS_STATIC)
        list(APPEND reproducible_files ${relink_archive})
    endif()
    add_reproducible_test(release ${reproducible_files})
    add_package_test(deb ${deb} usr/bin/bank_accounts
        FILES ${deb_files} usr/${override}
        SAME ${deb_copies} usr/${override}=${PROJECT_SOURCE_DIR}/packaging/lintian-overrides
        GZIPPED ${deb_compressed}
        FIELDS ${deb_fields}
        FIELD_PATTERNS ${deb_patterns}
        EXTENDED "bank accounts.txt"
        HOLDS ${deb_holds})
    list(TRANSFORM installed PREPEND ${top}/ OUTPUT_VARIABLE tgz_files)
    list(TRANSFORM copies PREPEND ${top}/ OUTPUT_VARIABLE tgz_copies)
    list(TRANSFORM compressed PREPEND ${top}/ OUTPUT_VARIABLE tgz_compressed)
    add_package_test(tgz ${top}.tar.gz ${top}/bin/bank_accounts
        FILES ${tgz_files} ${tgz_extra} SAME ${tgz_copies} GZIPPED ${tgz_compressed} HOLDS ${tgz_holds})

    # The program linked again from the relink archive alone is the program that was built.
    if(BANK_ACCOUNTS_STATIC)
        add_test(NAME relink:tgz
            COMMAND ${CMAKE_COMMAND} -DARCHIVE=${packages_dir}/${relink_archive} -DINTO=${PROJECT_BINARY_DIR}/relinked
                    -DPROGRAM=$<TARGET_FILE:bank_accounts> -P ${PROJECT_SOURCE_DIR}/cmake/check_relink.cmake)
    endif()

    # The source package holds the tracked files, and the .deb built from it is this one.
    add_test(NAME source_package:deb
        COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DBINARY=${PROJECT_BINARY_DIR}
                -DWORK=${PROJECT_BINARY_DIR}/from-source -DDEB=${deb} -DGENERATOR=${CMAKE_GENERATOR}
                -DCOMPILER=${CMAKE_CXX_COMPILER} -DBUILD_TYPE=${CMAKE_BUILD_TYPE} -DSTATIC=${BANK_ACCOUNTS_STATIC}
                -P ${PROJECT_SOURCE_DIR}/cmake/check_source_package.cmake)
    set_tests_properties(source_package:deb PROPERTIES TIMEOUT 900)

    # Where lintian is installed, the .deb must draw no error and no warning from it.
    find_program(LINTIAN_PROGRAM lintian)
    if(LINTIAN_PROGRAM)
        add_test(NAME lintian:deb
            COMMAND ${CMAKE_COMMAND} -DLINTIAN=${LINTIAN_PROGRAM} -DPACKAGE=${packages_dir}/${deb}
                    -P ${PROJECT_SOURCE_DIR}/cmake/check_lintian.cmake)
    endif()
endif()

# A new version and another commit time reach the manual page, the changelog and the copyright
# file; with no maintainer known, a configure that would make packages says so.
if(NOT WIN32)
    add_test(NAME version_carried
        COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DWORK=${PROJECT_BINARY_DIR}/version-carried
                -DGENERATOR=${CMAKE_GENERATOR} -P ${PROJECT_SOURCE_DIR}/cmake/check_version_carried.cmake)
endif()
