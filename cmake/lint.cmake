# Code-quality gates, run as tests: formatting, clang-tidy, cppcheck and the manual page linters
# must report nothing.
find_program(CLANG_FORMAT NAMES clang-format clang-format-14 REQUIRED)
find_program(CLANG_TIDY NAMES clang-tidy clang-tidy-14 REQUIRED)
find_program(CPPCHECK cppcheck REQUIRED)
find_program(MANDOC mandoc REQUIRED)
find_program(MAN man REQUIRED)

set(lint_program_sources
    src/ledger_report.cpp
    src/main_.cpp
    src/replace_file_posix.cpp
    src/signals_posix.cpp
    src/stdio_buf.cpp
    src/stdio_buf_posix.cpp
    src/wait_for_key.cpp
    src/wait_for_key_posix.cpp
    src/write_failure.cpp
    src/write_failure_posix.cpp)
set(lint_headers
    src/bank_account.hpp
    src/ledger_report.hpp
    src/replace_file.hpp
    src/replace_file_posix.hpp
    src/signals.hpp
    src/signals_posix.hpp
    src/stdio_buf.hpp
    src/wait_for_key.hpp
    src/wait_for_key_console.hpp
    src/write_failure.hpp
    tests/expected_run.hpp
    tests/flush_recorder.hpp
    tests/run_program.hpp
    tests/temp_folder.hpp)
# Sources compiled in this build; the Windows sources are only formatted.
set(lint_compiled_sources
    ${lint_program_sources}
    bench/ledger_bench.cpp
    tests/bank_account_test.cpp
    tests/expected_run_texts.cpp
    tests/identity_test.cpp
    tests/ledger_report_test.cpp
    tests/program_main.cpp
    tests/program_test.cpp
    tests/replace_file_posix_test.cpp
    tests/replace_file_test.cpp
    tests/run_program_posix.cpp
    tests/terminal_stop_shim.cpp
    tests/terminal_test.cpp)

# Compiled only in the Windows build, so here only formatted.
set(lint_windows_sources
    src/replace_file_windows.cpp
    src/replace_file_windows.hpp
    src/signals_windows.cpp
    src/signals_windows.hpp
    src/stdio_buf_windows.cpp
    src/wait_for_key_windows.cpp
    src/write_failure_windows.cpp
    src/write_failure_windows.hpp
    tests/write_failure_windows_test.cpp
    tests/program_windows_test.cpp
    tests/replace_file_windows_test.cpp
    tests/run_program_windows.cpp)

add_test(NAME clang_format
    COMMAND ${CLANG_FORMAT} --dry-run --Werror ${lint_compiled_sources} ${lint_headers}
            ${lint_windows_sources} bench/floor.c
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})

foreach(source IN LISTS lint_compiled_sources)
    add_test(NAME clang_tidy:${source}
        COMMAND ${CLANG_TIDY} -p ${PROJECT_BINARY_DIR} --quiet ${source}
        WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
endforeach()

add_test(NAME cppcheck
    COMMAND ${CPPCHECK} --enable=warning,style,performance,portability --std=c++20 --error-exitcode=1
            --inline-suppr --quiet -I src ${lint_program_sources}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})

add_test(NAME manual_page_mandoc
    COMMAND ${MANDOC} -T lint -W warning man/bank_accounts.1
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR})
add_test(NAME manual_page_man
    COMMAND ${CMAKE_COMMAND} -DPAGE=${PROJECT_SOURCE_DIR}/man/bank_accounts.1 -P ${PROJECT_SOURCE_DIR}/cmake/check_manual.cmake)
