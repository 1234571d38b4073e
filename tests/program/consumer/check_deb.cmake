# Makes the Debian package of the built project, unpacks it into a scratch
# folder (as dpkg -i would place it under /), checks that it holds the
# program, the library, its headers and the CMake package files, then builds
# and runs the consumer project against the unpacked tree and runs the
# packaged program.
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

run(${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${work}/build" -G Ninja
  "-DCMAKE_PREFIX_PATH=${usr}" -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF)
run(${CMAKE_COMMAND} --build "${work}/build")
run("${work}/build/consumer")
execute_process(COMMAND "${usr}/bin/isotree" --version OUTPUT_VARIABLE version RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT version MATCHES "^isotree ")
  message(FATAL_ERROR "the packaged program does not run: ${rc} ${version}")
endif()
message("deb ok")
