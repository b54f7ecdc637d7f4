# What a statically linked program carries of other people's code, and what the packages say of
# it. Sets:
# - BANK_ACCOUNTS_BUILT_USING: the Debian field, "glibc (= 2.36-9), gcc-12 (= ...)", read from
#   dpkg-query for the libraries that the compiler links in; empty where dpkg-query is missing;
# - linked_code_stanzas: the copyright paragraphs of those libraries, for packaging/copyright.in;
# - ${PROJECT_BINARY_DIR}/NOTICES.txt: the same for people, with the libraries' own copyright
#   files and the licence texts they refer to.
# Each part: a name, the static libraries the compiler links in for it, its licence as a
# copyright file names it, and who holds its copyright.
if(WIN32)
    set(parts mingw winpthreads gcc)
    set(mingw_libraries libmingw32.a libmingwex.a libmsvcrt.a)
    set(mingw_name "the MinGW-w64 runtime")
    set(mingw_license "ZPL-2.1 and others (public domain, expat, BSD): see its copyright file below")
    set(mingw_copyright "2009-2016 the mingw-w64 project, and others")
    set(winpthreads_libraries libwinpthread.a)
    set(winpthreads_name "winpthreads, the MinGW-w64 POSIX threads library")
    set(winpthreads_license "expat, with BSD-3-clause for its headers: see the copyright file below")
    set(winpthreads_copyright "2011-2016 mingw-w64 project; 2010 Lockless Inc.")
else()
    set(parts glibc gcc acl attr)
    set(glibc_libraries libc.a)
    set(glibc_name "the GNU C Library")
    set(glibc_license LGPL-2.1+)
    set(glibc_copyright "Free Software Foundation, Inc., and others")
    set(acl_libraries libacl.a)
    set(acl_name "libacl")
    set(acl_license LGPL-2.1+)
    set(acl_copyright "Silicon Graphics, Inc.; Andreas Gruenbacher")
    set(attr_libraries libattr.a)
    set(attr_name "libattr")
    set(attr_license LGPL-2.1+)
    set(attr_copyright "Silicon Graphics, Inc.; Andreas Gruenbacher")
endif()
set(gcc_libraries libstdc++.a libgcc.a libgcc_eh.a)
set(gcc_name "libstdc++ and libgcc, of the GNU Compiler Collection")
set(gcc_license "GPL-3+ with GCC-exception-3.1")
set(gcc_copyright "Free Software Foundation, Inc.")

set(license_texts_LGPL-2.1+ LGPL-2.1)
set(license_texts_GPL-3+_with_GCC-exception-3.1 GPL-3)

find_program(DPKG_QUERY_PROGRAM dpkg-query)
set(BANK_ACCOUNTS_BUILT_USING "")
set(linked_code_stanzas "")
set(summary "")
set(appendix "")
set(license_files "")
set(appended "")
foreach(part IN LISTS parts)
    set(sources "")
    set(paths "")
    set(copyright_file "")
    foreach(library IN LISTS ${part}_libraries)
        execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${library} OUTPUT_VARIABLE path
                        OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
        if(NOT IS_ABSOLUTE "${path}")
            message(FATAL_ERROR "${CMAKE_CXX_COMPILER} does not find ${library}, which it links in")
        endif()
        file(REAL_PATH "${path}" path)
        list(APPEND paths "${path}")
        if(DPKG_QUERY_PROGRAM)
            execute_process(COMMAND ${DPKG_QUERY_PROGRAM} -S "${path}" OUTPUT_VARIABLE owner
                            OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed ERROR_QUIET)
            if(failed OR NOT owner MATCHES "^([^:, ]+)")
                message(FATAL_ERROR "no Debian package holds ${path}")
            endif()
            set(package ${CMAKE_MATCH_1})
            execute_process(COMMAND ${DPKG_QUERY_PROGRAM} -W "-f=\${source:Package} (= \${source:Version})" ${package}
                            OUTPUT_VARIABLE source COMMAND_ERROR_IS_FATAL ANY)
            list(APPEND sources "${source}")
            if(copyright_file STREQUAL "" AND EXISTS /usr/share/doc/${package}/copyright)
                file(REAL_PATH /usr/share/doc/${package}/copyright copyright_file)
            endif()
        endif()
    endforeach()
    list(REMOVE_DUPLICATES sources)
    list(APPEND BANK_ACCOUNTS_BUILT_USING ${sources})
    if(sources)
        list(JOIN sources ", " source_text)
        set(from "Debian source package ${source_text}")
    else()
        set(from "built without dpkg: versions unknown")
    endif()
    set(${part}_from "${from}")
    list(JOIN paths "\n       " file_lines)
    string(APPEND linked_code_stanzas
           "\nFiles: ${file_lines}\n"
           "Copyright: ${${part}_copyright}\n"
           "License: ${${part}_license}\n"
           "Comment: ${${part}_name}, linked statically into the program;\n"
           " ${from}.\n")
    string(APPEND summary
           "* ${${part}_name}\n"
           "  from: ${from}\n"
           "  copyright: ${${part}_copyright}\n"
           "  licence: ${${part}_license}\n")
    string(REPLACE " " "_" license_key "${${part}_license}")
    foreach(text IN LISTS license_texts_${license_key})
        list(APPEND license_files /usr/share/common-licenses/${text})
    endforeach()
    set(${part}_copyright_file "${copyright_file}")
    # winpthreads comes in the MinGW-w64 runtime's package: its file once.
    list(FIND appended "${copyright_file}" already)
    if(copyright_file AND already LESS 0)
        list(APPEND appended "${copyright_file}")
        file(READ "${copyright_file}" copyright_text)
        string(APPEND appendix "\n\n==== ${${part}_name}: ${copyright_file}\n\n${copyright_text}")
    endif()
