# Installs the built project into a scratch prefix, then configures, builds
# and runs the consumer project against it.
set(work "${BINARY_DIR}/consumer-check")
file(REMOVE_RECURSE "${work}")
foreach(step
    "${CMAKE_COMMAND};--install;${BINARY_DIR};--prefix;${work}/prefix"
    "${CMAKE_COMMAND};-S;${SOURCE_DIR};-B;${work}/build;-G;Ninja;-DCMAKE_PREFIX_PATH=${work}/prefix"
    "${CMAKE_COMMAND};--build;${work}/build"
    "${work}/build/consumer")
  execute_process(COMMAND ${step} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${step}")
  endif()
endforeach()
