# Installs the browser tests' npm packages into DIR from its package-lock.json,
# unless the same lock file was installed there already.
#   cmake -DNPM=<npm> -DDIR=<folder with package.json and package-lock.json> -P npm-ci.cmake
set(stamp ${DIR}/node_modules/.orv-installed-lock.json)
if(EXISTS ${stamp})
  file(SHA256 ${DIR}/package-lock.json want)
  file(SHA256 ${stamp} have)
  if(want STREQUAL have)
    message(STATUS "browser test packages are up to date")
    return()
  endif()
endif()
execute_process(
  COMMAND ${NPM} ci --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "npm ci failed (${rc}) in ${DIR}")
endif()
file(COPY_FILE ${DIR}/package-lock.json ${stamp})
