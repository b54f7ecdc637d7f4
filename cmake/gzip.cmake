# Writes OUT, the file IN compressed as Debian asks: best compression, no name and no time.
# Run with: cmake -DGZIP=gzip -DIN=... -DOUT=... -P gzip.cmake
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND ${GZIP} -9n -c ${IN} OUTPUT_FILE ${OUT} COMMAND_ERROR_IS_FATAL ANY)
