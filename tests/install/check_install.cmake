# Installs the build into a fresh prefix, then builds the consumer program
# against it twice, with find_package(kavo) and with pkg-config, and runs
# both. cmake -DBUILD=<build dir> -DSOURCE=<this dir> -DWORK=<scratch>
#   -DCC=<C compiler> -P check_install.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK}/prefix)
file(REMOVE_RECURSE ${WORK})
run(${CMAKE_COMMAND} --install ${BUILD} --prefix ${prefix})
foreach(f lib/libkavo.so include/kavo/core/kavo_c.h lib/cmake/kavo/kavoConfig.cmake
          lib/pkgconfig/kavo.pc)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# find_package(kavo)
run(${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK}/cmake-build -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${CC})
run(${CMAKE_COMMAND} --build ${WORK}/cmake-build)
set(ENV{LD_LIBRARY_PATH} ${prefix}/lib)
run(${WORK}/cmake-build/consumer)
if(NOT last_output STREQUAL "consumer ok\n")
  message(FATAL_ERROR "find_package consumer said: ${last_output}")
endif()

# pkg-config, with the prefix's file alone (the prefix is written in it).
set(ENV{PKG_CONFIG_PATH} ${prefix}/lib/pkgconfig)
run(pkg-config --cflags --libs kavo)
string(STRIP "${last_output}" flags)
separate_arguments(flags UNIX_COMMAND "${flags}")
run(${CC} -std=c99 -Wall -Werror -pedantic ${SOURCE}/consumer.c ${flags} -o ${WORK}/pc-consumer)
run(${WORK}/pc-consumer)
if(NOT last_output STREQUAL "consumer ok\n")
  message(FATAL_ERROR "pkg-config consumer said: ${last_output}")
endif()
message(STATUS "installed kavo builds and runs with find_package and with pkg-config")