endforeach()
list(JOIN BANK_ACCOUNTS_BUILT_USING ", " BANK_ACCOUNTS_BUILT_USING)

# The licences that the paragraphs above name, as stand-alone paragraphs of the copyright file.
string(CONCAT linked_code_licenses
       "\nLicense: LGPL-2.1+\n"
       " This library is free software; you can redistribute it and/or modify it\n"
       " under the terms of the GNU Lesser General Public License as published by\n"
       " the Free Software Foundation; either version 2.1 of the License, or (at\n"
       " your option) any later version.\n"
       " .\n"
       " On Debian systems, the full text of the GNU Lesser General Public License\n"
       " version 2.1 can be found in /usr/share/common-licenses/LGPL-2.1.\n"
       "\nLicense: GPL-3+ with GCC-exception-3.1\n"
       " These libraries are free software; you can redistribute them and/or modify\n"
       " them under the terms of the GNU General Public License as published by the\n"
       " Free Software Foundation; either version 3 of the License, or (at your\n"
       " option) any later version, with the GCC Runtime Library Exception, version\n"
       " 3.1, which follows.\n"
       " .\n"
       " On Debian systems, the full text of the GNU General Public License version 3\n"
       " can be found in /usr/share/common-licenses/GPL-3.\n")
if(EXISTS "${gcc_copyright_file}")
    file(READ "${gcc_copyright_file}" gcc_text)
    if(NOT gcc_text MATCHES "GCC RUNTIME LIBRARY EXCEPTION.*requirements of the license of GCC[.]")
        message(FATAL_ERROR "${gcc_copyright_file} does not hold the GCC Runtime Library Exception")
    endif()
    # In the copyright file's form: each line indented, an empty line as a full stop.
    string(REGEX REPLACE "\n([ \t]*\n)+" "\n\n" exception "${CMAKE_MATCH_0}")
    string(REPLACE "\n\n" "\n.\n" exception "${exception}")
    string(REPLACE "\n" "\n " exception "${exception}")
    string(APPEND linked_code_licenses " .\n ${exception}\n")
endif()
if(WIN32 OR linked_code_stanzas STREQUAL "")
    set(linked_code_licenses "")
endif()
list(REMOVE_DUPLICATES license_files)
foreach(license_file IN LISTS license_files)
    if(EXISTS "${license_file}")
        file(READ "${license_file}" license_text)
        string(APPEND appendix "\n\n==== ${license_file}\n\n${license_text}")
    endif()
endforeach()

if(WIN32)
    set(program bank_accounts.exe)
    set(relink "")
else()
    set(program bin/bank_accounts)
    set(relink_archive ${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-relink.tar.gz)
    string(CONCAT relink
           "\nTo link the program again against changed versions of these libraries, as the\n"
           "LGPL lets you: ${relink_archive}, made with this package, holds the\n"
           "program's own object files, the exact command that linked them, and a note on\n"
           "how to relink. The sources of the libraries are the Debian source packages\n"
           "named above, of those versions (apt-get source NAME=VERSION).\n")
endif()
string(CONCAT notices
       "${CPACK_PACKAGE_NAME} ${PROJECT_VERSION}: the code of others in ${program}\n\n"
       "The program itself: no licence has been chosen for it yet, so none is granted.\n\n"
       "It is linked statically, and so holds parts of these libraries:\n\n"
       "${summary}${relink}"
       "\nBelow: each library's copyright file, as its Debian package has it, and the\n"
       "licence texts they refer to.${appendix}")
if(WIN32)
    string(REPLACE "\r\n" "\n" notices "${notices}")
    string(REPLACE "\n" "\r\n" notices "${notices}")
endif()
file(WRITE ${PROJECT_BINARY_DIR}/NOTICES.txt "${notices}")
