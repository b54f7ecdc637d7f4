# Run by cpack on the packages it has made: the archives get a fixed order of files, owner,
# permissions and time, so that the same sources give the same bytes.
foreach(package IN LISTS CPACK_PACKAGE_FILES)
    if(package MATCHES "[.]deb$")
        # The DEB generator fixes times and owners, but its ar members keep the umask; dpkg-deb
        # packs again as Debian does, with the time from SOURCE_DATE_EPOCH.
        set(tree ${CPACK_TOPLEVEL_DIRECTORY}/deb-tree)
        file(REMOVE_RECURSE ${tree})
        execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} COMMAND_ERROR_IS_FATAL ANY)
        execute_process(COMMAND chmod -R u=rwX,go=rX ${tree} COMMAND_ERROR_IS_FATAL ANY)
        # The libraries linked in, which CPack has no field for.
        if(CPACK_BANK_ACCOUNTS_BUILT_USING)
            file(READ ${tree}/DEBIAN/control control)
            string(REPLACE "\nDescription:" "\nBuilt-Using: ${CPACK_BANK_ACCOUNTS_BUILT_USING}\nDescription:"
                   control "${control}")
            file(WRITE ${tree}/DEBIAN/control "${control}")
        endif()
        execute_process(COMMAND ${CMAKE_COMMAND} -E env SOURCE_DATE_EPOCH=${CPACK_BANK_ACCOUNTS_SOURCE_DATE_EPOCH}
                                dpkg-deb --root-owner-group -Zgzip -z9 --build ${tree} ${package}
                        OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
        file(REMOVE_RECURSE ${tree})
    elseif(package MATCHES "[.]tar[.]gz$")
        cmake_path(GET CPACK_TEMPORARY_DIRECTORY FILENAME top)
        execute_process(
            COMMAND tar --create --sort=name --format=gnu --owner=0 --group=0 --numeric-owner
                    --mtime=@${CPACK_BANK_ACCOUNTS_SOURCE_DATE_EPOCH} --directory=${CPACK_TOPLEVEL_DIRECTORY} ${top}
            COMMAND gzip -9n
            OUTPUT_FILE ${package} COMMAND_ERROR_IS_FATAL ANY)
        if(CPACK_BANK_ACCOUNTS_RELINK_ARCHIVE AND NOT CPACK_INSTALLED_DIRECTORIES)
            include(${CMAKE_CURRENT_LIST_DIR}/relink_archive.cmake)
        endif()
    elseif(package MATCHES "[.]zip$")
        if(NOT CPACK_BANK_ACCOUNTS_STRIP_NONDETERMINISM)
            message(WARNING "strip-nondeterminism is not installed: ${package} holds the time and order of this build")
        else()
            execute_process(COMMAND ${CPACK_BANK_ACCOUNTS_STRIP_NONDETERMINISM} --type zip
                                    --timestamp ${CPACK_BANK_ACCOUNTS_SOURCE_DATE_EPOCH} ${package}
                            COMMAND_ERROR_IS_FATAL ANY)
        endif()
    endif()
endforeach()
