# Makes the Debian package of the built project, unpacks it into a scratch
# folder (as dpkg -i would place it under /), checks that it holds the
# program, its manual page and completions, the library, its headers and the
# CMake package files, and that it depends on the package of every shared
# library the program loads; then builds and runs the consumer project
# against the unpacked tree and runs the packaged program.
cmake_policy(VERSION 3.25)
set(work "${BINARY_DIR}/deb-check")
file(REMOVE_RECURSE "${work}")
file(MAKE_DIRECTORY "${work}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}")
  endif()
endfunction()

run(${CPACK_COMMAND} -G DEB --config "${BINARY_DIR}/CPackConfig.cmake" -B "${work}/package")
file(GLOB debs "${work}/package/*.deb")
list(LENGTH debs count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one .deb, found: ${debs}")
endif()
run(dpkg-deb -x ${debs} "${work}/root")

set(usr "${work}/root/usr")
foreach(file
    bin/isotree
    share/man/man1/isotree.1
    share/bash-completion/completions/isotree
    share/zsh/vendor-completions/_isotree
    lib/libisotree.a
    include/isotree/image/ISOImage.h
    include/isotree/stream/ISO9660StreamHandler.h
    lib/cmake/isotree/isotreeConfig.cmake
    lib/cmake/isotree/isotreeConfigVersion.cmake
    lib/cmake/isotree/isotreeTargets.cmake)
  if(NOT EXISTS "${usr}/${file}")
    message(FATAL_ERROR "the package lacks /usr/${file}")
  endif()
endforeach()

# A package that leaves out a library the program loads installs a program
# that does not start: each library's Debian package must be a dependency.
execute_process(COMMAND dpkg-deb --field ${debs} Depends OUTPUT_VARIABLE depends
  OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "[ ]*\\([^)]*\\)" "" depends "${depends}")
string(REGEX REPLACE "[ ]*[,|][ ]*" ";" depends "${depends}")
execute_process(COMMAND objdump -p "${usr}/bin/isotree" OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "objdump -p failed on the packaged program")
endif()
string(REGEX MATCHALL "NEEDED +[^\n]+" needed "${dynamic}")
foreach(entry ${needed})
  string(REGEX REPLACE "NEEDED +" "" library "${entry}")
  string(STRIP "${library}" library)
  execute_process(COMMAND dpkg-query --search "*/${library}" OUTPUT_VARIABLE owners
    RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    continue()  # not from a Debian package: nothing to name
  endif()
  string(REGEX MATCHALL "(^|\n)[^:,\n]+" owners "${owners}")
  set(named FALSE)
  foreach(owner ${owners})
    string(STRIP "${owner}" owner)
    if(owner IN_LIST depends)
      set(named TRUE)
    endif()
  endforeach()
  if(NOT named)
    message(FATAL_ERROR "the package's Depends (${depends}) names none of ${owners}, "
      "which hold ${library} that the program loads (dpkg-shlibdeps from dpkg-dev and file "
      "let cpack work them out)")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${work}/build" -G Ninja
  "-DCMAKE_PREFIX_PATH=${usr}" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF)
run(${CMAKE_COMMAND} --build "${work}/build")
run("${work}/build/consumer")
execute_process(COMMAND "${usr}/bin/isotree" --version OUTPUT_VARIABLE version RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT version MATCHES "^isotree ")
  message(FATAL_ERROR "the packaged program does not run: ${rc} ${version}")
endif()
message("deb ok")
