# Compiles the shared-fields check (SOURCE) for 32-bit x86, as C++ and as
# C; its static assertions fail the compile when a shared field is out of
# place there. Run by CTest as `cmake -P` with CXX, CC, SOURCE, INCLUDES
# (searched first), LATE_INCLUDES (searched after the system headers) and
# WORK (a scratch directory).
#
# A compiler that cannot build for -m32 (no multilib installed) skips the
# test: it prints a line starting with "SKIPPED: ", which the test's
# SKIP_REGULAR_EXPRESSION recognises. scripts/setup.sh installs multilib.

file(MAKE_DIRECTORY ${WORK})

set(flags -m32 -fsyntax-only -Wall -Wextra)
foreach(dir ${INCLUDES})
  list(APPEND flags -I${dir})
endforeach()
foreach(dir ${LATE_INCLUDES})
  list(APPEND flags -idirafter ${dir})
endforeach()

# Runs one compile; `ok` tells whether it succeeded, `log` holds its output.
function(compile ok log compiler)
  execute_process(COMMAND ${compiler} ${ARGN}
                  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(rc EQUAL 0)
    set(${ok} TRUE PARENT_SCOPE)
  else()
    set(${ok} FALSE PARENT_SCOPE)
  endif()
  set(${log} "${out}" PARENT_SCOPE)
endfunction()

# Whether 32-bit code can be built at all: the C and C++ runtime headers
# for -m32 are there.
file(WRITE ${WORK}/probe.cpp "#include <atomic>\n#include <pthread.h>\n#include <stdint.h>\n")
file(WRITE ${WORK}/probe.c "#include <pthread.h>\n#include <stdint.h>\n")
compile(cxx_ok cxx_log ${CXX} -m32 -fsyntax-only -std=c++20 ${WORK}/probe.cpp)
compile(c_ok c_log ${CC} -m32 -fsyntax-only -std=c11 ${WORK}/probe.c)
if(NOT cxx_ok OR NOT c_ok)
  message("SKIPPED: the compiler cannot build for -m32 (install g++-multilib):\n"
          "${cxx_log}${c_log}")
  return()
endif()

compile(ok log ${CXX} ${flags} -std=c++20 -x c++ ${SOURCE})
if(NOT ok)
  message(FATAL_ERROR "the shared fields are out of place for -m32 in C++:\n${log}")
endif()
compile(ok log ${CC} ${flags} -std=c11 -pedantic -x c ${SOURCE})
if(NOT ok)
  message(FATAL_ERROR "the shared fields are out of place for -m32 in C:\n${log}")
endif()
message("checked for -m32, as C++ and as C: ${SOURCE}")
