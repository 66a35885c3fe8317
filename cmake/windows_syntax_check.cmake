# Compiles one Windows source with the MinGW-w64 cross compiler, syntax only,
# against the real Windows headers:
#   cmake -DSOURCE=<file> -DSOURCE_DIR=<tree root> -DCROSS_INCLUDE=<folder
#         holding nlohmann/> -P windows_syntax_check.cmake
# Warnings count as errors: nothing else ever compiles these files, so a
# warning here would be seen by nobody.
cmake_minimum_required(VERSION 3.25)
foreach(var SOURCE SOURCE_DIR CROSS_INCLUDE)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "windows_syntax_check: ${var} not given")
  endif()
endforeach()
# The posix thread model: the win32 one has no std::thread in GCC 12.
find_program(MINGW_CXX x86_64-w64-mingw32-g++-posix)
if(NOT MINGW_CXX)
  message(FATAL_ERROR "The MinGW-w64 cross compiler x86_64-w64-mingw32-g++-posix is missing: "
                      "install g++-mingw-w64-x86-64-posix (make setup does).")
endif()
execute_process(
  COMMAND ${MINGW_CXX} -std=c++20 -fsyntax-only -Wall -Wextra -Werror
          -I${SOURCE_DIR} -isystem ${CROSS_INCLUDE} ${SOURCE}
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${SOURCE} does not compile for Windows")
endif()
